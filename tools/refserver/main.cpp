// qd-refserver: runs the reference VIP server and CDN hub on loopback until
// SIGINT or SIGTERM (or the end of standard input, when asked), printing the
// bound ports on standard output for scripts.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

#include "HttpCheck.h"
#include "RefServer.h"
#include "Services.h"

namespace {

const char kUsage[] =
    "usage: qd-refserver [options]\n"
    "\n"
    "Runs the VIP server and the CDN hub of the high speed channel service on\n"
    "loopback, for development and tests. Prints one line\n"
    "  vip_port=N hub_port=N\n"
    "on standard output once both listen, logs one line per request on\n"
    "standard error, and runs until SIGINT or SIGTERM.\n"
    "\n"
    "options:\n"
    "  --state FILE         data set (accounts, resources) from a JSON file;\n"
    "                       without it the built-in default data set is used\n"
    "  --print-default-state  print the built-in data set as JSON and exit\n"
    "  --listen ADDR        address to listen on (default 127.0.0.1)\n"
    "  --vip-port N         VIP server port (default 0: any free port)\n"
    "  --hub-port N         CDN hub port (default 0: any free port)\n"
    "  --max-skew SECONDS   accepted distance of a request's timestamp from\n"
    "                       the server's clock (default 300)\n"
    "  --first-request-timeout SECONDS  how long a new connection may take to\n"
    "                       send its whole first request (default 10; 0.001\n"
    "                       to 3600, at most three decimals)\n"
    "  --fault SPEC         inject a fault, repeatable up to 64 times; SPEC is\n"
    "                       TARGET:ACTION[,ACTION...] with TARGET a service path,\n"
    "                       \"hub\" or \"*\", and ACTION status=N, close, delay=MS\n"
    "                       or count=N (requests affected; default: all)\n"
    "  --show-collect-cookies  GET /_control/collects shows cookie values in\n"
    "                       clear (default: masked)\n"
    "  --exit-on-eof        also stop when standard input reaches its end\n"
    "  --quiet              no request log\n"
    "  --help               this text\n";

// Decimal digits only (at most 18), no sign or space, at most max.
bool ParseNumber(const std::string &text, long long max, long long &out) {
    // Eighteen digits stay below the long long maximum of about 9.2e18, so stoll cannot throw
    // here.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // out is written even when the value exceeds max, so callers must use it only after a true
    // result.
    out = std::stoll(text);
    return out <= max;
}

// "10", "0.5": 1 ms to an hour, at most three decimals.
bool ParseSeconds(const std::string &text, long long &ms) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    long long seconds = 0, part = 0;
    if (!ParseNumber(whole, 3600, seconds)) return false;
    if (dot != std::string::npos && (fraction.empty() || fraction.size() > 3)) return false;
    fraction.resize(3, '0');
    if (!ParseNumber(fraction, 999, part)) return false;
    ms = seconds * 1000 + part;
    return ms >= 1 && ms <= 3600 * 1000;
}

// port changes only on success, because the number is parsed into a local first. "65535" passes,
// "65536" does not, and 0 is allowed.
bool ParsePort(const std::string &text, int &port) {
    long long v = 0;
    if (!ParseNumber(text, 65535, v)) return false;
    port = static_cast<int>(v);
    return true;
}

// Each connection holds a descriptor; the usual soft limit of 1024 would
// cap both servers together below what they serve.
void RaiseDescriptorLimit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without privileges. If either call
    // fails, the server runs on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Returns the exit status, so main can report and leave in one statement.
int Fail(const std::string &message) {
    std::cerr << "qd-refserver: " << message << "\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    refserver::RefServerConfig config;
    bool exitOnEof = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The next argument; an option there means the value was left out
        // (--state --quiet is no file named "--quiet").
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                Fail(std::string(name) + " needs a value");
                std::exit(2);
            }
            const std::string next = argv[i + 1];
            if (next.size() > 2 && next.compare(0, 2, "--") == 0) {
                Fail(std::string(name) + " needs a value, not the option " +
                     refserver::Printable(next));
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--print-default-state") {
            std::cout << refserver::DataSetToJson(refserver::DefaultDataSet()).dump(2) << "\n";
            return 0;
        } else if (arg == "--state") {
            std::string error;
            auto data = refserver::LoadDataSet(value("--state"), &error);
            if (!data) return Fail("--state " + error);
            if (auto problem = refserver::ReplyLimitProblem(*data))
                return Fail("--state " + refserver::Printable(argv[i], 200) + ": " + *problem);
            config.data = *data;
        } else if (arg == "--listen") {
            config.listenAddress = value("--listen");
        } else if (arg == "--vip-port" || arg == "--hub-port") {
            const std::string text = value(arg.c_str());
            if (!ParsePort(text, arg == "--vip-port" ? config.vipPort : config.hubPort)) {
                return Fail(arg + " \"" + refserver::Printable(text) +
                            "\" is not a port (0 to 65535)");
            }
        } else if (arg == "--max-skew") {
            const std::string text = value("--max-skew");
            long long skew = 0;
            if (!ParseNumber(text, std::numeric_limits<long long>::max(), skew)) {
                return Fail("--max-skew \"" + refserver::Printable(text) +
                            "\" is not a number of seconds");
            }
            config.maxClockSkewSeconds = skew;
        } else if (arg == "--first-request-timeout") {
            const std::string text = value("--first-request-timeout");
            long long ms = 0;
            if (!ParseSeconds(text, ms)) {
                return Fail("--first-request-timeout \"" + refserver::Printable(text) +
                            "\" is not 0.001 to 3600 seconds with at most three decimals");
            }
            config.firstRequestTime = std::chrono::milliseconds(ms);
        } else if (arg == "--fault") {
            std::string error;
            auto rule = refserver::ParseFaultSpec(value("--fault"), &error);
            if (!rule) return Fail(error);
            if (config.faults.size() == refserver::kMaxFaultRules) {
                return Fail("more than " + std::to_string(refserver::kMaxFaultRules) +
                            " --fault rules");
            }
            config.faults.push_back(*rule);
        } else if (arg == "--show-collect-cookies") {
            config.showCollectCookies = true;
        } else if (arg == "--exit-on-eof") {
            exitOnEof = true;
        } else if (arg == "--quiet") {
            config.log = nullptr;
        } else {
            return Fail("unknown option " + refserver::Printable(arg) + " (see --help)");
        }
    }

    // The signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    RaiseDescriptorLimit();
    refserver::RefServer server(config);
    std::string error;
    if (!server.Start(&error)) return Fail(error);
    std::cout << "vip_port=" << server.VipPort() << " hub_port=" << server.HubPort() << std::endl;

    if (exitOnEof) {
        std::thread([] {
            char buffer[256];
            while (::read(0, buffer, sizeof buffer) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
    return 0;
}
