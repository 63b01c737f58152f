// The command-line client end to end: the reference server runs in-process
// on ephemeral loopback ports, the qdvip binary runs as a child process with
// a controlled environment, and its output is checked against the server's
// data set and state (JSON parsed by nlohmann). Also the output escaping on
// its own, since every text the client prints may come from a server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include "Faults.h"
#include "RefServer.h"
#include "Report.h"
#include "ShubFrame.h"
#include "StateStore.h"
#include "Trace.h"
#include "qdqvr.h"

namespace {

using json = nlohmann::json;

// The gcid and cid of the data set's first resource. The tests pass them on the command line and
// then compare the answers with IsoResource(), so they have to stay equal to that entry's ids.
// Each is 40 hex digits, the one length the client takes for --gcid and --cid.
const char kIsoGcid[] = "1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4";
const char kIsoCid[] = "7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B";
// The size as the text a command line needs. kIsoBytes holds the same number for arithmetic, so
// the two must change together.
const char kIsoSize[] = "3221225472";
// A resource whose commit the service accepts while the query for its VIP server comes back with
// result -1. That makes it the one to use when a test needs a vip-server run to get past its first
// step and stop in the second.
const char kFlakyGcid[] = "4C6E8A0C23456789012CDEF0123456789ABCDEF0";
// A gcid that is not in the reference server's data set. Calls that find no peers for it lead to a
// collect report, which the tests count on the server's side.
const char kUnknownGcid[] = "00112233445566778899AABBCCDDEEFF00112233";
// The quota of the demo account, 10 * 2^30 bytes. One commit of the ISO takes 3 * 2^30 bytes, so
// the account then holds 10737418240 - 3221225472 = 7516192768, the value several tests expect as
// remain.
constexpr int64_t kTenGiB = 10737418240ll;
constexpr int64_t kIsoBytes = 3221225472ll;

// What one finished qdvip process left behind. The two output streams are kept apart because many
// tests require one of them to be empty, or to hold exactly one line, while the other carries the
// result.
struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool coreDumped = false;
};

// Environment changes for one run: a value replaces the variable, null
// removes it.
using EnvChanges = std::map<std::string, const char *>;

// The expected values for the ISO, taken from a data set built here and not from the running
// server. The static keeps that set alive until the process ends, so the returned reference stays
// valid across tests. The function relies on the ISO being the first entry, as the constants above
// do.
const refserver::Resource &IsoResource() {
    static const refserver::DataSet data = refserver::DefaultDataSet();
    return data.resources.at(0);
}

// The fixture gives each test a reference server of its own, a temporary directory and the
// environment a child is started with. Qdvip() is the usual way in: it joins Launch(), which
// starts the process, with Finish(), which collects its output and status. Tests that must act on
// the process while it runs call the two halves themselves. Faults, accounts and collect reports
// live in server_ and carry over between the runs of one test, so a loop over cases clears them
// itself.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server must be started before env_ is filled, because its ports are chosen at start
        // and are read back through VipPort() and HubPort().
        refserver::RefServerConfig config;
        config.log = nullptr;
        server_ = std::make_unique<refserver::RefServer>(config);
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a pointer to a literal.
        char dir[] = "/tmp/qdvip_cli_test.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        // This map is the child's whole environment and not an addition to the tester's own, so a
        // QDVIP_ variable set in the shell that runs the tests cannot change a result. PATH and
        // the sanitizer settings are copied over one by one below, and only when they are set.
        env_ = {{"QDVIP_VIP", "127.0.0.1:" + std::to_string(server_->VipPort())},
                {"QDVIP_HUB", "127.0.0.1:" + std::to_string(server_->HubPort())},
                {"QDVIP_CLIENT_VERSION", "7.9.1.4"},
                {"QDVIP_PEER_ID", "PEER0CLI00000001"},
                {"QDVIP_PARTNER_ID", "partner-7"},
                {"QDVIP_TOKEN", "demo-token"}};
        // The sanitizers' settings reach the child, so its leaks fail a test.
        for (const char *name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = std::getenv(name)) env_[name] = v;
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when an ASSERT in SetUp failed. dir_ is then still empty
        // if the directory was never made, and the test on it keeps rm from being run with an
        // empty name.
        server_->Stop();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Writes a file in the test's directory and returns its path.
    std::string File(const std::string &name, const std::string &text, mode_t mode = 0600) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the mode is set and before a child can open it. The separate chmod gives
        // the exact mode asked for, whatever the umask is; a token file with mode 0644 is expected
        // to bring a warning, so the mode matters.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Runs qdvip to its end and returns the outcome. The changes apply to this run alone, since
    // Launch works on a copy of env_. With stderrOnTerminal the child's standard error is a
    // pseudo-terminal, which is what makes the waiting indicator appear.
    Outcome Qdvip(const std::vector<std::string> &args, const EnvChanges &changes = {},
                  bool stderrOnTerminal = false) {
        RunOptions options;
        options.stderrOnTerminal = stderrOnTerminal;
        return Finish(Launch(args, changes, options));
    }

    // The JSON output of a run, parsed; a test fails when it is not JSON.
    static json Json(const Outcome &run) {
        // The third argument turns exceptions off: text that is not JSON gives a discarded value,
        // which the check below reports together with the output, so the test fails with the text
        // in view and is not ended by an exception.
        json doc = json::parse(run.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << "not JSON:\n" << run.out;
        return doc;
    }

    // The task options for the ISO. File name and URL go along because the tests compare task_desc
    // with the name; the name and the size are also what a commit is judged and charged by.
    static std::vector<std::string> IsoTask() {
        return {"--gcid",      kIsoGcid,
                "--cid",       kIsoCid,
                "--size",      kIsoSize,
                "--file-name", "debian-live-12.iso",
                "--url",       "http://example.net/debian-live-12.iso"};
    }

    // Takes the first list by value, so the caller's list stays as it was and calls can be nested.
    // The second list goes behind the first, which lets a test put the subcommand first and append
    // options such as --json or -v.
    static std::vector<std::string> With(std::vector<std::string> a,
                                         const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Reads the account directly from the server's state, so a charge is checked independently of
    // what the client printed. The token must name an account of the data set, because the
    // lookup's result is dereferenced.
    int64_t Remain(const std::string &token) { return server_->State().FindAccount(token)->remain; }

    // Settings of a run that few tests need; a default-built value means both streams on pipes,
    // the test's own directory and the core limit left as it is.
    struct RunOptions {
        bool stderrOnTerminal = false;
        std::string cwd;               // empty: the test's own
        bool coreLimitRaised = false;  // as after ulimit -c unlimited
    };

    // A qdvip process that runs while the test watches it.
    struct Child {
        // Launch hands these over to the caller, who owns them until Finish closes both
        // descriptors and reaps the process. Each Launch therefore needs exactly one Finish;
        // without it the child would stay behind as a zombie and the descriptors would stay open.
        pid_t pid = -1;
        int out = -1;
        int err = -1;
    };

    // Starts qdvip with its input on /dev/null and its two output streams on descriptors the
    // parent reads, and returns at once. The work is split around fork: the argument and
    // environment arrays, the limit and the pipes are made before it, the child then only
    // rearranges descriptors and executes the binary.
    Child Launch(const std::vector<std::string> &args, const EnvChanges &changes,
                 const RunOptions &options) {
        std::map<std::string, std::string> env = env_;
        // A null value removes the variable and an empty text would set it to nothing, two cases
        // the client can tell apart. The values are borrowed pointers, so a test that passes
        // c_str() has to keep the string alive until this loop has copied it.
        for (const auto &c : changes) {
            if (c.second == nullptr) {
                env.erase(c.first);
            } else {
                env[c.first] = c.second;
            }
        }
        // Everything the child needs is made before fork: the server's
        // threads run on, so only async-signal-safe calls may follow it.
        std::vector<std::string> argStore = {QD_CLI_PATH};
        argStore.insert(argStore.end(), args.begin(), args.end());
        // The pointers refer into argStore's strings, so they are taken only once that vector has
        // its final size: a later push_back could move the strings and leave the pointers
        // dangling. execve wants the array closed by a null pointer. The same order holds for
        // envStore and envp.
        std::vector<char *> argv;
        for (std::string &a : argStore) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (const auto &e : env) envStore.push_back(e.first + "=" + e.second);
        std::vector<char *> envp;
        for (std::string &e : envStore) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        const char *cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
        // Read in the parent and applied in the child. Raising the soft limit up to the hard one
        // needs no privilege, so this works for an ordinary user and gives the client a core limit
        // that it has to lower by itself.
        struct rlimit core;
        ::getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;

        int outPipe[2], errPipe[2] = {-1, -1}, master = -1, slave = -1;
        // Both ends are close-on-exec. The copies that dup2 makes on descriptors 1 and 2 do not
        // inherit that flag and so survive execve, while the originals vanish. Without the flag a
        // child would keep extra write ends open, and the parent would not see the end of the
        // output when expected.
        EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        // A pseudo-terminal in place of the second pipe: the child gets the slave side and the
        // parent reads the master. openpty does not set close-on-exec, hence the two fcntl calls.
        if (options.stderrOnTerminal) {
            EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            ::fcntl(master, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        } else {
            EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        }
        // From here to execve the child may use only async-signal-safe calls, because another
        // thread of the test process could have held a lock, such as the allocator's, at the
        // moment of the fork. That is why the paths and arrays used below are raw pointers
        // prepared beforehand.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, 0);
            ::dup2(outPipe[1], 1);
            ::dup2(options.stderrOnTerminal ? slave : errPipe[1], 2);
            // _exit and not exit, so that the copy of the test process does not run exit handlers
            // or flush buffers it shares with the original. The statuses 126 (directory) and 127
            // (execve returned) reach the test as ordinary exit statuses.
            if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
            // Set right before execve, since resource limits are kept across it and the client
            // then starts with the raised value.
            if (options.coreLimitRaised) ::setrlimit(RLIMIT_CORE, &core);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        // The parent must drop its own copies of the write ends. While one of them is open,
        // reading the other end never reports end of file, and Finish would wait for its full 60
        // seconds.
        if (options.stderrOnTerminal) {
            ::close(slave);
        } else {
            ::close(errPipe[1]);
        }
        Child child;
        child.pid = pid;
        child.out = outPipe[0];
        child.err = options.stderrOnTerminal ? master : errPipe[0];
        return child;
    }

    // Collects the child's output until it ends (60 s at most), and its status.
    static Outcome Finish(Child child) {
        // Reads both streams together rather than one after the other. A child that fills one pipe
        // while the parent waits on the other would block for good, and -v or --help can produce a
        // good deal of text.
        Outcome run;
        struct Source {
            int fd;
            std::string *text;
        } sources[] = {{child.out, &run.out}, {child.err, &run.err}};
        // One limit for the whole collection and not for each read, so a child that keeps writing
        // is bounded too. A steady clock is used because a change of the system time must not
        // shorten or stretch it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int open = 2;
        while (open > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2];
            // A finished source has fd -1. poll skips negative descriptors and reports no events
            // for them, so the array can keep two entries until both streams have ended.
            for (int i = 0; i < 2; ++i) fds[i] = {sources[i].fd, POLLIN, 0};
            // The one-second wait only makes sure that the loop's condition is looked at again; a
            // time-out or an interrupted poll simply goes round once more.
            if (::poll(fds, 2, 1000) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // The test is for any event, not just POLLIN: when the writer is gone without
                // leftover data, poll may report POLLHUP alone, and the read below is what turns
                // that into the end of the stream.
                if (sources[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::read(sources[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sources[i].text->append(buf, static_cast<size_t>(n));
                } else {
                    // End of file, or EIO on the terminal once the child is gone.
                    ::close(sources[i].fd);
                    // Marks the source as done for poll, for this loop and for the clean-up after
                    // it, so the descriptor is not closed a second time when its number may
                    // already belong to something else.
                    sources[i].fd = -1;
                    --open;
                }
            }
        }
        for (const Source &s : sources)
            if (s.fd >= 0) ::close(s.fd);
        // Still open here means that the deadline passed. The kill has to come before waitpid,
        // which would otherwise wait without limit for a process that hangs.
        if (open > 0) ::kill(child.pid, SIGKILL);
        int wstatus = 0;
        ::waitpid(child.pid, &wstatus, 0);
        // The shell's convention for deaths by signal: SIGQUIT, number 3, gives 131. An exit with
        // status 130 and a death by SIGINT look the same in this number, so the tests on
        // cancelling also check the text the client prints before it leaves.
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        // WCOREDUMP has a meaning only for a process that a signal ended, hence the test in front
        // of it.
        run.coreDumped = WIFSIGNALED(wstatus) && WCOREDUMP(wstatus);
        EXPECT_EQ(open, 0) << "qdvip did not finish within 60 s";
        return run;
    }

    // Owned by the fixture, so a fresh one exists for each test and no charge or fault rule passes
    // from one test to the next.
    std::unique_ptr<refserver::RefServer> server_;
    std::map<std::string, std::string> env_;
    std::string dir_;
};

// Counts line breaks and not pieces of text, so a last line without its break is not counted. An
// expected value of 1 thus also says that the message ends with a line break.
size_t Lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// A server that takes connections (the system completes them) and never
// answers: a call to it blocks until its time-outs, a signal or a kill.
class SilentServer {
public:
    // Binds to port 0, which lets the system pick a free port, and reads the choice back with
    // getsockname. Tests that run in parallel therefore do not compete for a fixed number. Nothing
    // in the class calls accept: the connection is completed by the system within the backlog, and
    // the client's request stays unread.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~SilentServer() { ::close(fd_); }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    const std::string &Address() const { return address_; }
    // True once a client has connected: it is then inside its call.
    bool WaitForClient(int ms = 20000) const {
        // A listening socket becomes readable when a completed connection waits in its queue. As
        // nobody accepts it, the socket stays readable, so calling this again after a success
        // returns true at once. It says only that the connect is done and not that the request has
        // arrived.
        pollfd p = {fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

private:
    int fd_ = -1;
    std::string address_;
};

// The whole of a small file, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string &path) {
    // Reads through the stream buffer without asking for a size first, which also suits files
    // under /proc that report a size of zero. An empty file gives an empty string, and nullopt is
    // left for a file that cannot be opened or read.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Bytes that would act on a terminal: C0 controls but the line break, DEL.
bool HasControlBytes(const std::string &text) {
    // The loop variable is unsigned on purpose: where char is signed, the bytes of UTF-8 text from
    // 0x80 on would be negative and count as controls. Tabs and carriage returns do count here,
    // the line break alone is let through.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    return false;
}

// ---- Service calls that succeed ----

TEST_F(CliTest, FluxShowsTheAccountAsTextAndAsJson) {
    // The plain form comes first: it must succeed with nothing at all on standard error. The JSON
    // run below then checks the same account by member, where code is the library's result, result
    // the server's and exit_status what the process returned.
    const Outcome text = Qdvip({"flux"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // Aligned fields: the values start in one column.
    EXPECT_NE(text.out.find("result       0  accepted\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("remain       10737418240  (10.0 GiB)\n"), std::string::npos);

    const Outcome run = Qdvip({"flux", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = Json(run);
    EXPECT_EQ(doc["command"], "flux");
    EXPECT_EQ(doc["code"], 0);
    EXPECT_EQ(doc["http_status"], 200);
    EXPECT_EQ(doc["result"], 0);
    EXPECT_EQ(doc["token_error"], 0);
    EXPECT_EQ(doc["capacity"], kTenGiB);
    EXPECT_EQ(doc["remain"], kTenGiB);
    EXPECT_EQ(doc["exit_status"], 0);
}

TEST_F(CliTest, AccelerateChargesTheAccountOnce) {
    // The commit is checked from three sides: the reply the client prints, the account in the
    // server's state and, after a second commit of the same task, what flux reports. The amounts
    // agree only if the second commit was free: 10 GiB less 3 GiB, and not less 6.
    const Outcome run = Qdvip(With({"accelerate", "--json"}, IsoTask()));
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = Json(run);
    EXPECT_EQ(doc["result"], 0);
    EXPECT_EQ(doc["needed"], kIsoBytes);
    EXPECT_EQ(doc["remain"], kTenGiB - kIsoBytes);
    EXPECT_EQ(doc["task_exists"], true);
    EXPECT_EQ(doc["task_desc"], "debian-live-12.iso");
    EXPECT_EQ(Remain("demo-token"), kTenGiB - kIsoBytes);

    // A resource committed before costs nothing; flux sees the charge.
    ASSERT_EQ(Qdvip(With({"accelerate"}, IsoTask())).status, 0);
    EXPECT_EQ(Json(Qdvip({"flux", "--json"}))["remain"], kTenGiB - kIsoBytes);
}

TEST_F(CliTest, VipServerCommitsTheTaskFirst) {
    // The subcommand makes two calls in one run. The first call's reply is nested under commit,
    // while the query's result, address and cookie stand at the top level of the object.
    const Outcome run = Qdvip(With({"vip-server", "--json"}, IsoTask()));
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = Json(run);
    EXPECT_EQ(doc["commit"]["result"], 0);
    EXPECT_EQ(doc["result"], 0);
    EXPECT_EQ(doc["vip_url"], IsoResource().vipUrl);
    EXPECT_EQ(doc["cookie"], IsoResource().vipCookie);
    // Asks the server itself whether the pair of token and task is recorded, so the commit is
    // proved by more than the client's own output.
    EXPECT_TRUE(server_->State().IsCommitted("demo-token", {kIsoGcid, kIsoCid}));

    // Without the commit the library refuses the task itself.
    const Outcome refused = Qdvip(With({"vip-server", "--no-commit"}, IsoTask()));
    // The server still has the task as committed from the run above, yet this run is refused with
    // 8. The refusal thus comes from the library inside the new process, which has made no commit
    // of its own, and no result is printed on standard output.
    EXPECT_EQ(refused.status, 8);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(Lines(refused.err), 1u);
    EXPECT_NE(refused.err.find(QDQVR_StrError(QDQVR_E_NOT_COMMITTED)), std::string::npos)
        << refused.err;
}

TEST_F(CliTest, ChannelListsPeersAndServersOfTheResource) {
    const Outcome run = Qdvip(With({"channel", "--json"}, IsoTask()));
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = Json(run);
    // Peers and servers are compared by position, so their order must survive the way from the
    // data set through the reply to the JSON array. The sizes are asserted first, because the
    // loops index both sides.
    const refserver::Resource &iso = IsoResource();
    EXPECT_EQ(doc["verify_info"], iso.verifyInfo);
    ASSERT_EQ(doc["peers"].size(), iso.peers.size());
    for (size_t i = 0; i < iso.peers.size(); ++i) {
        const json &p = doc["peers"][i];
        EXPECT_EQ(p["peer_id"], iso.peers[i].peerId);
        EXPECT_EQ(p["ip"], iso.peers[i].ip);
        EXPECT_EQ(p["tcp_port"], iso.peers[i].tcpPort);
        EXPECT_EQ(p["udp_port"], iso.peers[i].udpPort);
        EXPECT_EQ(p["res_level"], iso.peers[i].resLevel);
        EXPECT_EQ(p["cdn_type"], iso.peers[i].cdnType);
    }
    // ip is given as a number and address as text; this pins the text form for the first peer, so
    // that a mistake in byte order would show.
    EXPECT_EQ(doc["peers"][0]["address"], "10.0.0.11");
    ASSERT_EQ(doc["servers"].size(), iso.servers.size());
    for (size_t i = 0; i < iso.servers.size(); ++i) {
        EXPECT_EQ(doc["servers"][i]["vip_url"], iso.servers[i].vipUrl);
        EXPECT_EQ(doc["servers"][i]["cookie"], iso.servers[i].cookie);
    }
    // A known resource leads to no collect report, neither in this call nor as a side effect of
    // listing its peers.
    EXPECT_EQ(server_->State().CollectsReceived(), 0u);

    // For a person: the peers as a table under a header line.
    const Outcome text = Qdvip(With({"channel"}, IsoTask()));
    EXPECT_NE(text.out.find("peers (2):\n  PEER ID           ADDRESS    TCP   UDP"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  PEERA00000000001  10.0.0.11  8801  8802"), std::string::npos);
}

TEST_F(CliTest, CdnPeersAndExistsForAKnownResource) {
    const Outcome run = Qdvip(With({"cdn-peers", "--json"}, IsoTask()));
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = Json(run);
    EXPECT_EQ(doc["result"], 0);
    // The size is asserted before index 1 is used, so a short list ends the test here and not in
    // an access outside the array.
    ASSERT_EQ(doc["peers"].size(), IsoResource().peers.size());
    EXPECT_EQ(doc["peers"][1]["peer_id"], IsoResource().peers[1].peerId);

    const Outcome exists = Qdvip(With({"exists", "--json"}, IsoTask()));
    EXPECT_EQ(exists.status, 0) << exists.err;
    EXPECT_EQ(Json(exists)["exists"], true);
    EXPECT_EQ(server_->State().CollectsReceived(), 0u);
}

// ---- A resource the service does not know: one collect report per call ----

TEST_F(CliTest, UnknownResourceIsReportedExactlyOnce) {
    // The three commands differ in how they end for the same unknown resource: a listing with no
    // peers is still a success, while exists answers no through status 10. The report has to be
    // made once in each of them.
    struct Case {
        const char *command;
        int status;
    } cases[] = {{"cdn-peers", 0}, {"exists", 10}, {"channel", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // The server outlives the cases, so its list is emptied first; otherwise the count below
        // would include the reports of the cases before.
        server_->State().ClearCollects();
        const Outcome run =
            Qdvip({c.command, "--json", "--gcid", kUnknownGcid, "--size", "4096", "--file-name",
                   "new.bin", "--url", "http://example.net/new.bin"});
        EXPECT_EQ(run.status, c.status) << run.err;
        const json doc = Json(run);
        // exists prints no peer list, so the member is looked at only where the command has one.
        if (doc.contains("peers")) {
            EXPECT_TRUE(doc["peers"].empty());
        }
        // The count is asserted before the fields are read, because reports[0] needs an entry. The
        // values checked are those of the command line, except the peer id, which came from the
        // environment.
        const auto reports = server_->State().Collects();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].gcid, kUnknownGcid);
        EXPECT_EQ(reports[0].fileSize, 4096u);
        EXPECT_EQ(reports[0].fileName, "new.bin");
        EXPECT_EQ(reports[0].url, "http://example.net/new.bin");
        EXPECT_EQ(reports[0].peerId, "PEER0CLI00000001");
    }
}

TEST_F(CliTest, CollectSendsTheReportWithReferringPageAndCookies) {
    // The report is sent directly here, not as the by-product of a lookup. Referring page and
    // cookies have options of their own and are compared as the server received them.
    const Outcome run = Qdvip({"collect", "--json", "--gcid", kUnknownGcid, "--size", "7", "--url",
                               "http://example.net/a", "--refer-url", "http://example.net/",
                               "--cookies", "sid=42"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Json(run)["sent"], true);
    const auto reports = server_->State().Collects();
    // One run makes one report. The assertion also guards the access to the first entry below.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].referUrl, "http://example.net/");
    EXPECT_EQ(reports[0].cookies, "sid=42");
    EXPECT_EQ(reports[0].fileSize, 7u);
}

// ---- Refusals returned as data: printed, explained, exit status 9 ----

TEST_F(CliTest, ServerRefusalsArePrintedAndExplained) {
    // Each row runs a command against an account that the data set prepares for one refusal, and
    // names the result and token error expected in the reply. The token is changed through the
    // environment, since the client takes none on its command line.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *token;
        int result;
        int tokenError;
    } cases[] = {
        {"exhausted quota", With({"accelerate", "--json"}, IsoTask()), "exhausted-token", 402, 0},
        {"exhausted quota, channel", With({"channel", "--json"}, IsoTask()), "exhausted-token", 402,
         0},
        {"unknown token", {"flux", "--json"}, "no-such-token", 401, 1},
        {"expired token", With({"accelerate", "--json"}, IsoTask()), "expired-token", 401, 2},
        {"busy account, mapped by the library", {"flux", "--json"}, "busy-token", 106, 0},
        // The library returns 0 for the report: the reply's result tells.
        {"unknown token, collect",
         {"collect", "--json", "--gcid", kUnknownGcid, "--size", "1"},
         "no-such-token",
         401,
         1},
        {"VIP server down, mapped by the library",
         {"vip-server", "--json", "--gcid", kFlakyGcid, "--size", "104857600"},
         "demo-token",
         -1,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Qdvip(c.args, {{"QDVIP_TOKEN", c.token}});
        // Exit status 9 stands for a refusal that came as data: the library's call itself
        // succeeded, so code is 0 and the reason is in result and token_error. The JSON object is
        // printed all the same, and the explaining line goes to standard error.
        EXPECT_EQ(run.status, 9);
        const json doc = Json(run);
        EXPECT_EQ(doc["code"], 0);
        EXPECT_EQ(doc["result"], c.result);
        EXPECT_EQ(doc["token_error"], c.tokenError);
        EXPECT_EQ(doc["exit_status"], 9);
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find("refused by the VIP server: result " + std::to_string(c.result)),
                  std::string::npos)
            << run.err;
    }
    // Nothing was charged.
    EXPECT_EQ(Remain("exhausted-token"), 0);
    EXPECT_EQ(Remain("expired-token"), kTenGiB);
}

TEST_F(CliTest, RefusedCommitStopsVipServer) {
    const Outcome run =
        Qdvip(With({"vip-server", "--json"}, IsoTask()), {{"QDVIP_TOKEN", "exhausted-token"}});
    // The refusal belongs to the first of the two calls, so vip_url is missing: the query is not
    // made once the commit was refused. The member step says which call the top-level code and
    // http_status describe.
    EXPECT_EQ(run.status, 9);
    const json doc = Json(run);
    EXPECT_EQ(doc["commit"]["result"], 402);
    EXPECT_FALSE(doc.contains("vip_url"));
    // The same members as every other outcome.
    EXPECT_EQ(doc.value("step", ""), "commit accelerate") << run.out;
    // value() with a default that cannot occur is used here, so a member left out shows up as a
    // failed comparison and not as an access to a key that is not there.
    EXPECT_EQ(doc.value("code", -1), 0) << run.out;
    EXPECT_EQ(doc.value("code_text", ""), QDQVR_StrError(0));
    EXPECT_EQ(doc.value("http_status", -1), 200);
    EXPECT_NE(run.err.find("commit accelerate: refused"), std::string::npos) << run.err;
}

// ---- Failures of the call: one line that explains the code ----

TEST_F(CliTest, InjectedFaultsGiveTheLibrarysCode) {
    // A fault rule is written as target, HTTP status, whether to close without a reply, delay in
    // milliseconds and how many times it applies. Leaving the last one out keeps the rule in
    // force, so the library's second attempt meets the fault as well; {.., 0, true, 0, 1} spoils
    // the first attempt alone.
    struct Case {
        const char *name;
        refserver::FaultRule fault;
        std::vector<std::string> args;
        int status;
        // Null means that the run is expected to succeed. An empty text asks for nothing beyond
        // the common message, because searching for it succeeds at position 0.
        const char *detail;
    } cases[] = {
        {"503", {"/high_speed_channel/query_flux", 503}, {"flux"}, 7, "HTTP status 503"},
        {"close before the reply", {"/high_speed_channel/query_flux", 0, true}, {"flux"}, 108, ""},
        {"hub closes", {"hub", 0, true}, With({"cdn-peers"}, IsoTask()), 108, "CDN hub"},
        {"commit of vip-server",
         {"/high_speed_channel/submit_flux", 503},
         With({"vip-server"}, IsoTask()),
         7,
         "commit accelerate failed"},
        // The library's second attempt after a transport failure succeeds.
        {"one close, then an answer",
         {"/high_speed_channel/query_flux", 0, true, 0, 1},
         {"flux"},
         0,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Old rules go first, since a rule without a count would otherwise still apply to the next
        // case.
        server_->Faults().Clear();
        server_->Faults().Add(c.fault);
        const Outcome run = Qdvip(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.detail == nullptr) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        // The exit status is the library's result code, so the same number serves for the status,
        // for the digits in the message and for the text looked up with QDQVR_StrError.
        EXPECT_NE(run.err.find("failed with result code " + std::to_string(c.status) + ": " +
                               QDQVR_StrError(c.status)),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.detail), std::string::npos) << run.err;
    }

    // The same fault as JSON: a failed call still prints an object, with the code and the HTTP
    // status that led to it.
    server_->Faults().Clear();
    server_->Faults().Add({"/high_speed_channel/query_flux", 503});
    const json doc = Json(Qdvip({"flux", "--json"}));
    EXPECT_EQ(doc["code"], 7);
    EXPECT_EQ(doc["http_status"], 503);
    EXPECT_EQ(doc["exit_status"], 7);
}

TEST_F(CliTest, ServerNotListening) {
    // A port that was free a moment ago.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The socket is bound to a port the system chose and closed again without ever listening, so a
    // connect to that port is refused and does not have to wait for a time-out.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ::close(s);

    // --vip on the command line wins over QDVIP_VIP, which still names the running reference
    // server. Code 101 is the failed connect, and the message adds the system's own error with its
    // number.
    const Outcome run = Qdvip({"flux", "--vip", address});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(QDQVR_StrError(101)), std::string::npos);
    EXPECT_NE(run.err.find(std::string("system error ") + std::to_string(ECONNREFUSED) + ": " +
                           std::strerror(ECONNREFUSED)),
              std::string::npos)
        << run.err;
}

TEST_F(CliTest, MissingIdentityGivesTheLibrarysCode) {
    // Each row takes one variable away and names the code the library gives for it. The commands
    // differ because each one needs other parts of the identity: flux is refused for a missing
    // peer id or partner id, the CDN call for a missing client version.
    struct Case {
        const char *variable;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"QDVIP_PEER_ID", {"flux"}, 4},
        {"QDVIP_PARTNER_ID", {"flux"}, 6},
        {"QDVIP_TOKEN", With({"accelerate"}, IsoTask()), 3},
        {"QDVIP_CLIENT_VERSION", With({"cdn-peers"}, IsoTask()), 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        // The variable is removed and not set to nothing, so no other source supplies the value
        // and the call goes to the library without it.
        const Outcome run = Qdvip(c.args, {{c.variable, nullptr}});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(QDQVR_StrError(c.status)), std::string::npos) << run.err;
    }
    // The CDN calls need neither partner id nor token.
    EXPECT_EQ(Qdvip(With({"cdn-peers"}, IsoTask()), {{"QDVIP_TOKEN", nullptr}}).status, 0);
}

// ---- Settings and the token ----

TEST_F(CliTest, SettingsComeFromOptionsThenEnvironmentThenConfigFile) {
    // The sources are told apart by their ports: the option carries the real address, the
    // environment port 3 and the config file port 1. The hub has no option and its variable is
    // removed, so the config file's port 2 must appear.
    const std::string vip = env_["QDVIP_VIP"];
    const std::string config = File("qdvip.conf",
                                    "# test settings\n"
                                    "vip = 127.0.0.1:1\n"
                                    "hub=127.0.0.1:2\n"
                                    "partner_id = from-config\n"
                                    "token = config-secret-token\n");
    const Outcome run = Qdvip({"settings", "--json", "--config", config, "--vip", vip},
                              {{"QDVIP_VIP", "127.0.0.1:3"},
                               {"QDVIP_HUB", nullptr},
                               {"QDVIP_PARTNER_ID", nullptr},
                               {"QDVIP_TOKEN", nullptr}});
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = Json(run);
    EXPECT_EQ(doc["vip"], vip);
    EXPECT_EQ(doc["vip_source"], "--vip");
    EXPECT_EQ(doc["hub"], "127.0.0.1:2");
    EXPECT_EQ(doc["partner_id"], "from-config");
    EXPECT_EQ(doc["client_version_source"], "QDVIP_CLIENT_VERSION");
    EXPECT_EQ(doc["token_set"], true);
    // The length of config-secret-token: 6 + 1 + 6 + 1 + 5 = 19 characters. The settings show that
    // a token is set and how long it is, and the next check makes sure that its text stays out of
    // the output.
    EXPECT_EQ(doc["token_length"], 19);
    EXPECT_EQ(run.out.find("config-secret-token"), std::string::npos) << run.out;

    // The config's token is used: the server refuses it as unknown.
    const Outcome flux =
        Qdvip({"flux", "--json", "--config", config, "--vip", vip}, {{"QDVIP_TOKEN", nullptr}});
    // The settings output alone would not prove that the token is used. Here the server sees it
    // and refuses it as unknown, which only a token that was really sent can bring about.
    EXPECT_EQ(flux.status, 9);
    EXPECT_EQ(Json(flux)["token_error"], 1);
}

TEST_F(CliTest, TokenNeverOnTheCommandLineNorShown) {
    // The option is refused as a usage error although its value is a valid token, and the message
    // points to --token-file.
    const Outcome onCommandLine = Qdvip({"flux", "--token=demo-token"});
    EXPECT_EQ(onCommandLine.status, 64);
    EXPECT_NE(onCommandLine.err.find("--token-file"), std::string::npos);

    // A token with a long run of one letter: looking for zzzz as well as for the whole text also
    // catches output that shows only a part of it.
    const std::string secret = "tok-" + std::string(40, 'z');
    const std::string file = File("token", secret + "\n");
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"settings", "--token-file", file};
        if (json) args.push_back("--json");
        const Outcome run = Qdvip(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("zzzz"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
    // The file's token is the one sent; a refusal does not echo it either.
    const Outcome refused = Qdvip({"flux", "--token-file", file});
    EXPECT_EQ(refused.status, 9);
    EXPECT_EQ((refused.out + refused.err).find("zzzz"), std::string::npos);
    // The variable holds a token the server does not know, so a success proves that the file's
    // token takes precedence. This file has no line break at its end, which is allowed too.
    const std::string good = File("good-token", "demo-token");
    EXPECT_EQ(Qdvip({"flux", "--token-file", good}, {{"QDVIP_TOKEN", "no-such-token"}}).status, 0);

    // A token file other users can read is used, with a warning.
    const std::string shared = File("shared-token", "demo-token\n", 0644);
    // The mode 0644 lets other users read the file. The run still succeeds, so the warning must
    // not turn into an error.
    const Outcome warned = Qdvip({"flux", "--token-file", shared});
    EXPECT_EQ(warned.status, 0);
    EXPECT_NE(warned.err.find("warning: " + shared + " holds the access token"), std::string::npos)
        << warned.err;
}

TEST_F(CliTest, UsageErrors) {
    const std::string badConfig = File("bad.conf", "vip = 127.0.0.1:1\nsecret-token-line\n");
    const std::string unknownKey = File("unknown.conf", "colour = blue\n");
    // Each row is a command line, its changes to the environment and a part of the message
    // expected. The limits are probed from just outside: 39 valid digits and a G, 128 bytes for a
    // name of at most 127, 2^64 for the size, port 70000 and a peer id of 17 characters.
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        const char *says;
    } cases[] = {
        {{"frobnicate"}, {}, "unknown subcommand"},
        {{"flux", "--frob"}, {}, "unknown option --frob"},
        {{"flux", "--url", "http://x/"}, {}, "takes no task options"},
        {{"accelerate", "--gcid", "12"}, {}, "--gcid takes 40 hex digits"},
        {{"accelerate", "--cid", std::string(39, 'A') + "G"}, {}, "--cid takes 40 hex digits"},
        {{"accelerate", "--size", "-1"}, {}, "--size"},
        {{"accelerate", "--size", "18446744073709551616"}, {}, "--size"},
        {{"accelerate", "--file-name", std::string(128, 'n')}, {}, "longer than 127 bytes"},
        {{"flux"}, {{"QDVIP_VIP", nullptr}}, "no VIP server"},
        {{"exists"}, {{"QDVIP_HUB", nullptr}}, "no CDN hub"},
        {{"flux", "--vip", "localhost"}, {}, "not HOST:PORT"},
        {{"flux", "--vip", "127.0.0.1:70000"}, {}, "not a port"},
        {{"flux", "--peer-id", "ABCDEFGHIJKLMNOPQ"}, {}, "peer id"},
        {{"flux", "--peer-id", "00112233445566778899AABBCCDDEEFF"}, {}, "zero byte"},
        {{"flux", "--config", badConfig}, {}, "line 2: expected key = value"},
        {{"flux", "--config", unknownKey}, {}, "unknown key \"colour\""},
        {{"flux", "--config", "/nonexistent/qdvip.conf"}, {}, "cannot read config file"},
        {{"flux", "--no-commit"}, {}, "vip-server only"},
        // A value left out does not take the next option for one.
        {{"accelerate", "--gcid", "--url", "http://x/"},
         {},
         "--gcid needs a value (HEX), not the option --url"},
        {{"accelerate", "--gcid", kIsoGcid, "--file-name", "-v"}, {}, "not the option -v"},
        {{"flux", "--timeout"}, {}, "--timeout needs a value"},
        // Text that is not UTF-8 is named, not sent.
        {{"accelerate", "--file-name", "caf\xE9.iso"},
         {},
         "the value of --file-name is not UTF-8 text (byte 0xE9 at offset 3)"},
        {{"flux", "--partner-id=\xC3("},
         {},
         "the value of --partner-id is not UTF-8 text (byte 0xC3 at offset 0)"},
        {{"flux", "x\xF0\x9F\x98"},
         {},
         "argument \"x\\xF0\\x9F\\x98\" is not UTF-8 text (byte 0xF0 at offset 1)"},
        // A file name is any bytes: it is looked for.
        {{"flux", "--config", dir_ + "/caf\xE9.conf"}, {}, "cannot read config file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome run = Qdvip(c.args, c.env);
        // Status 64 is the client's own code for wrong usage, apart from the library's result
        // codes. Nothing may stand on standard output, so a script that reads it does not take an
        // error for a result.
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The second line of the bad config file is not a key and a value, and could be a token in
        // the wrong place. The message may name the line's number but not repeat its text.
        EXPECT_EQ(run.err.find("secret-token-line"), std::string::npos);
    }
    // A peer id as 32 hex digits is taken as its 16 bytes.
    EXPECT_EQ(Qdvip({"flux", "--peer-id", "50454552304345303030303030303031"}).status, 0);
}

// Under --json every usage error is one JSON object on standard output:
// the exit status, the error's text and the argument at fault (null when
// the fault lies outside the command line); the line on standard error
// stays.
TEST_F(CliTest, UsageErrorsUnderJsonAreOneJsonObject) {
    // The files have names of their own because a case may refer to any of them. Messages quote
    // the path, and the checks below forbid the text demo in the output, so it must not be used in
    // a file name here.
    const std::string spaced = File("spaced-token", "demo token\n");
    const std::string config = File("token.conf", "token = demo\xE2\x80\x8Btoken\n");
    // Faults in a config file's values, found after it was read.
    const std::string shortVip = File("short-vip.conf", "vip = 127.1:5\n");
    const std::string longPeer = File("long-peer.conf", "peer-id = 12345678901234567\n");
    // Bytes that are not UTF-8 from each source other than an option.
    const std::string latin1 = File("latin1.conf", "partner-id = caf\xE9\n");
    const std::string latin1Token = File("latin1-token.conf", "token = demo\xFEtoken\n");
    const std::string latin1TokenFile = File("latin1-token", "demo\xFEtoken\n");
    // command and argument are the expected JSON members, with null for a JSON null. says is a
    // std::string and not a pointer because some rows build it from a path that is known only at
    // run time.
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        const char *command;   // null: none
        const char *argument;  // null: none
        std::string says;
    } cases[] = {
        {{"frobnicate", "--json"}, {}, nullptr, "frobnicate", "unknown subcommand"},
        {{"flux", "--frob", "--json"}, {}, "flux", "--frob", "unknown option --frob"},
        {{"--json", "flux", "extra"}, {}, "flux", "extra", "unexpected argument"},
        {{"flux", "--json", "--url", "http://x/"}, {}, "flux", "--url", "takes no task options"},
        {{"flux", "--json", "--token=x"}, {}, "flux", "--token", "--token-file"},
        {{"flux", "--json=yes"}, {}, nullptr, nullptr, ""},  // not --json: text only
        {{"accelerate", "--json", "--size", "-1"}, {}, "accelerate", "--size", "--size takes"},
        {{"accelerate", "--json", "--gcid", "12"}, {}, "accelerate", "--gcid", "40 hex digits"},
        {{"accelerate", "--json", "--size", "5"}, {}, "accelerate", "--gcid", "needs --gcid"},
        {{"flux", "--json", "--timeout", "0"}, {}, "flux", "--timeout", "--timeout takes"},
        {{"flux", "--json", "--vip", "localhost"}, {}, "flux", "--vip", "not HOST:PORT"},
        {{"flux", "--json"}, {{"QDVIP_VIP", "localhost"}}, "flux", nullptr, "(QDVIP_VIP)"},
        {{"flux", "--json"}, {{"QDVIP_VIP", nullptr}}, "flux", "--vip", "no VIP server"},
        {{"exists", "--json"}, {{"QDVIP_HUB", nullptr}}, "exists", "--hub", "no CDN hub"},
        {{"flux", "--json", "--peer-id", "00112233445566778899AABBCCDDEEFF"},
         {},
         "flux",
         "--peer-id",
         "zero byte"},
        {{"flux", "--json", "--vip="}, {}, "flux", "--vip", "--vip is empty"},
        {{"flux", "--json", "--config", "/nonexistent/q.conf"},
         {},
         "flux",
         "--config",
         "cannot read config file"},
        {{"flux", "--json"},
         {{"QDVIP_CONFIG", "/nonexistent/q.conf"}},
         "flux",
         nullptr,
         "cannot read config file"},
        {{"flux", "--json", "--config", config},
         {{"QDVIP_TOKEN", nullptr}},
         "flux",
         "--config",
         "invisible format character (U+200B)"},
        {{"flux", "--json", "--token-file", spaced},
         {},
         "flux",
         "--token-file",
         "space or tab inside the token"},
        {{"flux", "--json"},
         {{"QDVIP_TOKEN", "demo\xE2\x80\x8Btoken"}},
         "flux",
         nullptr,
         "invisible format character (U+200B)"},
        {{"flux", "--json", "--config", shortVip},
         {{"QDVIP_VIP", nullptr}},
         "flux",
         "--config",
         "VIP server (config file " + shortVip + " line 1)"},
        {{"flux", "--json", "--config", longPeer},
         {{"QDVIP_PEER_ID", nullptr}},
         "flux",
         "--config",
         "peer id (config file " + longPeer + " line 1)"},
        {{"flux", "--json"},
         {{"QDVIP_CONFIG", shortVip.c_str()}, {"QDVIP_VIP", nullptr}},
         "flux",
         nullptr,
         "VIP server (config file " + shortVip + " line 1)"},
        {{"flux", "--json"},
         {{"QDVIP_PARTNER_ID", "x\xFE"}},
         "flux",
         nullptr,
         "partner id (QDVIP_PARTNER_ID) is not UTF-8 text (byte 0xFE at offset 1)"},
        {{"flux", "--json", "--config", latin1},
         {{"QDVIP_PARTNER_ID", nullptr}},
         "flux",
         "--config",
         "partner id (config file " + latin1 +
             " line 1, key partner-id) is not UTF-8 text (byte 0xE9 at offset 3)"},
        {{"flux", "--json"},
         {{"QDVIP_TOKEN", "demo\xFEtoken"}},
         "flux",
         nullptr,
         "the access token (QDVIP_TOKEN) is not UTF-8 text"},
        {{"flux", "--json", "--token-file", latin1TokenFile},
         {},
         "flux",
         "--token-file",
         "the access token (token file " + latin1TokenFile + ") is not UTF-8 text"},
        {{"flux", "--json"},
         {{"QDVIP_TOKEN_FILE", latin1TokenFile.c_str()}},
         "flux",
         nullptr,
         "the access token (token file " + latin1TokenFile + ") is not UTF-8 text"},
        {{"flux", "--json", "--config", latin1Token},
         {{"QDVIP_TOKEN", nullptr}},
         "flux",
         "--config",
         "the access token (config file " + latin1Token + " line 1, key token) is not UTF-8 text"},
        // The value left out: --json is not taken for the gcid.
        {{"accelerate", "--gcid", "--json"},
         {},
         "accelerate",
         "--gcid",
         "--gcid needs a value (HEX), not the option --json"},
        {{"accelerate", "--json", "--cid", "--"}, {}, "accelerate", "--cid", "not the option --"},
        {{"accelerate", "--json", "--url"}, {}, "accelerate", "--url", "--url needs a value"},
        // Not UTF-8: named, and the JSON stays valid.
        {{"accelerate", "--json", "--url", "http://x/\xFF"},
         {},
         "accelerate",
         "--url",
         "the value of --url is not UTF-8 text (byte 0xFF at offset 9)"},
        {{"flux", "--json", "\xC3("}, {}, "flux", "\xEF\xBF\xBD(", "is not UTF-8 text"},
        {{"--json"}, {}, nullptr, nullptr, "no subcommand given"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome run = Qdvip(c.args, c.env);
        EXPECT_EQ(run.status, 64);
        // For the row with --json=yes the text looked for is empty, so this check passes for it;
        // what that row is about is the empty standard output tested further down.
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The values at fault contain demo wherever they stand for a token, so this one check
        // covers the tokens from the file, the environment and the config file.
        EXPECT_EQ(run.err.find("demo"), std::string::npos) << run.err;
        if (c.says.empty()) {
            EXPECT_EQ(run.out, "");
            continue;
        }
        // The whole of standard output is the one object.
        const json doc = Json(run);
        ASSERT_TRUE(doc.is_object()) << run.out;
        // A text that stands for a member left out. With it the comparison tells a member that is
        // missing from one that is present and null; the rows with no command or no argument
        // require the second.
        const json missing = "(missing)";
        EXPECT_EQ(doc.value("exit_status", missing), 64);
        EXPECT_NE(doc.value("error", "").find(c.says), std::string::npos) << run.out;
        EXPECT_EQ(doc.value("command", missing), c.command ? json(c.command) : json(nullptr));
        EXPECT_EQ(doc.value("argument", missing), c.argument ? json(c.argument) : json(nullptr));
        EXPECT_EQ(run.out.find("demo"), std::string::npos) << run.out;
    }
    // The account is untouched after the whole table, accelerate rows included: the faults were
    // found before a commit was sent.
    EXPECT_EQ(Remain("demo-token"), kTenGiB);

    // Help under --json: its text in a JSON object, the same as without.
    const struct {
        std::vector<std::string> args;
        const char *command;  // null: the program's help
    } helps[] = {{{"help"}, nullptr},
                 {{"--help"}, nullptr},
                 {{"help", "flux"}, "flux"},
                 {{"accelerate", "--help"}, "accelerate"}};
    // Each help is asked for twice, once plain and once with --json appended, and the text in the
    // object must equal the plain output byte for byte.
    for (const auto &h : helps) {
        SCOPED_TRACE(::testing::PrintToString(h.args));
        const Outcome text = Qdvip(h.args);
        const Outcome run = Qdvip(With(h.args, {"--json"}));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const json doc = Json(run);
        EXPECT_EQ(doc["help"], text.out);
        EXPECT_EQ(doc["exit_status"], 0);
        EXPECT_EQ(doc["command"], h.command ? json(h.command) : json(nullptr));
    }
}

// A host text the library would refuse is a usage error on one line,
// before anything is sent; the forms it takes still work.
TEST_F(CliTest, HostTextIsAnAddressOrAName) {
    for (const std::string &host :
         {std::string("vip.test\r\nX-Injected-By-Host"), std::string("127.0.0.1 evil"),
          std::string("127.0.0.010"), std::string("127.1"), std::string("0x7f.1"),
          std::string("2130706433"), std::string(64, 'a') + ".test", std::string("a..b")}) {
        SCOPED_TRACE(::testing::PrintToString(host));
        const Outcome run = Qdvip({"flux", "--vip", host + ":80"});
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("neither a dotted-decimal IPv4 address nor a host name"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // The forms that are taken: a name with a dot at its end and an address whose last part is
    // 255. settings makes no call, so the names need not exist.
    const Outcome settings =
        Qdvip({"settings", "--vip", "vip.example.test.:80", "--hub", "10.0.0.255:81"});
    EXPECT_EQ(settings.status, 0) << settings.err;
    EXPECT_EQ(settings.out.find("invalid"), std::string::npos) << settings.out;
}

TEST_F(CliTest, HelpForTheProgramAndEachSubcommand) {
    const Outcome program = Qdvip({"--help"});
    EXPECT_EQ(program.status, 0);
    EXPECT_NE(program.out.find("exit status:"), std::string::npos);
    // The program's help must list each subcommand at the start of a line, indented by two spaces.
    // The line break before the name and the space after it keep a word inside a description from
    // counting as the entry.
    for (const char *command : {"version", "settings", "flux", "accelerate", "vip-server",
                                "channel", "cdn-peers", "exists", "collect"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(program.out.find(std::string("\n  ") + command + " "), std::string::npos);
        const std::string usage = std::string("usage: qdvip ") + command;
        const Outcome a = Qdvip({command, "--help"});
        const Outcome b = Qdvip({"help", command});
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.out, b.out);
        // Compares only the first usage.size() characters, so the text has to begin with the usage
        // line. The output is added to the failure message because compare gives just a number.
        EXPECT_EQ(a.out.compare(0, usage.size(), usage), 0) << a.out;
    }
    // A call without a subcommand is an error with status 64 and prints its usage on standard
    // error, whereas a help that was asked for goes to standard output with status 0.
    const Outcome none = Qdvip({});
    EXPECT_EQ(none.status, 64);
    EXPECT_NE(none.err.find("usage: qdvip"), std::string::npos);
}

TEST_F(CliTest, VersionIsTheLibrarys) {
    // Both servers are taken out of the environment to show that version needs neither of them.
    // The expected text comes from the same library, linked into this test.
    const Outcome run =
        Qdvip({"version", "--json"}, {{"QDVIP_VIP", nullptr}, {"QDVIP_HUB", nullptr}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Json(run)["library_version"], QDQVR_GetVersion());
    EXPECT_NE(Qdvip({"version"}).out.find(std::string("library  ") + QDQVR_GetVersion()),
              std::string::npos);
}

// ---- The waiting indicator ----

TEST_F(CliTest, WaitingIndicatorOnATerminalOnly) {
    // Long enough that the indicator shows (after 1 s) with a margin for a loaded machine.
    server_->Faults().Add({"/high_speed_channel/query_flux", 0, false, 1800});
    // The delay of 1.8 s lies between the first and the second full second, so the indicator is
    // due once and shows 1 s. The rule has no count and so delays the piped run below as well,
    // which must stay silent although it waits just as long.
    const Outcome tty = Qdvip({"flux"}, {}, true);
    EXPECT_EQ(tty.status, 0) << tty.err;
    const size_t shown = tty.err.find("waiting for the VIP server 127.0.0.1:");
    ASSERT_NE(shown, std::string::npos) << tty.err;
    EXPECT_NE(tty.err.find(" ... 1 s"), std::string::npos) << tty.err;
    // Cleared at the end: the line is erased and nothing follows.
    const std::string clear = "\r\033[K";
    // Asserted first because the subtraction below is unsigned: with a shorter text it would wrap
    // round and substr would throw.
    ASSERT_GE(tty.err.size(), clear.size());
    EXPECT_EQ(tty.err.substr(tty.err.size() - clear.size()), clear);
    EXPECT_NE(tty.out.find("result       0  accepted"), std::string::npos);

    const Outcome piped = Qdvip({"flux"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");

    // The hub answers at once; the collect report then waits on the VIP
    // server, which the line names.
    SilentServer vip;
    // The hub is the reference server and knows no peer for this gcid, so the client goes on to
    // report it to the silent server. The two-second time-out then ends the report, while the
    // hub's answer still decides the status of 10.
    const Outcome report = Qdvip(
        {"exists", "--gcid", kUnknownGcid, "--vip", vip.Address(), "--timeout", "2"}, {}, true);
    EXPECT_EQ(report.status, 10) << report.err;
    EXPECT_NE(report.err.find("waiting for the VIP server " + vip.Address()), std::string::npos)
        << report.err;
    EXPECT_EQ(report.err.find("waiting for the CDN hub"), std::string::npos) << report.err;
}

// ---- Regressions found when tried as a new user ----

TEST_F(CliTest, NoCoreDumpAndNoTokenLeftInTheEnvironment) {
    // A call that blocks, so that the process can be looked at and killed
    // with a signal whose default action is a core dump.
    SilentServer silent;
    // The child gets a core limit as high as it may be and the test's directory as its working
    // directory, where a core file would usually be written. The checks at the end would have
    // little to find without these two.
    RunOptions options;
    options.cwd = dir_;
    options.coreLimitRaised = true;
    Child child = Launch({"flux", "--vip", silent.Address()}, {}, options);
    // The client is known to be inside its call from here on, so its start-up, which lowers the
    // limit and wipes the token, lies behind it when /proc is read.
    ASSERT_TRUE(silent.WaitForClient());
    const std::string proc = "/proc/" + std::to_string(child.pid);

    const std::optional<std::string> limits = ReadFile(proc + "/limits");
    ASSERT_TRUE(limits.has_value());
    std::smatch core;
    // The line in /proc has the soft and then the hard limit, caught by the two groups. Both must
    // be 0: with the hard limit at 0 an unprivileged process cannot raise the soft one again.
    ASSERT_TRUE(std::regex_search(*limits, core, std::regex("Max core file size +(\\S+) +(\\S+)")));
    EXPECT_EQ(core[1], "0");
    EXPECT_EQ(core[2], "0");  // and it cannot be raised again
    // Only a privileged reader may see the memory of a process that is not
    // dumpable; one that may finds the environment's token wiped.
    const std::optional<std::string> environ = ReadFile(proc + "/environ");
    if (environ) {
        EXPECT_EQ(environ->find("demo-token"), std::string::npos);
    }
    // For an ordinary user the file must not even open, since the process is not dumpable. Root
    // may read it, and then only the check for the token above applies.
    if (::geteuid() != 0) {
        EXPECT_FALSE(environ.has_value());
    }

    ::kill(child.pid, SIGQUIT);
    const Outcome run = Finish(child);
    // The default action of SIGQUIT ended the process, so the status is 128 + 3. The flag from
    // waitpid and the search in the directory both confirm that it left no core file.
    EXPECT_EQ(run.status, 128 + SIGQUIT);
    EXPECT_FALSE(run.coreDumped);
    EXPECT_EQ(std::system(("ls '" + dir_ + "' | grep -q core").c_str()) == 0, false);
}

TEST_F(CliTest, BadValuesAreUsageErrors) {
    // A named pipe that nobody writes to. Opening or reading it like a file would hang the client,
    // so it has to find out what kind of file it is first; a failure shows as a run into the 60
    // seconds of Finish.
    const std::string fifo = dir_ + "/token-fifo";  // no writer: reading it would block
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string config = File("good.conf", "partner-id = from-config\n");
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::string says;
    } cases[] = {
        {{"flux", "--config", dir_}, {}, "config file " + dir_ + " is not a regular file"},
        {{"flux", "--token-file", dir_}, {}, "token file " + dir_ + " is not a regular file"},
        {{"flux", "--token-file", fifo}, {}, "is not a regular file"},
        {{"flux"}, {{"QDVIP_TOKEN_FILE", fifo.c_str()}}, "is not a regular file"},
        // An empty option does not fall back to the environment.
        {{"flux", "--vip="}, {}, "--vip is empty"},
        {{"flux", "--peer-id", ""}, {}, "--peer-id is empty"},
        {{"flux", "--config="}, {{"QDVIP_CONFIG", config.c_str()}}, "--config is empty"},
        {{"flux", "--token-file", ""}, {}, "--token-file is empty"},
        // A task names its resource.
        {{"accelerate", "--size", "5", "--url", "http://x/"}, {}, "needs --gcid or --cid"},
        {{"vip-server", "--size", "5"}, {}, "needs --gcid or --cid"},
        {{"cdn-peers", "--file-name", "a.iso"}, {}, "needs --gcid or --cid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        const Outcome run = Qdvip(c.args, c.env);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // Two of the rows are commits that lack an id. The full balance shows that they were stopped
    // before a request was sent.
    EXPECT_EQ(Remain("demo-token"), kTenGiB);

    // version and help read no settings: a broken config does not stop them.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"version"},
                                               {"version", "--json"},
                                               {"--help"},
                                               {"help", "flux"},
                                               {"flux", "--help"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome run = Qdvip(args, {{"QDVIP_CONFIG", "/nonexistent/qdvip.conf"}});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out, "");
    }
    // The counterpart to the loop above: settings does read the configuration, so the same missing
    // file stops it.
    EXPECT_EQ(Qdvip({"settings"}, {{"QDVIP_CONFIG", "/nonexistent/qdvip.conf"}}).status, 64);
}

TEST_F(CliTest, ValuesTheUserGaveAreEchoedEscaped) {
    // An escape sequence that begins with ESC and ends with BEL. It contains no space or line
    // break, so it can stand in an option, a config key or a file name without being taken apart.
    const std::string hostile = "\x1b]0;x\x07";  // sets the terminal's title
    const std::string badVip = File("vip.conf", "vip = " + hostile + "\n");
    const std::string badKey = File("key.conf", hostile + " = 1\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        EnvChanges env;
    } cases[] = {
        {"option value", {"flux", "--vip", hostile}, {}},
        {"in the settings shown", {"settings", "--vip", hostile}, {}},
        {"subcommand", {hostile}, {}},
        {"option name", {"flux", "--" + hostile}, {}},
        {"argument", {"flux", hostile}, {}},
        {"config value", {"flux", "--config", badVip}, {{"QDVIP_VIP", nullptr}}},
        {"config key", {"flux", "--config", badKey}, {}},
        {"file name", {"flux", "--token-file", dir_ + "/" + hostile}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Qdvip(c.args, c.env);
        // Both streams are joined because the value appears on standard output for settings and on
        // standard error for the errors. The second check makes sure that it is shown in its
        // escaped form and not just dropped.
        EXPECT_FALSE(HasControlBytes(run.out + run.err)) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find("\\x1B]0;x\\x07"), std::string::npos)
            << run.out << run.err;
    }
}

TEST_F(CliTest, ManualListsEveryOptionAndJsonMember) {
    const std::optional<std::string> manual =
        ReadFile(std::string(QD_SOURCE_DIR) + "/docs/command-line-client.md");
    ASSERT_TRUE(manual.has_value());
    // The options of the manual's tables and those of the program's help.
    auto options = [](const std::string &text, const std::regex &pattern) {
        // A set drops repeated mentions and the order, so the manual and the help may present the
        // options in different places. Group 1 of the pattern is the name without its dashes.
        std::set<std::string> names;
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
            names.insert((*it)[1]);
        return names;
    };
    const Outcome help = Qdvip({"--help"});
    const std::set<std::string> inHelp =
        options(help.out, std::regex("\n  (?:-[a-z], )?--([a-z-]+)"));
    // The equality works in both directions: an option missing from the manual fails, and so does
    // one that the manual still describes and the program no longer has.
    EXPECT_EQ(options(*manual, std::regex("\\| `--([a-z-]+)")), inHelp);
    // Two empty sets would be equal as well. One known option in the result shows that the
    // patterns still match something.
    EXPECT_EQ(inHelp.count("no-commit"), 1u);

    // Every member of every JSON output, at any depth, is named in the manual.
    const std::vector<std::vector<std::string>> runs = {
        {"version", "--json"},
        {"settings", "--json"},
        {"flux", "--json"},
        With({"accelerate", "--json"}, IsoTask()),
        With({"vip-server", "--json"}, IsoTask()),
        With({"channel", "--json"}, IsoTask()),
        With({"cdn-peers", "--json"}, IsoTask()),
        With({"exists", "--json"}, IsoTask()),
        {"collect", "--json", "--gcid", kUnknownGcid},
        {"flux", "--json", "--vip", "127.0.0.1:1"},  // a failure with a system error
        {"flux", "--json", "--frob"},                // a usage error
        {"help", "--json"},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0]);
        const json doc = Json(Qdvip(args));
        // A stack of the objects still to be looked at, which replaces recursion. The pointers
        // refer into doc, which is not changed while they are in use.
        std::vector<const json *> objects = {&doc};
        while (!objects.empty()) {
            const json &object = *objects.back();
            objects.pop_back();
            for (auto it = object.begin(); it != object.end(); ++it) {
                EXPECT_NE(manual->find("`" + it.key() + "`"), std::string::npos) << it.key();
                if (it->is_object()) objects.push_back(&*it);
                // The rows of a table share their members, so the first one stands for the array.
                // It is pushed without a look at its type, so the arrays must hold objects: asking
                // an iterator for a key throws on other values.
                if (it->is_array() && !it->empty()) objects.push_back(&(*it)[0]);
            }
        }
    }
}

TEST_F(CliTest, JsonSaysWhetherTheLibraryMadeACollectReport) {
    // The rows pair each command with a resource that has peers and one that has none, then take
    // away what a report needs: the VIP server, the partner id or the token. reported is the one
    // expectation for the JSON member, for the server's count and for the sentence in the plain
    // text.
    struct Case {
        const char *name;
        const char *command;
        const char *gcid;
        EnvChanges env;
        bool reported;
    } cases[] = {
        {"hub names peers", "cdn-peers", kIsoGcid, {}, false},
        {"hub names no peer", "cdn-peers", kUnknownGcid, {}, true},
        {"no VIP server", "cdn-peers", kUnknownGcid, {{"QDVIP_VIP", nullptr}}, false},
        {"no partner id", "cdn-peers", kUnknownGcid, {{"QDVIP_PARTNER_ID", nullptr}}, false},
        {"exists", "exists", kIsoGcid, {}, false},
        {"exists not", "exists", kUnknownGcid, {}, true},
        {"exists not, no token", "exists", kUnknownGcid, {{"QDVIP_TOKEN", nullptr}}, false},
        {"channel with peers", "channel", kIsoGcid, {}, false},
        {"channel without peers", "channel", kUnknownGcid, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The plain run further down also makes a report, so the list is emptied for each case and
        // the count is read before that run.
        server_->State().ClearCollects();
        const Outcome run = Qdvip({c.command, "--json", "--gcid", c.gcid, "--size", "4096"}, c.env);
        EXPECT_EQ(Json(run)["collect_report"], c.reported) << run.out << run.err;
        // The server is the witness.
        EXPECT_EQ(server_->State().CollectsReceived(), c.reported ? 1u : 0u);
        const Outcome text = Qdvip({c.command, "--gcid", c.gcid, "--size", "4096"}, c.env);
        EXPECT_EQ(text.out.find("reported the resource") != std::string::npos, c.reported)
            << text.out;
    }
}

TEST_F(CliTest, ACommitWithoutAnAnswerMayHaveBeenCharged) {
    // The three members with defaults let the first rows stay short; the rows cut by the time-out
    // set them all. commit says whether the call can charge the account, and only then may the
    // message warn of a charge.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *path;
        bool commit;
        int delayMs = 0;  // 0: the connection is closed without a reply
        int status = 108;
        bool resent = true;  // the trace counted a second attempt
    } cases[] = {
        {"accelerate", With({"accelerate", "--json"}, IsoTask()), "/high_speed_channel/submit_flux",
         true},
        {"vip-server's commit", With({"vip-server", "--json"}, IsoTask()),
         "/high_speed_channel/submit_flux", true},
        {"flux charges nothing", {"flux", "--json"}, "/high_speed_channel/query_flux", false},
        // The deadline ends the call in its first attempt: no resend to tell.
        {"accelerate cut by the time-out",
         With({"accelerate", "--json", "--timeout", "2"}, IsoTask()),
         "/high_speed_channel/submit_flux", true, 3000, 107, false},
        {"vip-server's commit cut by the time-out",
         With({"vip-server", "--json", "--timeout", "1"}, IsoTask()),
         "/high_speed_channel/submit_flux", true, 2000, 107, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->Faults().Clear();
        // One field decides between two faults: without a delay the server closes and the library
        // tries again, with one it answers too late. The delays are longer than the time-outs of
        // their rows, 3000 ms against 2 s and 2000 ms against 1 s.
        server_->Faults().Add({c.path, 0, c.delayMs == 0, c.delayMs});
        const Outcome run = Qdvip(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.find("second time") != std::string::npos, c.commit && c.resent)
            << run.err;
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_EQ(run.err.find("may have reached the server") != std::string::npos, c.commit)
            << run.err;
        EXPECT_EQ(run.err.find("see qdvip flux") != std::string::npos, c.commit) << run.err;
        // The member is left out where it does not apply, so the default false stands for its
        // absence.
        EXPECT_EQ(Json(run).value("commit_may_have_reached_server", false), c.commit);
    }
}

// ---- Time-outs, the trace and cancelling ----

// A listener whose accept queue is full: the system drops further
// connection attempts, so a connect to it waits.
class FullListener {
public:
    // The queue is made as short as the system allows and then filled with three connections that
    // are never accepted. Three are more than it needs, so that it is full even if the system
    // grants a little more than was asked for.
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 0), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        for (int &c : fillers_) {
            // Non-blocking, because the connects that no longer fit into the queue would otherwise
            // hold up the constructor. Their results are not looked at for the same reason: some
            // stay unfinished on purpose.
            c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
    }
    ~FullListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;
    const std::string &Address() const { return address_; }

private:
    int fd_ = -1;
    int fillers_[3] = {-1, -1, -1};
    std::string address_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(CliTest, TimeoutsBoundEachCommand) {
    // The two servers stand for the two places where a call can wait: silent lets the client
    // connect and never answers, full does not let it connect in the first place. Hence 107 for
    // the one and 101 for the other.
    SilentServer silent;
    FullListener full;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        double seconds;  // the bound the command keeps to
    } cases[] = {
        {"call deadline", {"flux", "--vip", silent.Address(), "--timeout", "1.5"}, 107, 1.5},
        {"deadline of a commit",
         With({"accelerate", "--vip", silent.Address(), "--timeout", "1"}, IsoTask()), 107, 1},
        // Two attempts of two connects each, 0.5 s apiece.
        {"connect time-out", {"flux", "--vip", full.Address(), "--connect-timeout", "0.5"}, 101, 2},
        {"the deadline over the connects",
         {"flux", "--vip", full.Address(), "--connect-timeout", "5", "--timeout", "1.2"},
         101,
         1.2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const Outcome run = Qdvip(c.args);
        const double took = SecondsSince(start);
        EXPECT_EQ(run.status, c.status) << run.err;
        // The lower bound shows that the client really waited and did not fail early for another
        // reason; a tenth is allowed for rounding, so 1.5 s must take at least 1.35 s.
        EXPECT_GE(took, c.seconds * 0.9);
        EXPECT_LT(took, c.seconds + 5);  // generous: a loaded machine, sanitizers
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find("system error " + std::to_string(ETIMEDOUT)), std::string::npos)
            << run.err;
    }
    // Values outside the range or the notation, among them a point without decimals, a fourth
    // decimal and an empty text. Both options must refuse each of them.
    for (const char *bad : {"0", "-1", "abc", "1.", "1.2345", "5000000", ""}) {
        SCOPED_TRACE(bad);
        for (const char *option : {"--timeout", "--connect-timeout"}) {
            const Outcome run = Qdvip({"flux", option, bad});
            EXPECT_EQ(run.status, 64);
            EXPECT_EQ(Lines(run.err), 1u) << run.err;
        }
    }
}

// The token in the forms the library uses on the wire or could leak it in:
// as it is, as hex digits, and Base64 at each of the three alignments (the
// characters that depend on the token alone), standard and URL-safe.
std::vector<std::string> TokenForms(const std::string &token) {
    // Returns the texts to search for in the output, the plain token first. A test that looked
    // only for the plain form would miss the token inside an encoded body or a hex dump.
    std::vector<std::string> forms = {token};
    std::string hex;
    for (unsigned char c : token) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    forms.push_back(hex);
    for (char &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    forms.push_back(hex);
    // Base64 turns 3 bytes into 4 characters, so the same token reads differently depending on
    // where it starts within a group of 3. Putting 0, 1 or 2 other bytes in front of it gives each
    // of the three cases.
    for (size_t k = 0; k < 3; ++k) {
        const std::string in = std::string(k, 'x') + token;
        std::vector<unsigned char> out(4 * (in.size() / 3 + 2));
        EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()),
                        static_cast<int>(in.size()));
        // Keeps only the groups made of the token alone. With k = 1 or 2 the first group also
        // holds the filler and is skipped, and a last group that is not full depends on what
        // follows. For the 10 bytes of demo-token, k = 0 keeps characters 0 to 11, k = 1 keeps 4
        // to 11 and k = 2 keeps 4 to 15.
        const size_t first = k == 0 ? 0 : 4, last = 4 * (in.size() / 3);
        std::string b64(reinterpret_cast<const char *>(out.data()) + first, last - first);
        forms.push_back(b64);
        for (char &c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
        forms.push_back(b64);
    }
    return forms;
}

TEST_F(CliTest, VerboseShowsEachExchangeAndNeverTheToken) {
    // parts are pieces of the trace that must appear, in no fixed order. They cover the
    // connection, the lines sent and received and the closing summary, with the token shown as
    // asterisks in the request's body.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> parts;
    } cases[] = {
        {"flux",
         {"flux"},
         {"* +", " connect to 127.0.0.1:", "connected (",
          "> POST /high_speed_channel/query_flux HTTP/1.1", "> Content-Length: ",
          "\n> {\"access_token\":\"********\"", "< HTTP/1.1 200 OK", "\n< {\"result\":0",
          "QDQVR_QueryVipHighSpeedFlux returned 0 (success), HTTP status 200, 1 attempt, "}},
        {"channel, a wrapped body",
         With({"channel"}, IsoTask()),
         {"> POST /high_speed_channel/", "\"access_token\":\"********\"", "\"verify_info\"",
          "QDQVR_EnterHighSpeedChannelImmediate returned 0"}},
        {"cdn-peers, the Shub frame by field",
         With({"cdn-peers"}, IsoTask()),
         {"> POST / HTTP/1.1", ">   protocol version  2012", ">   command type      1003",
          ">   peer id           PEER0CLI00000001",
          std::string(">     gcid            ") + kIsoGcid, "<   command type      1004",
          "<   result            0", "<     peer 1          id PEERA00000000001, address 10.0.0.11",
          "<     server 1        url \"" + IsoResource().vipUrl,
          "QDQVR_QueryAccelerateCdnPeer returned 0"}},
        {"a refused reply, as received",
         {"flux", "--vip", "127.0.0.1:" + std::to_string(server_->VipPort())},
         {"not taken as a reply", "< HTTP/1.1 503"}},
    };
    server_->Faults().Clear();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "a refused reply, as received")
            server_->Faults().Add({"/high_speed_channel/query_flux", 503});
        // The same command is run without -v first and serves as the expectation for status and
        // standard output, so the trace may add text to standard error and change nothing else.
        const Outcome quiet = Qdvip(c.args);
        const Outcome run = Qdvip(With(c.args, {"-v"}));
        EXPECT_EQ(run.status, quiet.status);
        EXPECT_EQ(run.out, quiet.out);  // the result is as without -v
        for (const std::string &part : c.parts)
            EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
        for (const std::string &form : TokenForms("demo-token"))
            EXPECT_EQ(run.err.find(form), std::string::npos) << form << "\n" << run.err;
        EXPECT_FALSE(HasControlBytes(run.err));
    }
}

TEST_F(CliTest, SignalsCancelTheCallInProgress) {
    // The expected status is 128 plus the number of the signal: 130 for SIGINT and 143 for
    // SIGTERM. The client prints its line and leaves by itself, which a plain death by the signal
    // would not do.
    struct Case {
        const char *name;
        int signal;
        int status;
        bool terminal;  // stderr on a terminal: the spinner shows first
    } cases[] = {
        {"SIGINT", SIGINT, 130, false},
        {"SIGTERM", SIGTERM, 143, false},
        {"SIGINT with the spinner shown", SIGINT, 130, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SilentServer silent;
        RunOptions options;
        options.stderrOnTerminal = c.terminal;
        Child child = Launch({"flux", "--vip", silent.Address()}, {}, options);
        ASSERT_TRUE(silent.WaitForClient());
        // The indicator appears only after a second of waiting, so the signal is held back for 1.5
        // s to find it on the screen.
        if (c.terminal) ::usleep(1500 * 1000);
        const auto start = std::chrono::steady_clock::now();
        ::kill(child.pid, c.signal);
        const Outcome run = Finish(child);
        EXPECT_LT(SecondsSince(start), 5.0);  // the library's bound is 100 ms
        EXPECT_EQ(run.status, c.status);
        if (!c.terminal) {
            // Compared as a whole: a cancelled call prints this line and nothing else, no result
            // code and no system error.
            EXPECT_EQ(run.err, "qdvip flux: cancelled\n");
            continue;
        }
        // The spinner was shown, then cleared, then the one line.
        EXPECT_NE(run.err.find("waiting for the VIP server"), std::string::npos) << run.err;
        const std::string clear = "\r\033[K";
        const size_t cleared = run.err.rfind(clear);
        ASSERT_NE(cleared, std::string::npos);
        // The terminal turns each line break into a carriage return and a line break on output, so
        // the text read from its master side ends in both.
        EXPECT_EQ(run.err.substr(cleared + clear.size()), "qdvip flux: cancelled\r\n");
    }
    // A commit that was cancelled may have been charged: the line says so.
    SilentServer silent;
    Child child = Launch(With({"accelerate", "--vip", silent.Address()}, IsoTask()), {}, {});
    ASSERT_TRUE(silent.WaitForClient());
    ::kill(child.pid, SIGINT);
    const Outcome run = Finish(child);
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(Lines(run.err), 1u);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the text without searching the rest.
    EXPECT_EQ(run.err.rfind("qdvip accelerate: cancelled; the commit may have reached", 0), 0u)
        << run.err;
}

// ---- Output escaping ----

TEST(CliOutput, JsonStaysValidAndTerminalTextInert) {
    // Texts that could break JSON or act on a terminal: quotes, control characters, invalid UTF-8
    // (stray bytes, an overlong form, a surrogate, a cut sequence), valid text of 2, 3 and 4 bytes
    // per character, and a NUL. The lengths are given where the text contains a NUL, which would
    // end it otherwise.
    const std::string hostile[] = {
        std::string("quote \" backslash \\ slash /"),
        std::string("ctl \x01\x1b[2J\x7f tab\t nl\n", 20),
        std::string("bad utf-8 \xff\xfe \xc0\xaf \xed\xa0\x80 cut \xe2\x82"),
        std::string("fine: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
        std::string("nul \0 inside", 12),
    };
    for (const std::string &text : hostile) {
        SCOPED_TRACE(text);
        qdcli::Report report;
        // The text goes through both ways into a report, a single field and a cell of a table. The
        // null cell beside it must stay a JSON null and not become an empty text.
        report.Add("message", "message", qdcli::Value::Text(text));
        report.Table("servers", "servers", {{"vip_url", "VIP URL"}, {"cookie", "COOKIE"}});
        report.Row({qdcli::Value::Text(text), qdcli::Value::Null()});
        std::ostringstream out;
        report.WriteJson(out);
        const json doc = json::parse(out.str(), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << out.str();
        const std::string back = doc["message"];
        // Valid UTF-8 passes unchanged.
        if (text.find('\xff') == std::string::npos && text.find("\xc0") == std::string::npos &&
            text.find("\xed") == std::string::npos) {
            EXPECT_EQ(back, text);
        }
        EXPECT_TRUE(doc["servers"][0]["cookie"].is_null());

        const std::string shown = qdcli::Printable(text);
        for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << shown;
    }
    // Two byte values written as escapes, while the valid é below passes unchanged. The last check
    // is a control character that is valid UTF-8, so being well-formed is not enough to be shown
    // as it is.
    EXPECT_EQ(qdcli::Printable("a\x1b[2Jb\xff"), "a\\x1B[2Jb\\xFF");
    EXPECT_EQ(qdcli::Printable("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(qdcli::Printable("\xc2\x9b"), "\\xC2\\x9B");  // C1 control
}

// The plain frame of a wire frame, decrypted with OpenSSL (MD5 of the first
// 8 bytes as the key) through the reference server's cipher.
std::string PlainFrame(const std::string &wire) {
    // The first 12 bytes of a frame travel in the clear and the first 8 of them give the key, so a
    // frame can be opened without anything else. The rest is one encrypted block sequence.
    unsigned char key[MD5_DIGEST_LENGTH];
    EVP_Digest(wire.data(), 8, key, nullptr, EVP_md5(), nullptr);
    std::string plain =
        wire.substr(0, 12) +
        refserver::AesEcb(std::string(reinterpret_cast<char *>(key), 16), wire.substr(12), false);
    // The last byte of the decrypted text tells how many bytes of padding to remove, itself
    // included. The frame must not be empty, and it must be one that was really encrypted this
    // way.
    plain.resize(plain.size() - static_cast<unsigned char>(plain.back()));
    return plain;
}

TEST(CliTrace, ShubFrameFieldByFieldWithinItsBytes) {
    refserver::HubResourceAnswer answer;
    answer.code = 7;
    // After the id come address, the two ports, the two levels, capability and CDN type, each with
    // a value that can be recognised in the lines below: 0x0A00000B is 10.0.0.11. The second id
    // has two unprintable bytes, so it is expected in hex and filled up with zeros to 16 bytes.
    answer.peers = {{"PEERA00000000001", 0x0A00000B, 8801, 8802, 3, 2, 5, 1},
                    {std::string("\x01\x02", 2), 0x0A00000C, 1, 2, 0, 0, 0, 0}};
    answer.servers = {{"http://vip.example.net/a\x1b[2J", "c=1"}};
    const std::string frame = PlainFrame(refserver::EncodeReplyFrame(5, 118030340, 0, {answer}));

    std::string lines;
    ASSERT_TRUE(qdcli::DescribeShubFrame(frame, &lines));
    for (const char *part :
         {"protocol version  2012\n", "sequence          5\n",
          "client version    118030340 (0x0709", "command type      1004", "result            0\n",
          "resources         1\n", "  code            7\n", "  peers           2\n",
          "  peer 1          id PEERA00000000001, address 10.0.0.11, tcp port "
          "8801, udp port 8802, res level 3, use level 2, capability 5, cdn "
          "type 1",
          "  peer 2          id 01020000000000000000000000000000",
          "  server 1        url \"http://vip.example.net/a"}) {
        EXPECT_NE(lines.find(part), std::string::npos) << part << "\n" << lines;
    }
    EXPECT_EQ(lines.find("ends before"), std::string::npos) << lines;

    // Every cut of the frame is described without reading past its end
    // (the sanitizers watch), and a cut inside the fields says so.
    for (size_t n = 0; n < frame.size(); ++n) {
        std::string cut;
        const bool described = qdcli::DescribeShubFrame(frame.substr(0, n), &cut);
        // The header has 20 bytes and the command type is its last field, so a shorter piece
        // cannot be recognised as a frame of this kind. From 20 bytes on it is described as far as
        // it goes.
        EXPECT_EQ(described, n >= 20) << n;
        if (described) {
            EXPECT_NE(cut.find("(the frame ends before its fields do)"), std::string::npos) << n;
        }
    }
    // Counts far beyond the bytes end the description at once.
    std::string huge = frame.substr(0, 22) + std::string("\xff\xff\xff\x7f", 4);
    ASSERT_TRUE(qdcli::DescribeShubFrame(huge, &lines));
    EXPECT_NE(lines.find("resources         2147483647"), std::string::npos) << lines;
    // Not a query VIP CDN frame: not described.
    std::string other = frame;
    // Byte 18 is the low byte of the command type. 1004 is 0x03EC, and with the byte set to 7 it
    // becomes 0x0307 = 775, which is not a command the function describes.
    other[18] = 7;
    EXPECT_FALSE(qdcli::DescribeShubFrame(other, &lines));
}

// ---- Outcomes told as they happened ----

// A server on a loopback port that reads each request whole (header and
// Content-Length body) and answers it with the same scripted bytes, then
// closes: the unusual but possible replies the reference server never gives.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        // The thread is started last in the constructor, after the socket, the address and the
        // reply are in place, since Serve uses them without a lock. Only stop_ changes afterwards,
        // and it is atomic.
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        // The order matters: the flag first, so that the loop ends, then the join, and the socket
        // is closed only when the thread can no longer use it.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;
    const std::string &Address() const { return address_; }

    // An HTTP/1.1 reply with the status and the body.
    static std::string Http(int status, const std::string &body) {
        // The length is computed from the body, so a body with binary bytes, such as a frame from
        // EncodeReplyFrame, is announced correctly. Replies with a false length are written out by
        // the tests themselves.
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            // The short wait lets the loop look at stop_ about twenty times a second, which bounds
            // how long the destructor waits when no client comes.
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            // The largest possible value stands for a length not yet known, so the loop goes on
            // reading until the header has ended and need gets its real value.
            size_t need = std::string::npos;
            while (request.size() < need) {
                pollfd q = {c, POLLIN, 0};
                if (::poll(&q, 1, 5000) != 1) break;
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
                const size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos && need == std::string::npos) {
                    const size_t at = request.find("Content-Length: ");
                    // find gives npos when there is no such line, and npos is not below end, so
                    // the length is then 0. The same test ignores a match inside the body. The 16
                    // skips the text "Content-Length: " itself.
                    const size_t length =
                        at < end ? std::strtoul(request.c_str() + at + 16, nullptr, 10) : 0;
                    // The end of the header, its 4 bytes of line breaks and the body. Reading all
                    // of it before answering matters: closing a socket with unread data can reset
                    // the connection and cost the client the reply.
                    need = end + 4 + length;
                }
            }
            // send may take only a part of a long reply, such as the header line of more than a
            // million bytes, so the rest is sent in turn. MSG_NOSIGNAL turns a client that has
            // already hung up into an error here and not into a SIGPIPE that ends the test
            // program.
            for (size_t sent = 0; sent < reply_.size();) {
                const ssize_t n =
                    ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    std::string reply_;
    int fd_ = -1;
    std::string address_;
    std::atomic<bool> stop_{false};
    // Declared after the members the thread works with, and joined in the destructor's body before
    // any of them is destroyed.
    std::thread thread_;
};

// A port that was free a moment ago: nothing listens on it.
std::string ClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    // The address was read while the socket was still bound. Once it is closed a connect to the
    // port is refused at once.
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST_F(CliTest, ATokenTheServerEchoesIsNeverShown) {
    // The token plain, with an escaped solidus, and with characters as \u
    // escapes, in a refusal's message.
    const std::string token = "tok/en-7";
    const std::vector<std::string> echoed = {token, "tok\\/en-7", "\\u0074ok\\/en\\u002d7",
                                             "tok\\u002Fen-7"};
    std::string message = "token";
    for (const std::string &form : echoed) message += " " + form;
    ScriptedServer server(ScriptedServer::Http(
        200, "{\"result\":401,\"message\":\"" + message + " is not valid\",\"token_error\":1}"));
    for (const std::vector<std::string> &extra :
         std::vector<std::vector<std::string>>{{}, {"--json"}, {"-v"}, {"-v", "--json"}}) {
        SCOPED_TRACE(extra.empty() ? "text" : extra[0] + (extra.size() > 1 ? " --json" : ""));
        const Outcome run = Qdvip(With({"flux", "--vip", server.Address()}, extra),
                                  {{"QDVIP_TOKEN", token.c_str()}});
        EXPECT_EQ(run.status, 9) << run.err;
        const std::string shown = run.out + run.err;
        // The forms from TokenForms are the token as the client would write it, the added ones are
        // those the server sent. None may appear in either stream, with or without the trace and
        // JSON.
        std::vector<std::string> forms = TokenForms(token);
        forms.insert(forms.end(), echoed.begin(), echoed.end());
        for (const std::string &form : forms)
            EXPECT_EQ(shown.find(form), std::string::npos) << form << "\n" << shown;
        // The refusal line says where the token stood.
        EXPECT_NE(run.err.find("refused by the VIP server: result 401, token error 1: token "
                               "********"),
                  std::string::npos)
            << run.err;
        if (extra.size() > 0 && extra.back() == "--json") {
            const std::string text = Json(run)["message"];
            EXPECT_EQ(text.rfind("token ******** ", 0), 0u) << text;
        } else {
            EXPECT_NE(run.out.find("message      token ******** "), std::string::npos) << run.out;
        }
    }
}

TEST_F(CliTest, VipServerPrintsTheChargeWhateverTheQueryMeets) {
    const char kVipUrlPath[] = "/high_speed_channel/get_vip_url";
    // extra is appended to the command line, and http is empty where no complete reply to the
    // query was read, in which case http_status must be null.
    struct Case {
        const char *name;
        refserver::FaultRule fault;
        std::vector<std::string> extra;
        int status;
        std::optional<int> http;
    } cases[] = {
        {"closed without a reply", {kVipUrlPath, 0, true}, {}, 108, std::nullopt},
        {"refused reply", {kVipUrlPath, 503}, {}, 7, 503},
        {"the time-out during the query",
         {kVipUrlPath, 0, false, 5000},
         {"--timeout", "1.5"},
         107,
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->Faults().Clear();
        server_->Faults().Add(c.fault);
        // The fault applies to the path of the query alone, so the commit before it goes through
        // in each case. Its charge has to be shown although the run as a whole fails.
        const Outcome run = Qdvip(With(With({"vip-server", "--json"}, IsoTask()), c.extra));
        EXPECT_EQ(run.status, c.status) << run.err;
        const json doc = Json(run);
        EXPECT_EQ(doc["commit"]["result"], 0);
        // The balance is the same in each case and in the plain runs as well, because the first
        // run charged the task and a repeated commit of it is free.
        EXPECT_EQ(doc["commit"]["remain"], kTenGiB - kIsoBytes);
        EXPECT_EQ(doc["step"], "query VIP server");
        EXPECT_EQ(doc["code"], c.status);
        if (c.http) {
            EXPECT_EQ(doc["http_status"], *c.http);
        } else {
            EXPECT_TRUE(doc["http_status"].is_null()) << run.out;
        }
        EXPECT_EQ(doc["exit_status"], c.status);
        EXPECT_FALSE(doc.contains("vip_url"));

        // For a person: the commit on standard output, the failing step after it.
        const Outcome text = Qdvip(With(With({"vip-server"}, IsoTask()), c.extra));
        EXPECT_EQ(text.status, c.status);
        EXPECT_NE(text.out.find("commit accelerate:\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("  result       0  accepted"), std::string::npos) << text.out;
        EXPECT_EQ(Lines(text.err), 1u) << text.err;
        EXPECT_NE(text.err.find("qdvip vip-server: query VIP server failed with result code " +
                                std::to_string(c.status)),
                  std::string::npos)
            << text.err;
    }
    // Read before the next part, which commits another resource for the same account.
    EXPECT_EQ(Remain("demo-token"), kTenGiB - kIsoBytes);  // charged once

    // Cancelled during the query: the commit, then "cancelled", 130.
    server_->Faults().Clear();
    // The rule holds the query for 20 seconds and applies once. Its disappearance from the list is
    // the sign that the query has arrived, so the signal is sent at a known point and not after a
    // guessed pause.
    server_->Faults().Add({kVipUrlPath, 0, false, 20000, 1});
    const std::vector<std::string> task = {"--gcid", kFlakyGcid, "--size", "104857600"};
    // The ISO has been used above, so this part takes the other resource; with it the run again
    // makes both calls, and the commit's output has to be there before the line about the
    // cancelled query.
    Child child = Launch(With({"vip-server"}, task), {}, {});
    // The rule goes once the query has reached the server.
    for (int i = 0; i < 2000 && !server_->Faults().List().empty(); ++i) ::usleep(10 * 1000);
    ::kill(child.pid, SIGINT);
    const Outcome cancelled = Finish(child);
    EXPECT_EQ(cancelled.status, 130);
    EXPECT_NE(cancelled.out.find("commit accelerate:\n"), std::string::npos) << cancelled.out;
    EXPECT_EQ(cancelled.err, "qdvip vip-server: query VIP server cancelled\n");
}

TEST_F(CliTest, VipServerSendsNoQueryWhenTheCommitUsedUpTheTimeOut) {
    // The commit's reply comes 30 ms before the command's deadline, so the
    // commit succeeds with less than 50 ms left; on a loaded machine it may
    // be cut instead, and the run is made again. A query sent all the same
    // would take the 503 rule.
    const char kVipUrlPath[] = "/high_speed_channel/get_vip_url";
    // Counts the runs that reached the point under test. The loop ends with the first of them, and
    // the check after it fails if none of the eight did, so the test cannot pass without having
    // tested anything.
    int succeeded = 0;
    for (int attempt = 0; attempt < 8 && succeeded == 0; ++attempt) {
        SCOPED_TRACE(attempt);
        server_->Faults().Clear();
        server_->Faults().Add({"/high_speed_channel/submit_flux", 0, false, 980});
        // A trap with a count of 1: any query that arrives would use the rule up and remove it
        // from the list.
        server_->Faults().Add({kVipUrlPath, 503, false, 0, 1});
        const Outcome run = Qdvip(With({"vip-server", "--json", "--timeout", "1.010"}, IsoTask()));
        const json doc = Json(run);
        if (!doc.contains("commit")) {
            EXPECT_EQ(doc.value("step", ""), "commit accelerate") << run.out;
            continue;  // the commit itself was cut by the deadline
        }
        ++succeeded;
        EXPECT_EQ(run.status, 107) << run.err;
        EXPECT_EQ(doc["commit"]["result"], 0) << run.out;
        EXPECT_EQ(doc.value("step", ""), "query VIP server");
        // contains() comes first because the subscript of a constant JSON object must not be used
        // with a key that is missing. Null says here that there was no call and so no code.
        EXPECT_TRUE(doc.contains("code") && doc["code"].is_null()) << run.out;
        EXPECT_TRUE(doc.contains("http_status") && doc["http_status"].is_null()) << run.out;
        EXPECT_NE(run.err.find("query VIP server not sent: the commit left less than 50 ms"),
                  std::string::npos)
            << run.err;
        // The 503 rule is still there: no query reached the server.
        const auto rules = server_->Faults().List();
        // The rule still being in the list proves on the server's side what the message says,
        // without relying on the client's word.
        EXPECT_EQ(
            std::count_if(rules.begin(), rules.end(),
                          [&](const refserver::FaultRule &r) { return r.target == kVipUrlPath; }),
            1);
    }
    EXPECT_EQ(succeeded, 1) << "the commit never succeeded within its deadline";
}

TEST_F(CliTest, CollectReportsAreToldAsTheyWent) {
    const char kCollectPath[] = "/high_speed_channel/commit_collect_resource";
    SilentServer silent;
    // Announces two million bytes and sends none of them. The client has to refuse the reply by
    // its announced length and not read until the connection closes.
    ScriptedServer pastLimit("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n");
    // result 0 first, then a form feed (no JSON white space): the library
    // refuses the reply as a whole.
    ScriptedServer undecodable(
        ScriptedServer::Http(200, "{\"result\": 0,\f\"message\": \"x\", \"token_error\": 0}"));
    // No result, and members the collect reply does not name: it decodes.
    ScriptedServer noResult(ScriptedServer::Http(200, "{\"message\": \"ok\", \"extra\": [1]}"));
    const std::string closed = ClosedPort();
    // outcome is the exact value of collect_report_outcome and detail a part of the text that
    // explains it. status is that of the command itself: a report that fails does not change it,
    // so it stays 10 for exists and 0 for the listings.
    struct Case {
        const char *name;
        const char *command;
        std::vector<refserver::FaultRule> faults;
        std::vector<std::string> extra;
        const char *outcome;
        const char *detail;  // a part of collect_report_detail; null: none
        int status;
        EnvChanges env = {};
    } cases[] = {
        {"accepted", "channel", {}, {}, "accepted", nullptr, 0},
        {"accepted after the hub", "exists", {}, {}, "accepted", nullptr, 10},
        {"refused with 503", "channel", {{kCollectPath, 503}}, {}, "refused", "HTTP status 503", 0},
        {"refused with 503, hub",
         "cdn-peers",
         {{kCollectPath, 503}},
         {},
         "refused",
         "HTTP status 503",
         0},
        {"closed before the reply",
         "exists",
         {{kCollectPath, 0, true}},
         {},
         "failed",
         "no complete reply",
         10},
        {"VIP server's port closed",
         "cdn-peers",
         {},
         {"--vip", closed},
         "failed",
         "result code 101",
         0},
        {"cut by the time-out",
         "exists",
         {},
         {"--vip", silent.Address(), "--timeout", "1.5"},
         "failed",
         "cut by the time-out after it was sent",
         10},
        {"refused by its result",
         "cdn-peers",
         {},
         {},
         "refused",
         "result 401",
         0,
         {{"QDVIP_TOKEN", "no-such-token"}}},
        {"no VIP server",
         "cdn-peers",
         {},
         {},
         "not_made",
         "no VIP server given",
         0,
         {{"QDVIP_VIP", nullptr}}},
        {"no partner id",
         "exists",
         {},
         {},
         "not_made",
         "no partner id for the VIP server",
         10,
         {{"QDVIP_PARTNER_ID", nullptr}}},
        {"no partner id nor token",
         "cdn-peers",
         {},
         {},
         "not_made",
         "no partner id and access token for the VIP server",
         0,
         {{"QDVIP_PARTNER_ID", nullptr}, {"QDVIP_TOKEN", nullptr}}},
        {"a reply past the library's limit",
         "exists",
         {},
         {"--vip", pastLimit.Address()},
         "refused",
         "a reply it could not take (its length is past the library's limit)",
         10},
        {"result 0 in a reply the library does not decode",
         "exists",
         {},
         {"--vip", undecodable.Address()},
         "refused",
         "a reply it could not decode",
         10},
        {"a decodable reply without a result",
         "cdn-peers",
         {},
         {"--vip", noResult.Address()},
         "accepted",
         nullptr,
         0},
        {"a second attempt makes none",
         "channel",
         {{"/high_speed_channel/use_speedup_channel", 0, true, 0, 1}},
         {},
         "not_needed",
         nullptr,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->Faults().Clear();
        for (const refserver::FaultRule &f : c.faults) server_->Faults().Add(f);
        server_->State().ClearCollects();
        const EnvChanges &env = c.env;
        const std::vector<std::string> args =
            With({c.command, "--gcid", kUnknownGcid, "--size", "4096"}, c.extra);
        const Outcome run = Qdvip(With(args, {"--json"}), env);
        EXPECT_EQ(run.status, c.status) << run.err;
        const json doc = Json(run);
        EXPECT_EQ(doc["collect_report_outcome"], c.outcome) << run.out;
        // The older yes or no is true for accepted alone, so a report that was refused, failed or
        // not needed counts as none.
        EXPECT_EQ(doc["collect_report"], std::string(c.outcome) == "accepted");
        if (c.detail == nullptr) {
            EXPECT_TRUE(doc["collect_report_detail"].is_null()) << run.out;
        } else {
            EXPECT_NE(doc.value("collect_report_detail", "").find(c.detail), std::string::npos)
                << run.out;
        }
        // The server is the witness of what it accepted (when it is the
        // VIP server).
        const bool ownVip = std::find(c.extra.begin(), c.extra.end(), "--vip") == c.extra.end();
        EXPECT_EQ(server_->State().CollectsReceived(),
                  std::string(c.outcome) == "accepted" && ownVip ? 1u : 0u);
        server_->State().ClearCollects();
        // The rules are set up again for the second run, because a rule with a count was used up
        // by the first and the plain run would then meet no fault.
        server_->Faults().Clear();
        for (const refserver::FaultRule &f : c.faults) server_->Faults().Add(f);
        const Outcome text = Qdvip(args, env);
        EXPECT_EQ(text.out.find("reported the resource") != std::string::npos,
                  std::string(c.outcome) == "accepted")
            << text.out;
        if (c.detail != nullptr) {
            EXPECT_NE(text.out.find(c.detail), std::string::npos) << text.out;
        }
    }

    // Ctrl-C while the report waits for its answer: "cancelled" and 130,
    // after the hub's answer.
    for (const char *command : {"exists", "cdn-peers"}) {
        SCOPED_TRACE(command);
        SilentServer vip;
        Child child =
            Launch({command, "--json", "--vip", vip.Address(), "--gcid", kUnknownGcid}, {}, {});
        // A connection on this server means that the hub has already answered, as the report is
        // made only after that. The pause below leaves time for the request to be sent before the
        // signal comes.
        ASSERT_TRUE(vip.WaitForClient());
        ::usleep(100 * 1000);
        ::kill(child.pid, SIGINT);
        const Outcome run = Finish(child);
        EXPECT_EQ(run.status, 130);
        const json doc = Json(run);
        EXPECT_EQ(doc["collect_report_outcome"], "cancelled");
        EXPECT_EQ(doc["exit_status"], 130);
        EXPECT_EQ(run.err, std::string("qdvip ") + command + ": collect report cancelled\n");
    }
}

TEST_F(CliTest, ARefusedReplyIsNamedByWhatTheClientSaw) {
    // A hub reply past the library's limits: 4097 peers; a server URL of
    // 70,000 bytes.
    refserver::HubResourceAnswer many;
    // One peer more than 4096, repeated from a single entry since only the number matters. The
    // frame is otherwise well formed, so the count is the one thing the library can object to.
    many.code = 0;
    many.peers.assign(4097, {"PEERA00000000001", 0x0A00000B, 1, 2, 0, 0, 0, 0});
    refserver::HubResourceAnswer longUrl;
    longUrl.code = 0;
    longUrl.servers = {{"http://vip.example.net/" + std::string(70000, 'a'), "c=1"}};
    // cause is the text expected both in the JSON object and in the line on standard error, and
    // http the status expected in http_status. The replies are built beforehand because the server
    // sends them without a change.
    struct Case {
        const char *name;
        std::string reply;
        std::vector<std::string> args;  // the server's address follows
        const char *cause;
        int http;
    } cases[] = {
        {"4097 peers", ScriptedServer::Http(200, refserver::EncodeReplyFrame(1, 0, 0, {many})),
         With({"cdn-peers", "--json"}, IsoTask()), "a reply it could not decode", 200},
        {"a 70,000-byte URL",
         ScriptedServer::Http(200, refserver::EncodeReplyFrame(1, 0, 0, {longUrl})),
         With({"cdn-peers", "--json"}, IsoTask()), "a reply it could not decode", 200},
        {"not a flux reply",
         ScriptedServer::Http(200, "[1,2]"),
         {"flux", "--json"},
         "a reply it could not decode",
         200},
        {"a body past the library's limit",
         "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n",
         {"flux", "--json"},
         "a reply it could not take",
         200},
        {"a header line past the library's limit",
         "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(1100000, 'p') +
             "\r\nContent-Length: 2\r\n\r\n{}",
         {"flux", "--json"},
         "a reply it could not take",
         -1},
        {"503", ScriptedServer::Http(503, "busy"), {"flux", "--json"}, "HTTP status 503", 503},
        {"collect: 503",
         ScriptedServer::Http(503, "busy"),
         {"collect", "--json", "--gcid", kUnknownGcid},
         "HTTP status 503",
         503},
        {"collect: not JSON",
         ScriptedServer::Http(200, "recorded"),
         {"collect", "--json", "--gcid", kUnknownGcid},
         "a reply it could not decode",
         200},
        {"collect: result 0, then a form feed",
         ScriptedServer::Http(200, "{\"result\": 0,\f\"message\": \"x\", \"token_error\": 0}"),
         {"collect", "--json", "--gcid", kUnknownGcid},
         "a reply it could not decode",
         200},
        {"collect: a body past the library's limit",
         "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n",
         {"collect", "--json", "--gcid", kUnknownGcid},
         "a reply it could not take",
         200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.reply);
        // The CDN command takes its reply from the hub and the others from the VIP server, so the
        // scripted server has to be put in the place that the command asks.
        const std::string option = c.args[0] == "cdn-peers" ? "--hub" : "--vip";
        const Outcome run = Qdvip(With(c.args, {option, server.Address()}));
        // One code, 7, covers all these refusals, so the number alone cannot tell a wrong status
        // from a body that does not decode. The cause is what makes the difference visible.
        EXPECT_EQ(run.status, 7) << run.err;
        const json doc = Json(run);
        // -1: the library read no whole status (the header never ended).
        if (c.http < 0) {
            EXPECT_TRUE(doc["http_status"].is_null()) << run.out;
        } else {
            EXPECT_EQ(doc["http_status"], c.http);
        }
        EXPECT_NE(doc.value("cause", "").find(c.cause), std::string::npos) << run.out;
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
        // Only a status other than 200 is called one.
        EXPECT_EQ(run.err.find("HTTP status not 200") != std::string::npos,
                  c.http > 0 && c.http != 200)
            << run.err;
    }
}

TEST_F(CliTest, TokenFilesHoldTheTokenAloneOnTheirFirstLine) {
    // The text is written to the file byte by byte as given here. A literal is split in two where
    // a letter that is also a hex digit follows a \x escape, as the d of demo would otherwise
    // become part of the escape.
    struct Case {
        const char *name;
        std::string text;
        const char *says;  // null: taken
    } cases[] = {
        {"line break", "demo-token\n", nullptr},
        {"CR LF", "demo-token\r\n", nullptr},
        {"no line break", "demo-token", nullptr},
        {"blank lines after it", "demo-token\n\n", nullptr},
        {"a byte order mark",
         "\xEF\xBB\xBF"
         "demo-token\n",
         "byte order mark"},
        {"a trailing space", "demo-token \n", "space or tab after the token"},
        {"a trailing tab", "demo-token\t\r\n", "space or tab after the token"},
        {"an inner space", "demo token\n", "space or tab inside the token"},
        {"a leading space", " demo-token\n", "space or tab before the token"},
        {"a second line", "demo-token\nother-token\n", "holds more than one line"},
        {"empty", "\n", "is empty"},
        {"a lone carriage return", "demo-token\r", "carriage return"},
        {"a carriage return inside", "demo\rtoken\n", "carriage return"},
        {"an empty first line", "\ndemo-token\n", "has an empty first line"},
        {"a trailing no-break space", "demo-token\xC2\xA0\n",
         "white space character (U+00A0) after the token"},
        {"an ideographic space inside", "demo\xE3\x80\x80token\n",
         "white space character (U+3000) inside the token"},
        {"a leading em space",
         "\xE2\x80\x83"
         "demo-token",
         "white space character (U+2003) before the token"},
        // Invisible format characters: the token would read as another.
        {"a zero-width space inside", "demo\xE2\x80\x8Btoken\n",
         "invisible format character (U+200B) inside the token"},
        {"a word joiner after", "demo-token\xE2\x81\xA0\n",
         "invisible format character (U+2060) after the token"},
        {"a byte order mark inside", "demo\xEF\xBB\xBFtoken\n",
         "invisible format character (U+FEFF) inside the token"},
        {"a soft hyphen inside", "demo\xC2\xADtoken\n",
         "invisible format character (U+00AD) inside the token"},
        {"a right-to-left override before",
         "\xE2\x80\xAE"
         "demo-token\n",
         "invisible format character (U+202E) before the token"},
        {"an Arabic number sign before",
         "\xD8\x80"
         "demo-token\n",
         "invisible format character (U+0600) before the token"},
        {"a language tag after", "demo-token\xF3\xA0\x80\x81\n",
         "invisible format character (U+E0001) after the token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same name is used each time, so the file is replaced from case to case. The variable
        // is removed to make sure that a success comes from this file.
        const std::string file = File("token", c.text);
        const Outcome run = Qdvip({"flux", "--token-file", file}, {{"QDVIP_TOKEN", nullptr}});
        if (c.says == nullptr) {
            EXPECT_EQ(run.status, 0) << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find("token file " + file), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The message says what is wrong and where, with the code point if it cannot be seen, but
        // repeats no part of the token: each refused text contains demo.
        EXPECT_EQ(run.err.find("demo"), std::string::npos) << run.err;
    }

    // The same rule for the token's other sources.
    const std::string config = File("config", "token = demo token\n");
    // The rule is applied to the token and not to the kind of file it came from, so the variable
    // and the config file must give the same words, with their own name in front.
    const struct {
        const char *name;
        std::vector<std::string> args;
        EnvChanges env;
        const char *says;
    } sources[] = {
        {"QDVIP_TOKEN",
         {"flux"},
         {{"QDVIP_TOKEN", "demo-token "}},
         "(QDVIP_TOKEN) holds a space or tab after the token"},
        {"QDVIP_TOKEN, no-break space",
         {"flux"},
         {{"QDVIP_TOKEN", "demo-token\xC2\xA0"}},
         "(QDVIP_TOKEN) holds a white space character (U+00A0) after the token"},
        {"config file",
         {"flux", "--config", config},
         {{"QDVIP_TOKEN", nullptr}},
         "holds a space or tab inside the token"},
        {"QDVIP_TOKEN, zero-width non-joiner",
         {"flux"},
         {{"QDVIP_TOKEN", "demo\xE2\x80\x8Ctoken"}},
         "(QDVIP_TOKEN) holds an invisible format character (U+200C) inside the token"},
    };
    for (const auto &c : sources) {
        SCOPED_TRACE(c.name);
        const Outcome run = Qdvip(c.args, c.env);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("demo"), std::string::npos) << run.err;
    }
}

TEST_F(CliTest, TimeOutValuesFollowTheirStatedRule) {
    // The range in milliseconds is 1 to 2^32 - 1. 4294967.296 s is one millisecond too much,
    // 0.0001 has too many decimals, and 1e12 uses a notation that is not taken.
    for (const char *bad : {"0.0001", "1e12", "4294967.296", "0", "0.000", "5000000"}) {
        SCOPED_TRACE(bad);
        for (const char *option : {"--timeout", "--connect-timeout"}) {
            const Outcome run = Qdvip({"flux", option, bad});
            EXPECT_EQ(run.status, 64);
            EXPECT_NE(run.err.find(std::string(option) +
                                   " takes 0.001 to 4294967.295 seconds with at most three "
                                   "decimals"),
                      std::string::npos)
                << run.err;
        }
    }
    // Both ends of the range are taken.
    EXPECT_EQ(
        Qdvip({"flux", "--timeout", "4294967.295", "--connect-timeout", "4294967.295"}).status, 0);
    // The smallest value is accepted as an option. Whether the call can finish within a
    // millisecond is left open, so the check is only that the status is not the one for wrong
    // usage.
    EXPECT_NE(Qdvip({"flux", "--timeout", "0.001"}).status, 64);
}

TEST(CliOutput, InvisibleAndBidirectionalCharactersAreShownEscaped) {
    // The escape shows the code point and not the bytes: the bytes E2 80 AE are U+202E. The rows
    // marked as kept lie next to the ranges that are escaped and check that these do not reach too
    // far.
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"a\xE2\x80\xAE"
         "cba",
         "a\\u{202E}cba"},                                       // right-to-left override
        {"\xE2\x80\xAA\xE2\x80\xAC", "\\u{202A}\\u{202C}"},      // embedding, pop
        {"x\xE2\x81\xA6y\xE2\x81\xA9", "x\\u{2066}y\\u{2069}"},  // isolate, pop
        {"zero\xE2\x80\x8Bwidth", "zero\\u{200B}width"},
        {"\xE2\x80\x8F", "\\u{200F}"},  // right-to-left mark
        {"\xEF\xBB\xBF"
         "bom",
         "\\u{FEFF}bom"},
        {"arabic mark \xD8\x9C", "arabic mark \\u{061C}"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u{2028}para\\u{2029}"},  // separators
        {"soft\xC2\xADhyphen", "soft\\u{00AD}hyphen"},
        {"\xE2\x81\xA0\xE2\x81\xA4", "\\u{2060}\\u{2064}"},  // word joiner, invisible plus
        {"\xE2\x81\xAA\xE2\x81\xAF", "\\u{206A}\\u{206F}"},  // deprecated format characters
        {"kept: \xE2\x81\xA5 \xE2\x80\xAF", "kept: \xE2\x81\xA5 \xE2\x80\xAF"},
        {"kept: \xE2\x80\x90 \xE2\x81\xB0 caf\xC3\xA9",
         "kept: \xE2\x80\x90 \xE2\x81\xB0 caf\xC3\xA9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(qdcli::Printable(c.text), c.shown);
        // JSON output stays exact.
        EXPECT_EQ(json::parse(qdcli::JsonQuote(c.text)).get<std::string>(), c.text);
    }
}

TEST(CliOutput, TheHiddenTextIsMaskedInEveryForm) {
    const std::string token = "tok/en-\xC3\xA9";
    // The hidden text is a setting of the whole process and is given here as the address of a
    // local string. It has to be taken back before the test ends, or other tests in this program
    // would find their texts masked.
    qdcli::SetHiddenText(&token);
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"a tok/en-\xC3\xA9 b", "a ******** b"},
        {"tok\\/en-\\u00e9", "********"},
        {"\\u0074\\u006F\\u006b\\/en\\u002d\\u00E9!", "********!"},
        {"tok/en-\xC3\xA9tok/en-\xC3\xA9", "****************"},
        {"tok/en-e", "tok/en-e"},                      // not the token
        {"tok\\\\/en-\\u00e9", "tok\\\\/en-\\u00e9"},  // an escaped backslash is another text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qdcli::Scrubbed(c.text), c.shown);
        EXPECT_EQ(qdcli::Printable(c.text), c.shown);
    }
    qdcli::SetHiddenText(nullptr);
    // Without a hidden text the same input passes unchanged, which also shows that the setting is
    // really gone.
    EXPECT_EQ(qdcli::Scrubbed("tok/en-\xC3\xA9"), "tok/en-\xC3\xA9");
}

}  // namespace
