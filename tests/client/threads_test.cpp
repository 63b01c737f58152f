// The query client from several threads at once: blocking calls and call
// objects side by side, on the same and on different servers, with the
// setters and the cancels racing them; the per-call error number; a
// second blocking call on a record in use; and the drive contract an
// event loop relies on (edge-triggered readiness, a done object's socket,
// the pause that listens, an epoll set shared by threads, a cancel from
// another thread under the owner's poll). Run under ThreadSanitizer by
// scripts/test.sh.
#if defined(QD_HAVE_NLOHMANN) && defined(QD_HAVE_OPENSSL)

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "Package/HttpPackageParser/HttpPackageParser.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"
#include "qdqvr_epoll.h"

namespace clienttest {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string FluxReply(int64_t remain, const std::string &pad = "") {
    json body = {{"result", 0},
                 {"token_error", 0},
                 {"message", "ok"},
                 {"capacity", 1000},
                 {"remain", remain}};
    if (!pad.empty()) body["pad"] = pad;
    return JsonReply(body);
}

ServerStep HubAnswer() {
    return ServerStep::AnswerAndClose(
        ShubReply(CdnReplyBody(0, {{{"peer-a", 0x0A000001ull, 80, 81, 1, 2, 3, 4}}})));
}

// Drives a call object to its end on this thread, waiting in poll for
// what it asks: its code (its error number in *plErrorNo when given).
int32_t DriveToEnd(void *call, int32_t *plErrorNo = nullptr) {
    int32_t rc = QDQVR_DriveCall(call, 0);
    while (rc == QDQVR_CALL_PENDING) {
        QDQVR_CALL_WAIT wait;
        if (QDQVR_GetCallWait(call, &wait) != QDQVR_CALL_PENDING) break;
        pollfd p = {wait.lFd,
                    static_cast<short>(wait.lEvents == QDQVR_WAIT_READ ? POLLIN : POLLOUT), 0};
        int events = 0;
        if (poll(&p, wait.lFd >= 0 ? 1 : 0, static_cast<int>(wait.ulTimeoutMs)) > 0) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) events |= QDQVR_WAIT_READ;
            if ((p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) events |= QDQVR_WAIT_WRITE;
        }
        rc = QDQVR_DriveCall(call, events);
    }
    rc = QDQVR_TakeCallResult(call, nullptr, nullptr);
    if (plErrorNo != nullptr) *plErrorNo = QDQVR_GetCallErrorNo(call);
    return rc;
}

// The ways a test makes a call: blocking or as an object driven on the
// calling thread; to the VIP server (flux) or the CDN hub (peer query).
enum Way { kBlockingFlux, kBlockingCdn, kObjectFlux, kObjectCdn };

const char *Name(Way way) {
    static const char *const kNames[] = {"blocking flux", "blocking CDN", "object flux",
                                         "object CDN"};
    return kNames[way];
}

int32_t Call(Way way, void *task) {
    switch (way) {
        case kBlockingFlux: {
            QUERY_VIP_HIGH_SPEED_FLUX_RESULT *r = nullptr;
            const int32_t rc = QDQVR_QueryVipHighSpeedFlux(&r, nullptr);
            if (r != nullptr) QDQVR_DestroyQueryVipHighSpeedFluxResult(r);
            return rc;
        }
        case kBlockingCdn: {
            QDQVR_CDN_PEER_RESOURCE_INFO *r = nullptr;
            const int32_t rc = QDQVR_QueryAccelerateCdnPeer(task, &r, nullptr);
            if (r != nullptr) QDQVR_DestoryCdnPeerResourceInfo(r);
            return rc;
        }
        default: {
            void *call = nullptr;
            const int32_t kind =
                way == kObjectFlux ? QDQVR_CALL_QUERY_FLUX : QDQVR_CALL_QUERY_CDN_PEER;
            if (QDQVR_StartCall(kind, way == kObjectFlux ? nullptr : task, &call) != 0) return -100;
            void *result = nullptr;
            int32_t rc = DriveToEnd(call);
            QDQVR_TakeCallResult(call, &result, nullptr);
            if (result != nullptr && way == kObjectFlux)
                QDQVR_DestroyQueryVipHighSpeedFluxResult(
                    static_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT *>(result));
            if (result != nullptr && way == kObjectCdn)
                QDQVR_DestoryCdnPeerResourceInfo(
                    static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(result));
            QDQVR_DestroyCall(call);
            return rc;
        }
    }
}

bool ToHub(Way way) { return way == kBlockingCdn || way == kObjectCdn; }

// The fixture's 200 ms receive time-outs without its notes of what was
// asked (written from every connecting thread).
void ShortTimeoutsQuietly(int fd, unsigned sendSeconds, unsigned) {
    timeval snd = {static_cast<time_t>(sendSeconds), 0};
    timeval rcv = {0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof(rcv));
}

// Real pauses (no sleep hook: nothing counts them across threads) and
// 200 ms receive time-outs.
class ThreadsTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        qd_sleep_set_hook(nullptr);
        qd_net_ops ops = *qd_net_system_ops();
        ops.pfnSetTimeouts = ShortTimeoutsQuietly;
        qd_net_set_ops(&ops);
    }
    void TearDown() override {
        QDQVR_SetTraceHandler(nullptr, nullptr);
        QDQVR_SetCallTimeout(0);
        QDQVR_SetConnectTimeout(0);
        ClientTest::TearDown();
    }
    // Calls of every way on six threads, with setters, cancels and the
    // servers registered again racing them.
    void RunMix(ScriptServer &vip, ScriptServer &hub);
};

// A call to a slow server holds up no call to a fast one, whatever makes
// them: the slow server answers after 3 s (through its pauses, which
// listen), the fast one at once.
TEST_F(ThreadsTest, ASlowServerDelaysNoCallToAFastOne) {
    struct Mix {
        Way slow;
        Way fast;
    };
    const Mix mixes[] = {
        {kBlockingCdn, kBlockingFlux},  // the two records at once
        {kBlockingFlux, kBlockingCdn},
        {kBlockingFlux, kObjectFlux},  // same server: the object has its own connection
        {kObjectFlux, kBlockingFlux},
        {kObjectCdn, kObjectFlux},  // objects on two threads
        {kObjectFlux, kBlockingCdn},
    };
    for (const Mix &mix : mixes) {
        SCOPED_TRACE(std::string(Name(mix.slow)) + " slow, " + Name(mix.fast) + " fast");
        // The slow call's connection is the first each server accepts.
        const ServerStep slowVip = Delayed(ServerStep::Answer(FluxReply(1)), 3000);
        ServerStep slowHub = HubAnswer();
        slowHub.delayMs = 3000;
        ScriptServer vip({{ToHub(mix.slow) ? ServerStep::Answer(FluxReply(2)) : slowVip},
                          {ServerStep::Answer(FluxReply(2))}});
        ScriptServer hub({{ToHub(mix.slow) ? slowHub : HubAnswer()}, {HubAnswer()}});
        Connect(&vip, &hub);
        void *task = Task();
        const Clock::time_point start = Clock::now();
        int32_t slowCode = -100;
        int64_t slowMs = 0;
        std::thread slow([&] {
            slowCode = Call(mix.slow, task);
            slowMs = MsSince(start);
        });
        const ScriptServer &slowServer = ToHub(mix.slow) ? hub : vip;
        while (slowServer.requestCount() == 0 && MsSince(start) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Clock::time_point fastStart = Clock::now();
        int32_t fastCode = -100;
        std::thread fast([&] { fastCode = Call(mix.fast, task); });
        fast.join();
        const int64_t fastMs = MsSince(fastStart);
        slow.join();
        EXPECT_EQ(fastCode, 0);
        EXPECT_LT(fastMs, 1000);
        EXPECT_EQ(slowCode, 0);
        EXPECT_GE(slowMs, 2900);
        QDQVR_DisconnectVipHub(1);
    }
}

// While one blocking call holds a record (parked in its trace handler),
// a second blocking call on it waits: until the first ends, or its own
// deadline (105, ETIMEDOUT), or a cancel (109). A call on the other record
// runs meanwhile.
std::atomic<int> g_parkState{0};  // 0 free, 1 parks the next request, 2 parked

void ParkFirstRequest(void *, const QDQVR_TRACE_EVENT *event) {
    if (event->lKind != QDQVR_TRACE_REQUEST) return;
    int expected = 1;
    if (!g_parkState.compare_exchange_strong(expected, 2)) return;
    while (g_parkState.load() == 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(ThreadsTest, ASecondBlockingCallOnABusyRecordWaits) {
    enum End { kRuns, kDeadline, kCancel, kOtherRecord };
    for (End end : {kRuns, kDeadline, kCancel, kOtherRecord}) {
        SCOPED_TRACE(end);
        ScriptServer vip({{ServerStep::Answer(FluxReply(1)), ServerStep::Answer(FluxReply(2))},
                          {ServerStep::Answer(FluxReply(3))}});
        ScriptServer hub({{HubAnswer()}});
        Connect(&vip, &hub);
        void *task = Task();
        g_parkState = 1;
        QDQVR_SetTraceHandler(ParkFirstRequest, nullptr);
        int32_t firstCode = -100;
        std::thread first([&] { firstCode = Call(kBlockingFlux, nullptr); });
        while (g_parkState.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (end == kDeadline) QDQVR_SetCallTimeout(300);
        std::thread canceller;
        if (end == kCancel)
            canceller = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                QDQVR_CancelCall();
            });
        const Clock::time_point start = Clock::now();
        if (end == kRuns)
            canceller = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                g_parkState = 0;
            });
        __atomic_store_n(&g_lErrorNo, 0, __ATOMIC_RELAXED);
        const int32_t second = Call(end == kOtherRecord ? kBlockingCdn : kBlockingFlux, task);
        const int64_t ms = MsSince(start);
        const int32_t errorNo = QDQVR_GetErrorNo();
        g_parkState = 0;
        first.join();
        if (canceller.joinable()) canceller.join();
        QDQVR_SetCallTimeout(0);
        switch (end) {
            case kRuns:
                EXPECT_EQ(second, 0);
                EXPECT_EQ(firstCode, 0);
                EXPECT_GE(ms, 250);
                EXPECT_EQ(vip.accepted(), 1);  // the second went on the kept-alive connection
                break;
            case kDeadline:
                EXPECT_EQ(second, QDQVR_E_SEND);
                EXPECT_EQ(errorNo, ETIMEDOUT);
                EXPECT_GE(ms, 250);
                EXPECT_LT(ms, 1500);
                break;
            case kCancel:
                EXPECT_EQ(second, QDQVR_E_CANCELLED);
                EXPECT_GE(ms, 250);
                EXPECT_LT(ms, 1500);
                EXPECT_EQ(firstCode, QDQVR_E_CANCELLED);  // a cancel ends every blocking call
                break;
            case kOtherRecord:
                EXPECT_EQ(second, 0);
                EXPECT_LT(ms, 1000);
                EXPECT_EQ(firstCode, 0);
                break;
        }
        QDQVR_SetTraceHandler(nullptr, nullptr);
        QDQVR_DisconnectVipHub(1);
    }
}

// A call object keeps its own error number; only blocking calls write
// g_lErrorNo.
TEST_F(ThreadsTest, ACallObjectKeepsItsOwnErrorNumber) {
    // A port nothing listens on: the connect is refused.
    int port = 0;
    {
        ScriptServer gone({});
        port = gone.port();
    }
    QDQVR_SERVER_ADDRESS address = {"127.0.0.1", static_cast<uint16_t>(port)};
    int32_t connected = 0;
    ASSERT_EQ(QDQVR_ConnectVipHub(nullptr, &address, &connected), 0);
    for (bool object : {true, false}) {
        SCOPED_TRACE(object ? "object" : "blocking");
        __atomic_store_n(&g_lErrorNo, 12345, __ATOMIC_RELAXED);
        int32_t own = -1;
        int32_t code = -100;
        if (object) {
            void *call = nullptr;
            ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
            EXPECT_EQ(QDQVR_GetCallErrorNo(call), 0);
            code = DriveToEnd(call, &own);
            QDQVR_DestroyCall(call);
        } else {
            code = Call(kBlockingFlux, nullptr);
        }
        EXPECT_EQ(code, QDQVR_E_CONNECT);
        EXPECT_EQ(object ? own : QDQVR_GetErrorNo(), ECONNREFUSED);
        if (object) {
            EXPECT_EQ(QDQVR_GetErrorNo(), 12345);
        }
    }
    EXPECT_EQ(QDQVR_GetCallErrorNo(nullptr), 0);
}

// Many threads at once: each drives call objects or makes blocking calls
// on either server, while other threads set the token, the time-outs and
// the trace handler, register the servers again, and cancel. Every request carries one whole token
// of those set, and every call ends with a code its mix allows.
std::atomic<int> g_traced{0};
void CountEvent(void *, const QDQVR_TRACE_EVENT *) { g_traced.fetch_add(1); }

TEST_F(ThreadsTest, MixesOfCallsSettersAndCancels) {
    // More connections than the calls could use: a cancelled call closes
    // its connection, and the next one connects anew.
    std::vector<qdtest::ConnectionScript> scripts(
        200, qdtest::ConnectionScript(8, ServerStep::Answer(FluxReply(4))));
    ScriptServer vip(scripts);
    ScriptServer hub(std::vector<qdtest::ConnectionScript>(200, {HubAnswer()}));
    RunMix(vip, hub);
}

// The same mix with the system's socket table, where a blocking call waits
// in its socket's read and a cancel hangs that socket up: meanwhile another
// thread opens, checks and closes socket pairs (taking the descriptor
// numbers the calls free), and no hang-up ever reaches one of them.
TEST_F(ThreadsTest, MixesWithCallsWaitingInTheirReadsHangUpNoOtherSocket) {
    qd_net_set_ops(nullptr);
    std::vector<qdtest::ConnectionScript> scripts(
        200, qdtest::ConnectionScript(8, ServerStep::Answer(FluxReply(4))));
    ScriptServer vip(scripts);
    ScriptServer hub(std::vector<qdtest::ConnectionScript>(200, {HubAnswer()}));
    std::atomic<bool> stop{false};
    std::atomic<int> checked{0}, broken{0};
    std::thread checker([&] {
        while (!stop.load()) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) continue;
            char c = 0;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const bool fine = send(pair[0], "x", 1, MSG_NOSIGNAL) == 1 &&
                              recv(pair[1], &c, 1, MSG_DONTWAIT) == 1 &&
                              send(pair[1], "y", 1, MSG_NOSIGNAL) == 1 &&
                              recv(pair[0], &c, 1, MSG_DONTWAIT) == 1;
            if (!fine) broken.fetch_add(1);
            checked.fetch_add(1);
            close(pair[0]);
            close(pair[1]);
        }
    });
    RunMix(vip, hub);
    stop = true;
    checker.join();
    EXPECT_GT(checked.load(), 0);
    EXPECT_EQ(broken.load(), 0);
}

void ThreadsTest::RunMix(ScriptServer &vip, ScriptServer &hub) {
    constexpr int kThreads = 6;
    constexpr int kCallsEach = 8;
    Connect(&vip, &hub);
    void *task = Task();
    const std::string tokens[2] = {"token-AAAAAAAAAAAAAAAAAAAAAAAA", "token-BB"};
    std::atomic<bool> stop{false};
    // One of the two from the first request on, however late the setter
    // thread starts.
    QDQVR_SetUserAccessToken(tokens[0].c_str());
    std::thread setter([&] {
        for (int i = 0; !stop.load(); ++i) {
            QDQVR_SetUserAccessToken(tokens[i % 2].c_str());
            QDQVR_SetCallTimeout(i % 3 == 0 ? 20000 : 30000);
            QDQVR_SetConnectTimeout(i % 2 == 0 ? 5000 : 6000);
            QDQVR_SetTraceHandler(i % 4 == 0 ? CountEvent : nullptr, nullptr);
            if (i % 16 == 15) QDQVR_ClearUserAccessToken();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        QDQVR_SetUserAccessToken(tokens[0].c_str());
    });
    std::thread canceller([&] {
        while (!stop.load()) {
            QDQVR_CancelCall();
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    // The servers registered again and again: a blocking call in progress
    // keeps its record meanwhile, an object has copied its server.
    std::thread registrar([&] {
        while (!stop.load()) {
            QDQVR_SERVER_ADDRESS vipAddress = {"127.0.0.1", vip.port()};
            QDQVR_SERVER_ADDRESS hubAddress = {"127.0.0.1", hub.port()};
            int32_t connected = 0;
            EXPECT_EQ(QDQVR_ConnectVipHub(&hubAddress, &vipAddress, &connected), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            const Way way = static_cast<Way>(t % 4);
            for (int i = 0; i < kCallsEach; ++i) {
                const int32_t rc = Call(way, task);
                // A blocking call may meet a cancel; a flux call a moment
                // without token.
                const bool fine = rc == 0 || (rc == QDQVR_E_CANCELLED && way < kObjectFlux) ||
                                  (rc == QDQVR_E_NO_TOKEN && !ToHub(way));
                if (!fine) {
                    bad.fetch_add(1);
                    ADD_FAILURE() << Name(way) << " gave " << rc;
                }
            }
        });
    // And an object cancelled from another thread than the one driving it.
    std::thread driver([&] {
        for (int i = 0; i < kCallsEach; ++i) {
            void *call = nullptr;
            ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
            std::atomic<bool> done{false};
            std::thread other([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
                QDQVR_CancelCallObject(call);
                done = true;
            });
            const int32_t rc = DriveToEnd(call);
            other.join();
            EXPECT_TRUE(rc == 0 || rc == QDQVR_E_CANCELLED || rc == QDQVR_E_NO_TOKEN) << rc;
            QDQVR_DestroyCall(call);
        }
    });
    for (std::thread &w : workers) w.join();
    driver.join();
    stop = true;
    setter.join();
    canceller.join();
    registrar.join();
    EXPECT_EQ(bad.load(), 0);
    const std::set<std::string> allowed(std::begin(tokens), std::end(tokens));
    for (const ServerRequest &r : vip.requests()) {
        const json body = RequestJson(r);
        ASSERT_TRUE(body.is_object()) << r.body;
        EXPECT_EQ(allowed.count(body.value("access_token", std::string("?"))), 1u) << r.body;
    }
}

// Drives a call object to its end on this thread, waiting on
// edge-triggered epoll for what it asks: its code. The descriptor is
// registered again only when the wait changes (a modification would report
// a readiness that is no new edge).
int32_t DriveOnEdges(void *call) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    int32_t rc = QDQVR_DriveCall(call, 0);
    int registered = -1;
    uint32_t registeredEvents = 0;
    while (rc == QDQVR_CALL_PENDING) {
        QDQVR_CALL_WAIT wait;
        if (QDQVR_GetCallWait(call, &wait) != QDQVR_CALL_PENDING) break;
        epoll_event ev = {};
        ev.events = EPOLLET | (wait.lEvents == QDQVR_WAIT_READ ? EPOLLIN : EPOLLOUT);
        if (wait.lFd != registered || ev.events != registeredEvents) {
            if (registered >= 0) epoll_ctl(ep, EPOLL_CTL_DEL, registered, nullptr);
            if (wait.lFd >= 0) epoll_ctl(ep, EPOLL_CTL_ADD, wait.lFd, &ev);
            registered = wait.lFd;
            registeredEvents = ev.events;
        }
        epoll_event got;
        const int n = epoll_wait(ep, &got, 1, static_cast<int>(wait.ulTimeoutMs));
        int32_t events = 0;
        if (n > 0 && (got.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) events |= QDQVR_WAIT_READ;
        if (n > 0 && (got.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0)
            events |= QDQVR_WAIT_WRITE;
        rc = QDQVR_DriveCall(call, events);
    }
    close(ep);
    return rc;
}

// A drive reads until the socket is drained: on edge-triggered epoll a
// reply far above one read's 4 KiB, in the socket's buffer at once,
// completes without waiting for the deadline.
TEST_F(ThreadsTest, EdgeTriggeredLoopTakesALargeReply) {
    const std::string reply = FluxReply(9, std::string(400 * 1024, 'p'));
    ScriptServer vip({{ServerStep::Answer(reply)}});
    Connect(&vip);
    QDQVR_SetCallTimeout(5000);
    void *call = nullptr;
    ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(DriveOnEdges(call), 0);
    EXPECT_LT(MsSince(start), 2500);
    QDQVR_DestroyCall(call);
}

// A read shorter than asked ends the drive, and the next piece is a new
// edge: a reply that trickles in pieces smaller than a read (some of them
// arriving together, some alone) completes under edge-triggered epoll, well
// before the deadline, whatever the piece's size against the 4 KiB read.
TEST_F(ThreadsTest, EdgeTriggeredLoopTakesATricklingReply) {
    const struct {
        size_t piece;
        int delayMs;
    } kCases[] = {{1, 0}, {700, 3}, {4095, 3}, {4096, 3}, {4096, 0}, {4097, 3}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.piece << " bytes every " << c.delayMs << " ms");
        const std::string reply = FluxReply(9, std::string(24 * 1024, 'p'));
        ServerStep step = ServerStep::Answer(reply);
        step.piece = c.piece;
        step.pieceDelayMs = c.delayMs;
        ScriptServer vip({{step}});
        Connect(&vip);
        QDQVR_SetCallTimeout(8000);
        void *call = nullptr;
        ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(DriveOnEdges(call), 0);
        EXPECT_LT(MsSince(start), 6000);
        QDQVR_DestroyCall(call);
        QDQVR_DisconnectVipHub(1);
    }
}

// A done object has closed its socket already, before it is destroyed
// (after a reply that closes the connection; one that keeps it alive gives
// it to the connection pool instead, see connection_pool_test).
TEST_F(ThreadsTest, ADoneObjectHasClosedItsSocket) {
    ScriptServer vip({{ServerStep::Answer(HttpReply(
        200, "{\"result\":0,\"token_error\":0,\"message\":\"ok\",\"remain\":5}", "Close"))}});
    Connect(&vip);
    void *call = nullptr;
    ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
    ASSERT_EQ(QDQVR_DriveCall(call, 0), QDQVR_CALL_PENDING);
    QDQVR_CALL_WAIT wait;
    ASSERT_EQ(QDQVR_GetCallWait(call, &wait), QDQVR_CALL_PENDING);
    ASSERT_GE(wait.lFd, 0);
    struct stat before;
    ASSERT_EQ(fstat(wait.lFd, &before), 0);
    EXPECT_EQ(DriveToEnd(call), 0);
    struct stat after;
    EXPECT_TRUE(fstat(wait.lFd, &after) != 0 || after.st_ino != before.st_ino);
    // The server sees the close (its read ends) before the object goes.
    EXPECT_TRUE(vip.WaitForFinished(1, 2000));
    QDQVR_DestroyCall(call);
}

// The pause after a receive time-out ends as soon as the reply (or the
// close) arrives: with 200 ms time-outs, a reply at 400 ms ends the call
// near 400 ms, not at the pause's end (1.2 s). Codes as before.
TEST_F(ThreadsTest, ThePauseEndsWhenTheReplyComes) {
    for (bool object : {false, true})
        for (bool close : {false, true}) {
            SCOPED_TRACE(std::string(object ? "object" : "blocking") + (close ? " close" : ""));
            ServerStep step =
                close ? ServerStep::CloseAfterRequest() : ServerStep::Answer(FluxReply(6));
            step.delayMs = 400;
            // The close is a transport code: the second attempt answers.
            ScriptServer vip({{step}, {ServerStep::Answer(FluxReply(7))}});
            Connect(&vip);
            const Clock::time_point start = Clock::now();
            const int32_t rc = Call(object ? kObjectFlux : kBlockingFlux, nullptr);
            const int64_t ms = MsSince(start);
            EXPECT_EQ(rc, 0);
            EXPECT_GE(ms, 350);
            EXPECT_LT(ms, 1000);
            EXPECT_EQ(vip.accepted(), close ? 2 : 1);
            QDQVR_DisconnectVipHub(1);
        }
}

// A thread's first use of the JSON codec with every allocation from the
// nth refused gives the codec's failure, on a fresh thread each time (the
// per-thread buffers are made at a thread's first use), never an abort;
// and the parser notes it as memory.
TEST_F(ThreadsTest, AThreadsFirstJsonUseUnderRefusedMemoryGivesACode) {
    const std::string reply = FluxReply(3, "esc\\u00e9aped \\\"text\\\"");
    for (uint64_t nth = 1; nth < 64; ++nth) {
        int32_t pushed = 0;
        bool noted = false;
        bool refused = false;
        std::thread fresh([&] {
            void *parser = QDVIP_CreateHttpPackageParser();
            ASSERT_NE(parser, nullptr);
            QDVIP_PackageParserSetExpectCommandType(parser,
                                                    QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE);
            const qd_alloc_stats before = qd_alloc_get_stats();
            qd_alloc_fail_at(nth, 1);
            pushed =
                QDVIP_PushPackageData(parser, reinterpret_cast<const unsigned char *>(reply.data()),
                                      static_cast<int32_t>(reply.size()));
            qd_alloc_fail_at(0, 0);
            refused = qd_alloc_get_stats().failures != before.failures;
            noted = HttpPackageParser_FailedForMemory(static_cast<HttpPackageParser *>(parser));
            QDVIP_DestroyPackageParser(parser);
        });
        fresh.join();
        if (!refused) {
            EXPECT_GE(pushed, 0);
            return;
        }
        EXPECT_LT(pushed, 0) << "allocation " << nth;
        EXPECT_TRUE(noted) << "allocation " << nth;
    }
    ADD_FAILURE() << "still refusing after 64 allocations";
}

// The first call's end event (inside its done drive, after its connection
// went to the pool) waits until the second call, on another thread, has
// taken that connection and registered it in the same epoll set.
std::atomic<int> g_endPark{0};  // 1 parks the next end, 2 parked, 3 let go

void ParkFirstEnd(void *, const QDQVR_TRACE_EVENT *event) {
    if (event->lKind != QDQVR_TRACE_CALL_END) return;
    int expected = 1;
    if (!g_endPark.compare_exchange_strong(expected, 2)) return;
    const Clock::time_point start = Clock::now();
    while (g_endPark.load() == 2 && MsSince(start) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Drives one adapter call to its end on this thread from a shared epoll
// set (events of other threads' calls are theirs: level-triggered, they
// are reported to those threads too).
int32_t RunShared(int ep, QDQVR_EPOLL_CALL *c) {
    while (c->lCode == QDQVR_CALL_PENDING) {
        epoll_event events[8];
        const int n = epoll_wait(ep, events, 8, QDQVR_EpollTimeout(c, 50));
        bool driven = false;
        for (int i = 0; i < n; ++i)
            if (events[i].data.ptr == c && !driven) {
                QDQVR_EpollDrive(ep, c, events[i].events);
                driven = true;
            }
        if (!driven && c->lCode == QDQVR_CALL_PENDING && c->llDueMs <= QDQVR_EpollNowMs())
            QDQVR_EpollDrive(ep, c, 0);
    }
    return c->lCode;
}

// Two threads share one epoll set: the first call's done drive gives its
// kept-alive connection to the pool, and before that drive returns the
// second call takes it (the same descriptor) and registers it. The first
// call's adapter must not take the second's registration out: the second
// ends near the server's 300 ms, not at its receive time-out (2 s).
TEST_F(ThreadsTest, ASharedEpollSetKeepsAPooledConnectionsNewOwner) {
    qd_net_set_ops(nullptr);  // the system's 2 s receive wait
    ScriptServer vip(
        {{ServerStep::Answer(FluxReply(1)), Delayed(ServerStep::Answer(FluxReply(2)), 300)}});
    Connect(&vip);
    QDQVR_SetTraceHandler(ParkFirstEnd, nullptr);
    g_endPark = 1;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    int32_t firstCode = -100, secondCode = -100;
    int firstFd = -1, secondFd = -1;
    int64_t secondMs = -1;
    std::thread first([&] {
        QDQVR_EPOLL_CALL c;
        ASSERT_EQ(QDQVR_EpollStart(ep, &c, QDQVR_CALL_QUERY_FLUX, nullptr, nullptr), 0);
        firstFd = c.lFd;
        firstCode = RunShared(ep, &c);
        QDQVR_EpollDone(ep, &c);
        QDQVR_DestroyCall(c.pCall);
    });
    std::thread second([&] {
        const Clock::time_point wait = Clock::now();
        while (g_endPark.load() != 2 && MsSince(wait) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const Clock::time_point start = Clock::now();
        QDQVR_EPOLL_CALL c;
        ASSERT_EQ(QDQVR_EpollStart(ep, &c, QDQVR_CALL_QUERY_FLUX, nullptr, nullptr), 0);
        secondFd = c.lFd;
        g_endPark = 3;  // the first call's drive returns now
        secondCode = RunShared(ep, &c);
        secondMs = MsSince(start);
        QDQVR_EpollDone(ep, &c);
        QDQVR_DestroyCall(c.pCall);
    });
    first.join();
    second.join();
    close(ep);
    EXPECT_EQ(firstCode, 0);
    EXPECT_EQ(secondCode, 0);
    EXPECT_EQ(vip.accepted(), 1);  // the second call went on the pooled connection
    EXPECT_EQ(secondFd, firstFd);
    EXPECT_GE(secondMs, 250);
    EXPECT_LT(secondMs, 1500);
    QDQVR_EmptyConnectionPool();
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A cancel from another thread while the owner polls the object's socket
// (a reply 2.5 s away, a 2 s receive wait): the owner's poll wakes at once,
// the socket is hung up (the server is sent the close) but its descriptor
// stays open through the owner's wait query and take, and is closed by its
// next drive, or by the destroy. Both servers.
TEST_F(ThreadsTest, ACancelFromAnotherThreadWakesTheOwnerAndFreesNoDescriptor) {
    qd_net_set_ops(nullptr);  // the system's 2 s receive wait
    struct Case {
        Way way;
        bool destroy;  // the owner destroys it (else drives it once more)
    } cases[] = {
        {kObjectFlux, false}, {kObjectFlux, true}, {kObjectCdn, false}, {kObjectCdn, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(Name(c.way)) + (c.destroy ? ", destroyed" : ", driven"));
        ServerStep hubStep = HubAnswer();
        hubStep.delayMs = 2500;
        ScriptServer vip({{Delayed(ServerStep::Answer(FluxReply(1)), 2500)}});
        ScriptServer hub({{hubStep}});
        Connect(&vip, &hub);
        void *call = nullptr;
        const bool cdn = ToHub(c.way);
        ASSERT_EQ(QDQVR_StartCall(cdn ? QDQVR_CALL_QUERY_CDN_PEER : QDQVR_CALL_QUERY_FLUX,
                                  cdn ? Task() : nullptr, &call),
                  0);
        // Until the request is out and the call waits for the reply.
        QDQVR_CALL_WAIT wait = {-1, 0, 0};
        int32_t rc = QDQVR_DriveCall(call, 0);
        for (int i = 0; i < 50 && rc == QDQVR_CALL_PENDING; ++i) {
            ASSERT_EQ(QDQVR_GetCallWait(call, &wait), QDQVR_CALL_PENDING);
            if (wait.lEvents == QDQVR_WAIT_READ) break;
            pollfd p = {wait.lFd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(wait.ulTimeoutMs));
            rc = QDQVR_DriveCall(call, QDQVR_WAIT_WRITE);
        }
        ASSERT_EQ(wait.lEvents, QDQVR_WAIT_READ);
        ASSERT_GE(wait.ulTimeoutMs, 1000u);
        const int fd = wait.lFd;
        std::atomic<int64_t> cancelledAt{-1};
        int32_t cancelCode = -100;
        const Clock::time_point start = Clock::now();
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancelledAt = MsSince(start);
            cancelCode = QDQVR_CancelCallObject(call);
        });
        pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(wait.ulTimeoutMs));
        const int64_t wokeAt = MsSince(start);
        canceller.join();
        EXPECT_EQ(n, 1);
        EXPECT_EQ(p.revents & POLLNVAL, 0);  // never a closed descriptor under the poll
        EXPECT_LT(wokeAt - cancelledAt.load(), 500);
        EXPECT_EQ(cancelCode, QDQVR_E_CANCELLED);
        // Hung up: this side sent its close (a write fails).
        EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(QDQVR_GetCallWait(call, &wait), QDQVR_E_CANCELLED);
        EXPECT_EQ(wait.lFd, -1);
        EXPECT_EQ(QDQVR_TakeCallResult(call, nullptr, nullptr), QDQVR_E_CANCELLED);
        EXPECT_TRUE(IsOpen(fd));
        if (c.destroy) {
            QDQVR_DestroyCall(call);
            EXPECT_FALSE(IsOpen(fd));
        } else {
            EXPECT_EQ(QDQVR_DriveCall(call, QDQVR_WAIT_READ), QDQVR_E_CANCELLED);
            EXPECT_FALSE(IsOpen(fd));
            QDQVR_DestroyCall(call);
        }
        EXPECT_EQ((cdn ? hub : vip).accepted(), 1);  // no further attempt
        QDQVR_DisconnectVipHub(1);
    }
}

// With the system's socket table a blocking call waits for its reply in
// the socket's read. A cancel still ends it at once, from another thread
// or from a signal handler on the calling thread (with or without
// SA_RESTART); the cancelled connection is closed, no second attempt is
// made, and the next call connects anew. Both servers.
std::atomic<int> g_signalCancels{0};
void CancelInHandler(int) {
    g_signalCancels.fetch_add(1);
    QDQVR_CancelCall();
}

TEST_F(ThreadsTest, ACallWaitingInItsReadIsCancelledAtOnce) {
    qd_net_set_ops(nullptr);  // the system's 2 s receive wait
    enum How { kOtherThread, kSignal, kSignalRestart };
    const char *const kHow[] = {"another thread", "a signal", "a signal with SA_RESTART"};
    for (Way way : {kBlockingFlux, kBlockingCdn})
        for (How how : {kOtherThread, kSignal, kSignalRestart}) {
            SCOPED_TRACE(std::string(Name(way)) + ", cancelled by " + kHow[how]);
            ScriptServer vip({{ServerStep::Stall(20000)}, {ServerStep::Answer(FluxReply(7))}});
            ScriptServer hub({{ServerStep::Stall(20000)}, {HubAnswer()}});
            Connect(&vip, &hub);
            struct sigaction action = {}, old = {};
            action.sa_handler = CancelInHandler;
            action.sa_flags = how == kSignalRestart ? SA_RESTART : 0;
            sigemptyset(&action.sa_mask);
            ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
            const pthread_t caller = pthread_self();
            std::atomic<int64_t> cancelledAt{-1};
            const Clock::time_point start = Clock::now();
            std::thread canceller([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cancelledAt = MsSince(start);
                if (how == kOtherThread)
                    QDQVR_CancelCall();
                else
                    pthread_kill(caller, SIGUSR1);
            });
            void *task = Task();
            const int32_t rc = Call(way, task);
            const int64_t end = MsSince(start);
            canceller.join();
            sigaction(SIGUSR1, &old, nullptr);
            const ScriptServer &server = ToHub(way) ? hub : vip;
            EXPECT_EQ(rc, QDQVR_E_CANCELLED);
            EXPECT_LT(end - cancelledAt.load(), 500);
            EXPECT_EQ(server.requestCount(), 1);
            EXPECT_EQ((ToHub(way) ? g_CdnManager : g_VipClientInterface).lSocket, -1);
            EXPECT_EQ(Call(way, task), 0);
            EXPECT_EQ(server.accepted(), 2);
            QDQVR_DisconnectVipHub(1);
        }
    EXPECT_EQ(g_signalCancels.load(), 4);
}

// What a call waiting in its read gives is what a wait in poll gave: a
// reply within the receive time-out keeps the connection for the next
// call; one after it comes in the pause that follows, which it ends; a
// deadline in that pause ends the call with its code and ETIMEDOUT.
TEST_F(ThreadsTest, ACallWaitingInItsReadKeepsTheTimesOfTheReceive) {
    qd_net_set_ops(nullptr);  // the system's 2 s receive wait
    struct Case {
        const char *name;
        int delayMs;           // of the first reply; -1: none comes
        uint32_t callTimeout;  // 0: the default
        int32_t code;
        int64_t fromMs, toMs;
    } cases[] = {
        {"reply in 300 ms", 300, 0, 0, 250, 1500},
        {"reply after the receive time-out", 2500, 0, 0, 2400, 3500},
        {"deadline in the pause", -1, 3000, QDQVR_E_RECEIVE, 2900, 4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerStep first = c.delayMs < 0 ? ServerStep::Stall(20000)
                                         : Delayed(ServerStep::Answer(FluxReply(6)), c.delayMs);
        ScriptServer vip({{first, ServerStep::Answer(FluxReply(7))}});
        Connect(&vip);
        QDQVR_SetCallTimeout(c.callTimeout);
        const Clock::time_point start = Clock::now();
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        const int32_t rc = QDQVR_QueryVipHighSpeedFlux(&result, nullptr);
        const int64_t ms = MsSince(start);
        EXPECT_EQ(rc, c.code);
        EXPECT_GE(ms, c.fromMs);
        EXPECT_LT(ms, c.toMs);
        if (rc == 0) {
            EXPECT_EQ(result->llRemain, 6);
            QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
            EXPECT_EQ(Call(kBlockingFlux, nullptr), 0);  // on the same connection
            EXPECT_EQ(vip.accepted(), 1);
        } else {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(QDQVR_GetErrorNo(), ETIMEDOUT);
        }
        QDQVR_SetCallTimeout(0);
        QDQVR_DisconnectVipHub(1);
    }
}

}  // namespace
}  // namespace clienttest

#endif  // QD_HAVE_NLOHMANN && QD_HAVE_OPENSSL
