// The reference server: the VIP server and the CDN hub, each on its own
// loopback port, over one state store and one fault table. Start binds both
// ports (exclusively: a port already held is an error) and serves on
// background threads until Stop. The VIP port also
// carries the control endpoints (faults, collect reports) for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Faults.h"
#include "HttpServer.h"
#include "StateStore.h"
#include "WireText.h"

namespace refserver {

// Writes a line to stderr, whole, under a process-wide lock.
void LogToStderr(const std::string &line);

struct RefServerConfig {
    std::string listenAddress = "127.0.0.1";
    int vipPort = 0;  // 0: any free port
    int hubPort = 0;
    int64_t maxClockSkewSeconds = 300;
    DataSet data = DefaultDataSet();
    std::vector<FaultRule> faults;  // at most kMaxFaultRules
    // GET /_control/collects shows collect cookies in clear; by default
    // their values are masked.
    bool showCollectCookies = false;
    // How long a new connection may take to send its whole first request.
    std::chrono::milliseconds firstRequestTime = HttpServer::kFirstRequestTime;
    // One line per request; null for silence.
    std::function<void(const std::string &)> log = LogToStderr;
    // Seconds since the epoch; the default reads the system clock.
    std::function<int64_t()> clock;
};

class RefServer {
public:
    explicit RefServer(RefServerConfig config);
    ~RefServer();
    RefServer(const RefServer &) = delete;
    RefServer &operator=(const RefServer &) = delete;

    bool Start(std::string *error);
    void Stop();

    int VipPort() const { return vipPort_; }
    int HubPort() const { return hubPort_; }
    StateStore &State() { return state_; }
    FaultTable &Faults() { return faults_; }

private:
    void SetUpVip();
    void SetUpHub();
    void SetUpLogging(HttpServer &server, const char *name);
    // Applies a matching fault; true when the request is answered (or
    // dropped) by it.
    bool ApplyFault(const std::string &target, httplib::Response &res, bool keepAlive);
    void SleepMs(int ms);
    int64_t Now() const;

    RefServerConfig config_;
    StateStore state_;
    FaultTable faults_;
    const TokenTagger tokenTagger_;  // its key is drawn here, once per server
    std::unique_ptr<HttpServer> vip_;
    std::unique_ptr<HttpServer> hub_;
    std::thread vipThread_;
    std::thread hubThread_;
    int vipPort_ = -1;
    int hubPort_ = -1;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
};

}  // namespace refserver
