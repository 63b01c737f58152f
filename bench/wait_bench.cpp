// What a blocking call costs while it waits: how late a cancel from another
// thread ends a call that waits for a server that never answers, and how
// often the waiting call wakes (the socket layer's calls while it waits,
// counted through the socket seam; run under `strace -f -c` for the system
// calls themselves, see docs/benchmarks.md). Uses the public calls only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/qd_net.h"
#include "qdvip.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts connections and reads requests, never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        listen(fd_, 64);
        socklen_t size = sizeof(sin);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &size);
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                clients_.push_back(c);
            }
        });
    }
    ~SilentServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int c : clients_) close(c);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<int> clients_;
};

void SetUp(const SilentServer &server) {
    static const unsigned char peer[16] = {'P', 'E', 'E', 'R', '0', '1', '2', '3',
                                           '4', '5', '6', '7', '8', '9', 'A', 'B'};
    QDQVR_SetCorvaneVersion("7.12.3.456");
    QDQVR_SetPeerId(peer);
    QDQVR_SetPartnerId("partner-1");
    QDQVR_SetUserAccessToken("token-xyz");
    QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", server.port()};
    int32_t connected = 0;
    QDQVR_ConnectVipHub(nullptr, &vip, &connected);
}

int32_t Flux() {
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    const int32_t rc = QDQVR_QueryVipHighSpeedFluxImpl(&result, nullptr);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    return rc;
}

// From the cancel to the cancelled call's return, with the call waiting in
// its receive (the server got the request and says nothing).
void BM_CancelLatencyBlocking(benchmark::State &state) {
    SilentServer server;
    SetUp(server);
    std::vector<double> lateUs;
    for (auto _ : state) {
        std::atomic<int64_t> cancelledAt{0};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + lateUs.size() % 7));
            cancelledAt = Clock::now().time_since_epoch().count();
            QDQVR_CancelCall();
        });
        const int32_t rc = Flux();
        const int64_t end = Clock::now().time_since_epoch().count();
        canceller.join();
        if (rc != QDQVR_E_CANCELLED) state.SkipWithError("the call was not cancelled");
        const double us = static_cast<double>(end - cancelledAt) / 1000.0;
        lateUs.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    std::sort(lateUs.begin(), lateUs.end());
    state.counters["median_us"] = lateUs[lateUs.size() / 2];
    state.counters["max_us"] = lateUs.back();
    QDQVR_DisconnectVipHub(1);
}
BENCHMARK(BM_CancelLatencyBlocking)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

std::atomic<int> g_socketCalls{0};
int32_t CountedRecv(int fd, void *data, int32_t length) {
    ++g_socketCalls;
    return qd_net_system_ops()->pfnRecv(fd, data, length);
}

// One call that waits 2 s for a silent server (the call's deadline ends
// it): the socket layer's receive and wait calls made meanwhile.
void BM_SilentWait2s(benchmark::State &state) {
    SilentServer server;
    SetUp(server);
    qd_net_ops ops = *qd_net_system_ops();
    ops.pfnRecv = CountedRecv;
    qd_net_set_ops(&ops);
    QDQVR_SetCallTimeout(2000);
    for (auto _ : state) {
        g_socketCalls = 0;
        const int32_t rc = Flux();
        if (rc != QDQVR_E_RECEIVE) state.SkipWithError("the deadline did not end the call");
    }
    state.counters["recv_calls"] = g_socketCalls.load();
    QDQVR_SetCallTimeout(0);
    qd_net_set_ops(nullptr);
    QDQVR_DisconnectVipHub(1);
}
BENCHMARK(BM_SilentWait2s)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
