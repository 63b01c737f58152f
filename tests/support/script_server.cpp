// The scripted test server: accept loop, one handler thread per
// connection, and request framing by Content-Length.
#include "support/script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace qdtest {

namespace {

// ReadRequest tests this limit only while a request is still incomplete, so its buffer can pass 4
// MiB by at most one 4096-byte read before the connection is given up.
constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;

std::string Lower(std::string s) {
    // tolower is undefined for negative values, so each char goes through unsigned char first.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void SendAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that would end the test process; the remaining
        // bytes are then dropped silently.
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return;
        p += k;
        n -= static_cast<size_t>(k);
    }
}

const char *Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

// Compares names without regard to case, colon included, so that a name can't match a longer one
// it merely begins. The first match wins: with the line "content-length: 3", asking for
// Content-Length skips the leading space and gives "3". A value made only of spaces comes back
// empty, like an absent header.
std::string ServerRequest::Header(const std::string &name) const {
    const std::string want = Lower(name) + ":";
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        if (Lower(line.substr(0, want.size())) == want) {
            std::string value = line.substr(want.size());
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        pos = end + 2;
    }
    return "";
}

ServerStep ServerStep::Answer(std::string bytes) {
    ServerStep s;
    s.bytes = std::move(bytes);
    return s;
}

ServerStep ServerStep::AnswerAndClose(std::string bytes) {
    ServerStep s = Answer(std::move(bytes));
    s.close = true;
    return s;
}

ServerStep ServerStep::CloseAtOnce() {
    ServerStep s;
    s.kind = kCloseAtOnce;
    s.readRequest = false;
    return s;
}

// Stays a kAnswer step with empty bytes, so Serve reads the request, writes nothing and goes
// straight to the close.
ServerStep ServerStep::CloseAfterRequest(bool reset) {
    ServerStep s;
    s.close = true;
    s.reset = reset;
    return s;
}

ServerStep ServerStep::Stall(int ms) {
    ServerStep s;
    s.kind = kStall;
    s.delayMs = ms;
    return s;
}

std::string HttpReply(int status, const std::string &body, const char *connection) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (connection != nullptr) out += std::string("Connection: ") + connection + "\r\n";
    out += "\r\n";
    return out + body;
}

// The lifetime counts from construction. When a setup call that is checked fails, port_ stays 0
// and no accept thread runs. The thread starts last, once the socket listens and port_ is set.
ScriptServer::ScriptServer(std::vector<ConnectionScript> scripts, int lifetimeMs)
    : scripts_(std::move(scripts)),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetimeMs)) {
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

ScriptServer::~ScriptServer() { Stop(); }

void ScriptServer::Stop() {
    if (stopping_.exchange(true)) return;
    // stopping_ is already true here, so a woken thread sees it. Nobody reads the byte, which
    // keeps the pipe readable and wakes every thread that polls it, now or later.
    if (stopPipe_[1] >= 0) {
        char c = 1;
        (void)!write(stopPipe_[1], &c, 1);
    }
    // The accept thread is joined first because it alone appends to handlers_; afterwards the
    // vector can be walked without a lock. Descriptors are closed last, since running threads
    // still poll them.
    if (acceptThread_.joinable()) acceptThread_.join();
    for (std::thread &t : handlers_)
        if (t.joinable()) t.join();
    if (listenFd_ >= 0) close(listenFd_);
    for (int &fd : stopPipe_)
        if (fd >= 0) close(fd);
    listenFd_ = -1;
}

int ScriptServer::accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

int ScriptServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(requests_.size());
}

std::vector<ServerRequest> ScriptServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// Serve raises finished_ as its last act, so true means that n connections have recorded their
// requests and closed their sockets. The count runs from construction, not from this call.
bool ScriptServer::WaitForFinished(int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished_ >= n; });
}

// Waits for fd to become readable, at most timeoutMs and never past the
// server's deadline; false on stop or time-out.
bool ScriptServer::WaitReadable(int fd, int timeoutMs) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline_ - std::chrono::steady_clock::now())
                    .count();
    // Callers pass 1 << 30 (about 12 days) to wait until the deadline: with 200 ms of lifetime
    // left, wait is 200. The lower bound 0 matters because poll takes a negative time-out as no
    // limit.
    int wait = static_cast<int>(std::max<long long>(0, std::min<long long>(left, timeoutMs)));
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int rc = poll(fds, fd >= 0 ? 2 : 1, wait);
    if (rc <= 0 || stopping_) return false;
    if (fds[1].revents != 0) return false;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Sleeps by polling the stop pipe alone, so Stop cuts it short. False means that the server is
// stopping or its deadline has come; a pause of zero or less looks only at stopping_.
bool ScriptServer::Pause(int ms) {
    if (ms <= 0) return !stopping_;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pollfd fd = {stopPipe_[0], POLLIN, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::min(until, deadline_) - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return !stopping_ && std::chrono::steady_clock::now() < deadline_;
        if (poll(&fd, 1, static_cast<int>(left)) != 0) return false;
    }
}

void ScriptServer::AcceptLoop() {
    for (;;) {
        if (!WaitReadable(listenFd_, 1 << 30)) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        // Without TCP_NODELAY the kernel could hold back small writes and merge the pieces a step
        // wants sent apart.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        int index;
        {
            std::lock_guard<std::mutex> lock(mu_);
            index = accepted_++;
        }
        handlers_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
}

// Takes one request off the front of pending, reading more only when it is incomplete. For "POST
// /a HTTP/1.1" with "content-length: 3" and body "abc", headEnd is 35, the body starts at 39 and
// 42 bytes are erased; a second request sent in the same write stays in pending for the next call.
bool ScriptServer::ReadRequest(int fd, std::string &pending, ServerRequest &out) {
    for (;;) {
        size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            out.head = pending.substr(0, headEnd + 2);
            size_t bodyLength = 0;
            std::string length = out.Header("Content-Length");
            if (!length.empty()) bodyLength = std::strtoul(length.c_str(), nullptr, 10);
            if (pending.size() >= headEnd + 4 + bodyLength) {
                out.body = pending.substr(headEnd + 4, bodyLength);
                pending.erase(0, headEnd + 4 + bodyLength);
                size_t sp1 = out.head.find(' ');
                size_t sp2 = out.head.find(' ', sp1 + 1);
                out.method = out.head.substr(0, sp1);
                if (sp1 != std::string::npos && sp2 != std::string::npos)
                    out.path = out.head.substr(sp1 + 1, sp2 - sp1 - 1);
                return true;
            }
        }
        if (pending.size() > kMaxRequestBytes) return false;
        if (!WaitReadable(fd, 1 << 30)) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

void ScriptServer::Serve(int fd, int index) {
    static const ConnectionScript kBeyondScript = {ServerStep::CloseAtOnce()};
    const ConnectionScript &script =
        index < static_cast<int>(scripts_.size()) ? scripts_[index] : kBeyondScript;
    // Lives as long as the connection, because a read may bring in bytes of the request that a
    // later step waits for.
    std::string pending;
    bool open = true;
    for (const ServerStep &step : script) {
        if (step.kind == ServerStep::kCloseAtOnce) {
            // FIN at once, then read and drop what the peer still sends
            // until it closes, so that its data never draws a reset.
            shutdown(fd, SHUT_WR);
            char sink[4096];
            while (WaitReadable(fd, 1 << 30) && recv(fd, sink, sizeof(sink), 0) > 0) {
            }
            open = false;
            break;
        }
        if (step.readRequest) {
            ServerRequest request;
            request.connection = index;
            if (!ReadRequest(fd, pending, request)) {
                open = false;
                break;
            }
            // Recorded before any answer goes out, so a client that has its reply finds the
            // request in requests(). The lock ends with this block and isn't held through the
            // pauses below.
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(std::move(request));
        }
        if (step.kind == ServerStep::kStall) {
            // The result doesn't matter: whether the stall ran out or was cut short, the
            // connection ends here.
            Pause(step.delayMs);
            open = false;
            break;
        }
        if (!Pause(step.delayMs)) {
            open = false;
            break;
        }
        // "first-reply" (11 bytes) with piece 3 goes out as 3, 3, 3 and 2 bytes. With empty bytes
        // piece is 0 too, but then the loop body never runs.
        size_t piece = step.piece == 0 ? step.bytes.size() : step.piece;
        for (size_t pos = 0; pos < step.bytes.size(); pos += piece) {
            if (pos > 0 && !Pause(step.pieceDelayMs)) break;
            SendAll(fd, step.bytes.data() + pos, std::min(piece, step.bytes.size() - pos));
        }
        if (step.close) {
            if (step.reset) {
                // Linger on with a time of 0 makes the close below send a reset instead of a FIN,
                // so it must be set before that close.
                linger lg = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            }
            open = false;
            break;
        }
    }
    // After the script: a request nobody scripted is recorded (so tests see
    // it) and answered by closing.
    if (open) {
        // Only one such request is taken. Until it arrives, the peer closes or the server ends,
        // this handler keeps waiting and the connection doesn't count as finished.
        ServerRequest extra;
        extra.connection = index;
        if (ReadRequest(fd, pending, extra)) {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(std::move(extra));
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    cv_.notify_all();
}

}  // namespace qdtest
