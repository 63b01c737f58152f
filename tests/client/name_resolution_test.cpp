// Host names resolved off the calling thread, against a stand-in resolver
// preloaded into the test (tests/shim: it counts lookups, waits, fails)
// inside a network namespace with loopback only. Without the shim every
// case skips. A slow name does not hold up a drive, nor other objects in
// the same loop; the lookup is bounded by the connect time-out and the
// deadline, and cancellable, for both APIs; an answer is kept, a literal
// never looked up; the deadline ends a call with one lookup and one
// connect event, in the lookup and in the connect; a cancel from another
// thread wakes the owner's wait for the lookup at once.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "client_fixture.h"
#include "platform/qd_resolve.h"
#include "platform/qd_thread.h"
#include "qdqvr_epoll.h"

namespace clienttest {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using ConfigureFn = void (*)(int, int);
using CallsFn = int (*)();

std::string FluxReply(int64_t remain, const char *connection = "Keep-Alive") {
    return HttpReply(200,
                     "{\"result\":0,\"token_error\":0,\"message\":\"ok\",\"capacity\":1000,"
                     "\"remain\":" +
                         std::to_string(remain) + "}",
                     connection);
}

std::atomic<int> g_connectEvents{0};
void CountConnects(void *, const QDQVR_TRACE_EVENT *event) {
    if (event->lKind == QDQVR_TRACE_CONNECT) ++g_connectEvents;
}

// Drives the calls from one epoll loop until all are done; the order in
// which they finished.
std::vector<int> RunLoop(std::vector<QDQVR_EPOLL_CALL> &calls, int ep) {
    std::vector<int> order;
    for (;;) {
        int timeout = -1, pending = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            timeout = QDQVR_EpollTimeout(&calls[i], timeout);
            if (calls[i].lCode == QDQVR_CALL_PENDING) ++pending;
        }
        if (pending == 0) return order;
        epoll_event events[16];
        const int n = epoll_wait(ep, events, 16, timeout);
        for (int i = 0; i < n; ++i)
            QDQVR_EpollDrive(ep, static_cast<QDQVR_EPOLL_CALL *>(events[i].data.ptr),
                             events[i].events);
        const int64_t now = QDQVR_EpollNowMs();
        for (QDQVR_EPOLL_CALL &c : calls)
            if (c.lCode == QDQVR_CALL_PENDING && c.llDueMs >= 0 && c.llDueMs <= now)
                QDQVR_EpollDrive(ep, &c, 0);
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].lCode != QDQVR_CALL_PENDING &&
                std::find(order.begin(), order.end(), static_cast<int>(i)) == order.end())
                order.push_back(static_cast<int>(i));
    }
}

class NameResolutionTest : public ClientTest {
protected:
    void SetUp() override {
        configure_ = reinterpret_cast<ConfigureFn>(dlsym(RTLD_DEFAULT, "qdshim_configure"));
        calls_ = reinterpret_cast<CallsFn>(dlsym(RTLD_DEFAULT, "qdshim_calls"));
        if (configure_ == nullptr || calls_ == nullptr)
            GTEST_SKIP() << "runs with the resolver shim preloaded (ctest: *_with_shim)";
        ClientTest::SetUp();
        qd_resolve_forget();
        configure_(0, 0);
        g_connectEvents = 0;
        ASSERT_EQ(qd_resolve_threaded(), 1);
    }
    void TearDown() override {
        if (configure_ == nullptr) return;
        QDQVR_SetTraceHandler(nullptr, nullptr);
        QDQVR_SetConnectTimeout(0);
        QDQVR_SetCallTimeout(0);
        qd_thread_set_fail(0);
        configure_(0, 0);
        qd_resolve_quiesce();  // abandoned lookups finish
        QDQVR_EmptyConnectionPool();
        ClientTest::TearDown();
    }
    void ConnectHost(const char *host, uint16_t port) {
        QDQVR_SERVER_ADDRESS address = {host, port};
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(nullptr, &address, &connected), 0);
    }
    // One flux call as an object in its own loop: its code.
    int32_t ObjectFlux(int32_t kind = QDQVR_CALL_QUERY_FLUX) {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        std::vector<QDQVR_EPOLL_CALL> calls(1);
        EXPECT_EQ(QDQVR_EpollStart(ep, &calls[0], kind, nullptr, nullptr), 0);
        RunLoop(calls, ep);
        const int32_t rc = QDQVR_TakeCallResult(calls[0].pCall, nullptr, nullptr);
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        QDQVR_TakeCallResult(calls[0].pCall, &result, nullptr);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        QDQVR_DestroyCall(calls[0].pCall);
        close(ep);
        return rc;
    }
    static int32_t BlockingFlux(bool oneAttempt = false) {
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        const int32_t rc = (oneAttempt ? QDQVR_QueryVipHighSpeedFluxImpl
                                       : QDQVR_QueryVipHighSpeedFlux)(&result, nullptr);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        return rc;
    }
    ConfigureFn configure_ = nullptr;
    CallsFn calls_ = nullptr;
};

// Which hosts reach the resolver, and how often: an address literal never,
// a name once while its answer is kept (both APIs share it), a failing
// name at every call, and with 102.
TEST_F(NameResolutionTest, LiteralsNeverAndAnswersOnce) {
    ScriptServer vip(std::vector<qdtest::ConnectionScript>(
        8, {ServerStep::AnswerAndClose(FluxReply(1, "Close"))}));
    ConnectHost("127.0.0.1", vip.port());
    EXPECT_EQ(BlockingFlux(), 0);
    EXPECT_EQ(ObjectFlux(), 0);
    EXPECT_EQ(calls_(), 0);

    ConnectHost("vip.shim", vip.port());
    EXPECT_EQ(BlockingFlux(), 0);
    EXPECT_EQ(ObjectFlux(), 0);
    EXPECT_EQ(BlockingFlux(), 0);
    EXPECT_EQ(calls_(), 1);

    configure_(0, 1);
    ConnectHost("unknown.shim", vip.port());
    EXPECT_EQ(BlockingFlux(true), QDQVR_E_RESOLVE);
    EXPECT_EQ(ObjectFlux(QDQVR_CALL_QUERY_FLUX | QDQVR_CALL_ONE_ATTEMPT), QDQVR_E_RESOLVE);
    EXPECT_EQ(calls_(), 4);  // two connects each: a failure is not kept
}

// While a name takes 800 ms, its object's drive returns at once, waiting
// for the lookup's descriptor, and an object in the same loop whose host is
// a literal is done first; then the slow one completes.
TEST_F(NameResolutionTest, ASlowNameDoesNotHoldUpTheLoop) {
    ScriptServer vip({{ServerStep::Answer(FluxReply(1))}, {ServerStep::Answer(FluxReply(2))}});
    configure_(800, 0);
    ConnectHost("slow.shim", vip.port());
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<QDQVR_EPOLL_CALL> calls(2);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(QDQVR_EpollStart(ep, &calls[0], QDQVR_CALL_QUERY_FLUX, nullptr, nullptr), 0);
    EXPECT_LT(MsSince(start), 400);
    QDQVR_CALL_WAIT wait;
    ASSERT_EQ(QDQVR_GetCallWait(calls[0].pCall, &wait), QDQVR_CALL_PENDING);
    EXPECT_GE(wait.lFd, 0);
    EXPECT_EQ(wait.lEvents, QDQVR_WAIT_READ);
    ConnectHost("127.0.0.1", vip.port());  // the next object's server, as a literal
    ASSERT_EQ(QDQVR_EpollStart(ep, &calls[1], QDQVR_CALL_QUERY_FLUX, nullptr, nullptr), 0);
    const std::vector<int> order = RunLoop(calls, ep);
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
    for (QDQVR_EPOLL_CALL &c : calls) {
        EXPECT_EQ(c.lCode, 0);
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        QDQVR_TakeCallResult(c.pCall, &result, nullptr);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        QDQVR_DestroyCall(c.pCall);
    }
    close(ep);
    EXPECT_EQ(calls_(), 1);
}

// The bounds of a lookup that does not answer (3 s): the connect time-out
// (101 and ETIMEDOUT, as a connect that runs out, and so a second connect
// with its own lookup), and the deadline, which ends the call with one
// lookup and one connect event. Both APIs.
TEST_F(NameResolutionTest, ConnectTimeOutAndDeadlineBoundTheLookup) {
    ScriptServer vip({});
    QDQVR_SetTraceHandler(CountConnects, nullptr);
    struct Case {
        const char *name;
        uint32_t connectMs, callMs;
        int lookups;  // connect events as many
    } cases[] = {{"connect time-out", 200, 0, 2}, {"deadline", 0, 300, 1}};
    for (const Case &c : cases)
        for (bool object : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (object ? ", object" : ", blocking"));
            qd_resolve_quiesce();
            qd_resolve_forget();  // what the lookups of the last case found
            configure_(3000, 0);
            g_connectEvents = 0;
            QDQVR_SetConnectTimeout(c.connectMs);
            QDQVR_SetCallTimeout(c.callMs);
            ConnectHost("silent.shim", vip.port());
            g_lErrorNo = 0;
            const Clock::time_point start = Clock::now();
            const int32_t rc = object ? ObjectFlux(QDQVR_CALL_QUERY_FLUX | QDQVR_CALL_ONE_ATTEMPT)
                                      : BlockingFlux(true);
            const int64_t took = MsSince(start);
            EXPECT_EQ(rc, QDQVR_E_CONNECT);
            if (!object) {
                EXPECT_EQ(g_lErrorNo, ETIMEDOUT);
            }
            EXPECT_GE(took, c.lookups == 2 ? 350 : 250);
            EXPECT_LT(took, 2000);
            EXPECT_EQ(calls_(), c.lookups);
            EXPECT_EQ(g_connectEvents.load(), c.lookups);
        }
}

// The audit's case: the deadline ends the connect (to a listener that
// drops connection attempts) after the name was found: the call ends
// there, with no second lookup and no second connect.
TEST_F(NameResolutionTest, ADeadlineInTheConnectEndsTheCall) {
    FullListener listener;
    if (!listener.Full()) GTEST_SKIP() << "this system answers connects beyond the queue";
    QDQVR_SetTraceHandler(CountConnects, nullptr);
    QDQVR_SetCallTimeout(400);
    ConnectHost("full.shim", listener.port());
    for (bool object : {false, true}) {
        SCOPED_TRACE(object ? "object" : "blocking");
        qd_resolve_forget();
        configure_(0, 0);
        g_connectEvents = 0;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(object ? ObjectFlux() : BlockingFlux(), QDQVR_E_CONNECT);
        EXPECT_LT(MsSince(start), 2000);
        EXPECT_EQ(calls_(), 1);
        EXPECT_EQ(g_connectEvents.load(), 1);
    }
}

// A cancel ends a call waiting for a name (2 s) at once: a blocking call
// cancelled from another thread, an object cancelled by its host.
TEST_F(NameResolutionTest, ACancelEndsTheWaitForAName) {
    ScriptServer vip({});
    configure_(2000, 0);
    ConnectHost("slow.shim", vip.port());
    std::atomic<int64_t> cancelledAt{-1};
    const Clock::time_point start = Clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelledAt = MsSince(start);
        QDQVR_CancelCall();
    });
    EXPECT_EQ(BlockingFlux(), QDQVR_E_CANCELLED);
    const int64_t late = MsSince(start) - cancelledAt;
    canceller.join();
    EXPECT_LT(late, 500);

    void *call = nullptr;
    ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
    ASSERT_EQ(QDQVR_DriveCall(call, 0), QDQVR_CALL_PENDING);
    const Clock::time_point cancelled = Clock::now();
    EXPECT_EQ(QDQVR_CancelCallObject(call), QDQVR_E_CANCELLED);
    EXPECT_LT(MsSince(cancelled), 100);
    QDQVR_DestroyCall(call);
    // The object's lookup, if a worker began it before the cancel.
    EXPECT_LE(calls_(), 2);
}

// Without a worker thread the name is looked up on the calling thread, as
// the system resolver does it: the call still gets its answer.
TEST_F(NameResolutionTest, NoWorkerThreadLooksUpOnTheCallingThread) {
    ScriptServer vip({{ServerStep::Answer(FluxReply(1))}});
    qd_thread_set_fail(1);
    ConnectHost("here.shim", vip.port());
    EXPECT_EQ(ObjectFlux(), 0);
    EXPECT_EQ(calls_(), 1);
}

// A cancel from another thread while the owner polls the lookup's
// descriptor (a name that takes 3 s): the owner's poll wakes at once, not
// at the connect time-out; the descriptor stays open (no other lookup gets
// its number under the owner's poll) until the owner's next drive, which
// closes it. No connection is made.
TEST_F(NameResolutionTest, ACancelFromAnotherThreadWakesTheLookupsWatcher) {
    ScriptServer vip({});
    configure_(3000, 0);
    ConnectHost("slow.shim", vip.port());
    void *call = nullptr;
    ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
    ASSERT_EQ(QDQVR_DriveCall(call, 0), QDQVR_CALL_PENDING);
    QDQVR_CALL_WAIT wait;
    ASSERT_EQ(QDQVR_GetCallWait(call, &wait), QDQVR_CALL_PENDING);
    ASSERT_GE(wait.lFd, 0);
    ASSERT_GE(wait.ulTimeoutMs, 2000u);
    std::atomic<int64_t> cancelledAt{-1};
    int32_t cancelCode = -100;
    const Clock::time_point start = Clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelledAt = MsSince(start);
        cancelCode = QDQVR_CancelCallObject(call);
    });
    pollfd p = {wait.lFd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(wait.ulTimeoutMs));
    const int64_t wokeAt = MsSince(start);
    canceller.join();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(p.revents & POLLNVAL, 0);
    EXPECT_LT(wokeAt - cancelledAt.load(), 500);
    EXPECT_EQ(cancelCode, QDQVR_E_CANCELLED);
    EXPECT_EQ(QDQVR_TakeCallResult(call, nullptr, nullptr), QDQVR_E_CANCELLED);
    EXPECT_NE(fcntl(wait.lFd, F_GETFD), -1);
    EXPECT_EQ(QDQVR_DriveCall(call, QDQVR_WAIT_READ), QDQVR_E_CANCELLED);
    EXPECT_EQ(fcntl(wait.lFd, F_GETFD), -1);
    QDQVR_DestroyCall(call);
    EXPECT_EQ(vip.accepted(), 0);
}

}  // namespace
}  // namespace clienttest
