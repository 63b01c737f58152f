// Calls from several threads at once, against the reference server:
//  - BM_FluxBesideSlowHub: the latency of a kept-alive query flux call on
//    one thread, alone and while another thread's CDN hub call waits on a
//    second server whose hub delays every reply by 5 s (the reference
//    server's delay fault). The two figures should be equal: a call on one
//    record never waits for a call on the other.
//  - BM_ObjectsOnThreads: 200 query flux call objects, 25 after one another
//    on each of 8 threads, each driven to its end with poll: the wall time
//    of the whole run and the connects made (the trace's CONNECT events).
//    With the connection pool that is about one connect per thread, where
//    each object once connected anew.
// Each runs one iteration per repetition: the figures are its counters.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_fixtures.h"
#include "bench_server.h"
#include "qdqvr.h"

namespace {

void SetClientIdentity() {
    QDQVR_SetCorvaneVersion(bench::kVersion);
    QDQVR_SetPeerId(bench::kPeerId);
    QDQVR_SetPartnerId(bench::kPartnerId);
    QDQVR_SetUserAccessToken(bench::kToken);
}

double NowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

bool FluxCall() {
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    int32_t status = 0;
    const bool ok = QDQVR_QueryVipHighSpeedFlux(&result, &status) == 0 && result != nullptr &&
                    result->lResult == 0;
    if (result != nullptr) QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    return ok;
}

// Median latency of n flux calls, in µs; negative when one failed.
double MedianFluxUs(int n) {
    std::vector<double> us(static_cast<size_t>(n));
    for (double &v : us) {
        const double start = NowUs();
        if (!FluxCall()) return -1;
        v = NowUs() - start;
    }
    std::nth_element(us.begin(), us.begin() + n / 2, us.end());
    return us[static_cast<size_t>(n / 2)];
}

// A second reference server whose hub answers every request 5 s late.
refserver::RefServer &SlowHubServer() {
    static std::unique_ptr<refserver::RefServer> server;
    if (!server) {
        refserver::RefServerConfig config;
        config.log = nullptr;
        refserver::FaultRule slow;
        slow.target = "hub";
        slow.delayMs = 5000;
        config.faults.push_back(slow);
        server = std::make_unique<refserver::RefServer>(config);
        std::string error;
        if (!server->Start(&error)) {
            std::fprintf(stderr, "slow reference server: %s\n", error.c_str());
            std::exit(1);
        }
    }
    return *server;
}

constexpr int kLatencyCalls = 2000;

void BM_FluxBesideSlowHub(benchmark::State &state) {
    bench::SetIdentity(false);
    SetClientIdentity();
    QDQVR_SERVER_ADDRESS hub = {"127.0.0.1", static_cast<uint16_t>(SlowHubServer().HubPort())};
    QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", static_cast<uint16_t>(bench::Server().VipPort())};
    int32_t connected = 0;
    QDQVR_ConnectVipHub(&hub, &vip, &connected);
    void *task = nullptr;
    QDQVR_CreateQueryingTask(0, bench::kUrl, bench::kFileName, bench::kCid, 1, bench::kGcid, 1,
                             3221225472ull, bench::kReferUrl, bench::kCookies, &task);
    QDQVR_ACCELERATE_PAY_STATUS *pay = nullptr;
    int32_t http = 0;
    if (QDQVR_CommitAccelerate(task, &pay, &http) == 0) QDQVR_DestroyAcceleratePayStatus(pay);
    for (auto _ : state) {
        FluxCall();  // the connection made and warm
        const double alone = MedianFluxUs(kLatencyCalls);
        std::atomic<bool> stop{false};
        std::atomic<int> slowEnded{0};
        std::thread slow([&] {
            while (!stop.load()) {
                QDQVR_CDN_PEER_RESOURCE_INFO *peers = nullptr;
                int32_t status = 0;
                QDQVR_QueryAccelerateCdnPeer(task, &peers, &status);
                if (peers != nullptr) QDQVR_DestoryCdnPeerResourceInfo(peers);
                ++slowEnded;
            }
        });
        // The hub call has sent its request and waits for the reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int endedBefore = slowEnded.load();
        const double beside = MedianFluxUs(kLatencyCalls);
        const bool waitedThroughout = slowEnded.load() == endedBefore;
        stop = true;
        QDQVR_CancelCall();  // the hub call in progress returns 109 at once
        slow.join();
        if (alone < 0 || beside < 0) {
            state.SkipWithError("a flux call failed");
            break;
        }
        if (!waitedThroughout) {
            state.SkipWithError("the hub call did not wait the whole time");
            break;
        }
        state.counters["alone_us"] = alone;
        state.counters["beside_slow_us"] = beside;
    }
    QDQVR_DestoryQueryingTask(task);
    QDQVR_DisconnectVipHub(connected);
}

// ---- Call objects on threads ----

std::atomic<int> g_connects{0};

void CountConnects(void *, const QDQVR_TRACE_EVENT *event) {
    if (event->lKind == QDQVR_TRACE_CONNECT) ++g_connects;
}

// Drives one query flux object to its end with poll: its code.
int RunFluxObject() {
    void *call = nullptr;
    if (QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call) != 0) return -2;
    int events = 0;
    int rc;
    while ((rc = QDQVR_DriveCall(call, events)) == QDQVR_CALL_PENDING) {
        QDQVR_CALL_WAIT wait{};
        rc = QDQVR_GetCallWait(call, &wait);
        if (rc != QDQVR_CALL_PENDING) break;
        pollfd p{wait.lFd, 0, 0};
        if ((wait.lEvents & QDQVR_WAIT_READ) != 0) p.events |= POLLIN;
        if ((wait.lEvents & QDQVR_WAIT_WRITE) != 0) p.events |= POLLOUT;
        const int n = poll(wait.lFd >= 0 ? &p : nullptr, wait.lFd >= 0 ? 1 : 0,
                           static_cast<int>(wait.ulTimeoutMs));
        events = 0;
        if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) events |= QDQVR_WAIT_READ;
        if (n > 0 && (p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) events |= QDQVR_WAIT_WRITE;
    }
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    QDQVR_TakeCallResult(call, &result, nullptr);
    if (result != nullptr) {
        if (result->lResult != 0) rc = -3;
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    }
    QDQVR_DestroyCall(call);
    return rc;
}

constexpr int kThreads = 8, kPerThread = 25;

void BM_ObjectsOnThreads(benchmark::State &state) {
    bench::SetIdentity(false);
    SetClientIdentity();
    QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", static_cast<uint16_t>(bench::Server().VipPort())};
    int32_t connected = 0;
    QDQVR_ConnectVipHub(&vip, &vip, &connected);
    for (auto _ : state) {
        QDQVR_EmptyConnectionPool();  // every repetition starts without connections
        g_connects = 0;
        QDQVR_SetTraceHandler(CountConnects, nullptr);
        std::atomic<int> failed{0};
        const double start = NowUs();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kPerThread; ++i)
                    if (RunFluxObject() != 0) ++failed;
            });
        for (std::thread &t : threads) t.join();
        const double wallMs = (NowUs() - start) / 1e3;
        QDQVR_SetTraceHandler(nullptr, nullptr);
        if (failed.load() != 0) {
            state.SkipWithError("a call object failed");
            break;
        }
        state.counters["wall_ms"] = wallMs;
        state.counters["connects"] = g_connects.load();
        state.counters["connects_per_thread"] = g_connects.load() / double(kThreads);
        state.counters["objects"] = kThreads * kPerThread;
    }
    QDQVR_EmptyConnectionPool();
    QDQVR_DisconnectVipHub(connected);
}

}  // namespace

BENCHMARK(BM_FluxBesideSlowHub)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectsOnThreads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
