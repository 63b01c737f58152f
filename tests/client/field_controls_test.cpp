// The query client in the field, over loopback sockets: the deadline of a
// whole call (a dripping server, a silent one, across the second attempt),
// the connect time-out against a listener whose accept queue is full, and
// cancellation from another thread and from a signal handler while the
// call is blocked in connect, send, receive or a pause. The goal for a
// cancel is 100 ms; the assertions allow 500 ms for loaded machines and
// emulators. The trace is in trace_test.cpp.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client_fixture.h"

namespace clienttest {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string FluxBody(int64_t remain, const std::string &message = "ok") {
    return "{\"result\":0,\"token_error\":0,\"message\":\"" + message +
           "\",\"capacity\":1000,\"remain\":" + std::to_string(remain) + "}";
}

// The whole public call (two attempts); frees the result.
int32_t Flux() {
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    const int32_t rc = QDQVR_QueryVipHighSpeedFlux(&result, nullptr);
    EXPECT_EQ(rc == 0, result != nullptr) << rc;
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    return rc;
}

// Sends that ran out of their slice with nothing sent: the send blocked.
// Before the first one, the connection to the server that does not read is
// filled up to what its buffers hold, so the request itself must wait.
std::atomic<int> g_blockedSends{0};
int32_t WatchedSend(int fd, const void *data, int32_t length) {
    if (g_blockedSends == 0) FillSendPath(fd);
    const int32_t n = qd_net_system_ops()->pfnSend(fd, data, length);
    if (n < 0 && errno == EAGAIN) ++g_blockedSends;
    return n;
}

int g_connects = 0;
int CountingConnect(int fd, uint32_t addr, uint16_t port) {
    ++g_connects;
    return qd_net_system_ops()->pfnConnect(fd, addr, port);
}

std::atomic<int> g_sliceSleeps{0};
void CountedSleepMs(uint32_t ms) {
    ++g_sliceSleeps;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class FieldControlsTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        g_sliceSleeps = 0;
    }
    void TearDown() override {
        QDQVR_SetConnectTimeout(0);
        QDQVR_SetCallTimeout(0);
        qd_sleep_ms_set_hook(nullptr);
        ClientTest::TearDown();
    }
    void ConnectPort(uint16_t port) {
        QDQVR_SERVER_ADDRESS address = {"127.0.0.1", port};
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(nullptr, &address, &connected), 0);
    }
    // Runs call on this thread while another thread cancels it once
    // ready() holds (or after ms); returns how long the call took after
    // the cancel, with its code in *code.
    int64_t CancelDuring(const std::function<int32_t()> &call, int32_t *code, int ms,
                         const std::function<bool()> &ready = nullptr) {
        std::atomic<bool> done{false};
        std::atomic<int64_t> cancelledAt{-1};
        const Clock::time_point start = Clock::now();
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            while (ready && !ready() && !done && MsSince(start) < 20000)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cancelledAt = MsSince(start);
            QDQVR_CancelCall();
        });
        *code = call();
        const int64_t end = MsSince(start);
        done = true;
        canceller.join();
        return cancelledAt < 0 ? -1 : end - cancelledAt;
    }
};

// ---- The deadline ----

// Cut at the deadline with the receive's code and ETIMEDOUT, and not
// attempted again: a server that trickles (every receive returns a byte,
// so no receive time-out ever expires) and one that answers nothing.
TEST_F(FieldControlsTest, DeadlineCutsADrippingAndASilentServer) {
    g_recvTimeoutMs = 0;  // the real 2-second receive time-out
    ServerStep drip = ServerStep::Answer(JsonReply(FluxBody(1, std::string(5000, 'm'))));
    drip.piece = 1;
    drip.pieceDelayMs = 20;
    struct Case {
        const char *name;
        ServerStep step;
    } cases[] = {{"dripping", drip}, {"silent", ServerStep::Stall(20000)}};
    QDQVR_SetCallTimeout(700);
    for (const Case &c : cases) {
        ScriptServer vip({{c.step}, {c.step}});
        Connect(&vip);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(Flux(), QDQVR_E_RECEIVE) << c.name;
        const int64_t took = MsSince(start);
        EXPECT_GE(took, 650) << c.name;
        EXPECT_LT(took, 1200) << c.name;
        EXPECT_EQ(g_lErrorNo, ETIMEDOUT) << c.name;
        EXPECT_EQ(vip.requestCount(), 1) << c.name;
        EXPECT_EQ(g_VipClientInterface.lSocket, -1) << c.name;
    }
}

// The deadline runs from the start of the public call: a first attempt
// that ends in 108 after 500 ms leaves the second attempt the rest.
TEST_F(FieldControlsTest, DeadlineCoversBothAttempts) {
    g_recvTimeoutMs = 0;
    ScriptServer vip({{ServerStep::Stall(500)}, {ServerStep::Stall(20000)}});
    Connect(&vip);
    QDQVR_SetCallTimeout(900);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Flux(), QDQVR_E_RECEIVE);
    const int64_t took = MsSince(start);
    EXPECT_GE(took, 850);
    EXPECT_LT(took, 1400);
    EXPECT_EQ(g_lErrorNo, ETIMEDOUT);
    EXPECT_EQ(vip.requestCount(), 2);
}

// The pauses count: with 200 ms receive time-outs and real one-second
// pauses, the deadline ends the call inside a pause.
TEST_F(FieldControlsTest, DeadlineEndsAPause) {
    qd_sleep_set_hook(nullptr);
    qd_sleep_ms_set_hook(CountedSleepMs);
    ScriptServer vip({{ServerStep::Stall(20000)}});
    Connect(&vip);
    QDQVR_SetCallTimeout(600);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Flux(), QDQVR_E_RECEIVE);
    EXPECT_LT(MsSince(start), 1100);
    EXPECT_GT(g_sliceSleeps.load(), 0);
    EXPECT_EQ(g_lErrorNo, ETIMEDOUT);
}

// A send that cannot get its bytes out (the server does not read) meets
// the deadline with the send's code, and no resend follows.
TEST_F(FieldControlsTest, DeadlineInASendIs105) {
    qd_net_ops ops = *qd_net_system_ops();
    ops.pfnSetTimeouts = SmallSendBuffer;
    ops.pfnSend = WatchedSend;
    ops.pfnConnect = CountingConnect;
    qd_net_set_ops(&ops);
    g_blockedSends = 0;
    g_connects = 0;
    DeafListener listener;
    ConnectPort(listener.port());
    QDQVR_SetCallTimeout(400);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(QDQVR_CommitCollectTask(Task()), QDQVR_E_SEND);
    EXPECT_LT(MsSince(start), 900);
    EXPECT_GT(g_blockedSends.load(), 0);
    EXPECT_EQ(g_lErrorNo, ETIMEDOUT);
    EXPECT_EQ(g_connects, 1);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

// A connect to a listener that drops connection attempts ends at the
// connect time-out with 101 and ETIMEDOUT; the transport's second connect
// and the call's second attempt each get the time-out again, within the
// call's deadline.
TEST_F(FieldControlsTest, ConnectTimeoutOnAFullAcceptQueue) {
    FullListener listener;
    if (!listener.Full()) GTEST_SKIP() << "this system answers connects beyond the queue";
    ConnectPort(listener.port());
    QDQVR_SetConnectTimeout(300);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(QDQVR_QueryVipHighSpeedFluxImpl(&result, nullptr), QDQVR_E_CONNECT);
    int64_t took = MsSince(start);
    EXPECT_GE(took, 2 * 300 - 20);
    EXPECT_LT(took, 2 * 300 + 500);
    EXPECT_EQ(g_lErrorNo, ETIMEDOUT);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);

    QDQVR_SetCallTimeout(500);  // less than the four connects of the call
    start = Clock::now();
    EXPECT_EQ(Flux(), QDQVR_E_CONNECT);
    took = MsSince(start);
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 1000);
    EXPECT_EQ(g_lErrorNo, ETIMEDOUT);
}

// ---- Cancellation ----

TEST_F(FieldControlsTest, CancelWhileConnecting) {
    FullListener listener;
    if (!listener.Full()) GTEST_SKIP() << "this system answers connects beyond the queue";
    ConnectPort(listener.port());
    int32_t rc = 0;
    const int64_t late = CancelDuring(Flux, &rc, 300);
    EXPECT_EQ(rc, QDQVR_E_CANCELLED);
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 500);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(FieldControlsTest, CancelWhileSendingToAServerThatDoesNotRead) {
    qd_net_ops ops = *qd_net_system_ops();
    ops.pfnSetTimeouts = SmallSendBuffer;
    ops.pfnSend = WatchedSend;
    qd_net_set_ops(&ops);
    g_blockedSends = 0;
    g_recvTimeoutMs = 0;
    DeafListener listener;
    ConnectPort(listener.port());
    QueryingTask *task = Task();
    int32_t rc = 0;
    const int64_t late = CancelDuring([&] { return QDQVR_CommitCollectTask(task); }, &rc, 400);
    EXPECT_EQ(rc, QDQVR_E_CANCELLED);
    EXPECT_GT(g_blockedSends.load(), 0) << "the send never blocked";
    EXPECT_LT(late, 500);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(FieldControlsTest, CancelWhileReceiving) {
    g_recvTimeoutMs = 0;  // the real 2-second receive time-out
    ScriptServer vip({{ServerStep::Stall(20000)}});
    Connect(&vip);
    int32_t rc = 0;
    const int64_t late = CancelDuring(Flux, &rc, 300);
    EXPECT_EQ(rc, QDQVR_E_CANCELLED);
    EXPECT_LT(late, 500);
    EXPECT_EQ(vip.requestCount(), 1);  // no second attempt
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(FieldControlsTest, CancelDuringAPause) {
    qd_sleep_set_hook(nullptr);
    qd_sleep_ms_set_hook(CountedSleepMs);
    ScriptServer vip({{ServerStep::Stall(20000)}});
    Connect(&vip);
    int32_t rc = 0;
    // The first 200 ms receive time-out is followed by the pause.
    const int64_t late = CancelDuring(Flux, &rc, 0, [] { return g_sliceSleeps > 2; });
    EXPECT_EQ(rc, QDQVR_E_CANCELLED);
    EXPECT_LT(late, 500);
}

// A cancel made while no call runs, or before a call starts, does not
// reach that call; after a cancelled call the next one works.
TEST_F(FieldControlsTest, CancelBeforeACallDoesNotAffectItAndTheNextCallWorks) {
    ScriptServer vip(
        {{ServerStep::Stall(20000)},
         {ServerStep::Answer(JsonReply(FluxBody(7))), ServerStep::Answer(JsonReply(FluxBody(8)))}});
    Connect(&vip);
    g_recvTimeoutMs = 0;
    int32_t rc = 0;
    CancelDuring(Flux, &rc, 200);
    ASSERT_EQ(rc, QDQVR_E_CANCELLED);
    QDQVR_CancelCall();
    QDQVR_CancelCall();
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, nullptr), 0);
    EXPECT_EQ(result->llRemain, 7);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    EXPECT_EQ(Flux(), 0);
    EXPECT_EQ(vip.accepted(), 2);
}

void CancelOnSignal(int) { QDQVR_CancelCall(); }

// The handler runs on the blocked thread itself and interrupts its receive
// (no SA_RESTART).
TEST_F(FieldControlsTest, CancelFromASignalHandler) {
    struct sigaction action = {}, old = {};
    action.sa_handler = CancelOnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    g_recvTimeoutMs = 0;
    ScriptServer vip({{ServerStep::Stall(20000)}});
    Connect(&vip);
    const pthread_t caller = pthread_self();
    std::atomic<int64_t> signalledAt{-1};
    const Clock::time_point start = Clock::now();
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        signalledAt = MsSince(start);
        pthread_kill(caller, SIGUSR1);
    });
    EXPECT_EQ(Flux(), QDQVR_E_CANCELLED);
    const int64_t end = MsSince(start);
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_LT(end - signalledAt, 500);
    EXPECT_EQ(vip.requestCount(), 1);
}

}  // namespace
}  // namespace clienttest
