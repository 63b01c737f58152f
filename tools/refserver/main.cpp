// qd-refserver: runs the reference VIP server and CDN hub on loopback until
// SIGINT or SIGTERM (or the end of standard input, when asked), printing the
// bound ports on standard output for scripts.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "RefServer.h"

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
    "  --fault SPEC         inject a fault, repeatable; SPEC is\n"
    "                       TARGET:ACTION[,ACTION...] with TARGET a service path,\n"
    "                       \"hub\" or \"*\", and ACTION status=N, close, delay=MS\n"
    "                       or count=N (requests affected; default: all)\n"
    "  --exit-on-eof        also stop when standard input reaches its end\n"
    "  --quiet              no request log\n"
    "  --help               this text\n";

bool ParsePort(const char *text, int &port) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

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
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                Fail(std::string(name) + " needs a value");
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
            const char *path = value("--state");
            std::ifstream in(path);
            if (!in) return Fail(std::string("cannot read ") + path);
            const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
            if (doc.is_discarded()) return Fail(std::string(path) + " is not valid JSON");
            std::string error;
            auto data = refserver::DataSetFromJson(doc, &error);
            if (!data) return Fail(std::string(path) + ": " + error);
            config.data = *data;
        } else if (arg == "--listen") {
            config.listenAddress = value("--listen");
        } else if (arg == "--vip-port") {
            if (!ParsePort(value("--vip-port"), config.vipPort)) return Fail("bad --vip-port");
        } else if (arg == "--hub-port") {
            if (!ParsePort(value("--hub-port"), config.hubPort)) return Fail("bad --hub-port");
        } else if (arg == "--max-skew") {
            char *end = nullptr;
            const char *text = value("--max-skew");
            config.maxClockSkewSeconds = std::strtoll(text, &end, 10);
            if (!*text || *end || config.maxClockSkewSeconds < 0) return Fail("bad --max-skew");
        } else if (arg == "--fault") {
            std::string error;
            auto rule = refserver::ParseFaultSpec(value("--fault"), &error);
            if (!rule) return Fail(error);
            config.faults.push_back(*rule);
        } else if (arg == "--exit-on-eof") {
            exitOnEof = true;
        } else if (arg == "--quiet") {
            config.log = nullptr;
        } else {
            return Fail("unknown option " + arg + " (see --help)");
        }
    }

    // The signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
