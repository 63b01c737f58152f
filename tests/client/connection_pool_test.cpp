// The call objects' connection pool against scripted servers that count
// their connections: which replies leave a connection to the next object,
// the count kept per server, the idle time-out and the reaper, emptying the
// pool, a pooled connection the server closes (the send rules of a
// kept-alive record, as a blocking call meets them), a reaper that cannot
// start, and the pool's table used from several threads at once.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client/ConnectionPool.h"
#include "client_fixture.h"
#include "epoll_loop.h"
#include "platform/qd_thread.h"
#include "qdqvr_epoll.h"

namespace clienttest {
namespace {

std::string FluxReply(int64_t remain, const char *connection = "Keep-Alive") {
    return HttpReply(200,
                     "{\"result\":0,\"token_error\":0,\"message\":\"ok\",\"capacity\":1000,"
                     "\"remain\":" +
                         std::to_string(remain) + "}",
                     connection);
}

struct CallEnd {
    int32_t code = -100;
    int32_t attempts = 0;
};

void NoteEnd(void *context, const QDQVR_TRACE_EVENT *event) {
    if (event->lKind != QDQVR_TRACE_CALL_END) return;
    CallEnd *end = static_cast<CallEnd *>(context);
    end->code = event->lResult;
    end->attempts = event->lAttempts;
}

// Runs n flux objects at once in one epoll loop: their codes.
std::vector<int32_t> RunObjects(int n) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<QDQVR_EPOLL_CALL> calls(static_cast<size_t>(n));
    for (QDQVR_EPOLL_CALL &c : calls)
        EXPECT_EQ(QDQVR_EpollStart(ep, &c, QDQVR_CALL_QUERY_FLUX, nullptr, nullptr), 0);
    RunEpollLoop(calls, ep);
    std::vector<int32_t> codes;
    for (QDQVR_EPOLL_CALL &c : calls) {
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        codes.push_back(QDQVR_TakeCallResult(c.pCall, &result, nullptr));
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        QDQVR_DestroyCall(c.pCall);
    }
    close(ep);
    return codes;
}

bool WaitUntil(const std::function<bool()> &done, int ms) {
    for (int waited = 0; !done() && waited < ms; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

class ConnectionPoolTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        QDQVR_EmptyConnectionPool();
    }
    void TearDown() override {
        QDQVR_EmptyConnectionPool();
        QDQVR_SetPoolIdleTimeout(0);
        QDQVR_SetTraceHandler(nullptr, nullptr);
        qd_thread_set_fail(0);
        ClientTest::TearDown();
    }
};

// Two objects one after the other: the second sends on the first's
// connection only after a complete reply that kept it alive with nothing
// behind it.
TEST_F(ConnectionPoolTest, WhichRepliesLeaveTheConnectionToTheNextObject) {
    struct Case {
        const char *name;
        std::string first;  // what the first object's request gets
        int32_t firstCode;
        int connections;  // the server accepted, for both objects
    } cases[] = {
        {"kept alive", FluxReply(1), 0, 1},
        {"Connection: close", FluxReply(1, "Close"), 0, 2},
        {"no Connection line", FluxReply(1, nullptr), 0, 2},
        {"a second reply behind it", FluxReply(1) + FluxReply(9), 0, 2},
        {"refused", HttpReply(503, "{}"), QDQVR_E_REPLY, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer vip({{ServerStep::Answer(c.first), ServerStep::Answer(FluxReply(2))},
                          {ServerStep::Answer(FluxReply(2))}});
        Connect(&vip);
        EXPECT_EQ(RunObjects(1)[0], c.firstCode);
        EXPECT_EQ(RunObjects(1)[0], 0);
        EXPECT_EQ(vip.accepted(), c.connections);
        EXPECT_EQ(ConnectionPool_Count(), 1);
        QDQVR_EmptyConnectionPool();
        EXPECT_EQ(ConnectionPool_Count(), 0);
        EXPECT_EQ(g_VipClientInterface.lSocket, -1);  // never the blocking record's
    }
}

// Six objects at once make six connections; four stay idle afterwards and
// serve the next four objects without a connect.
TEST_F(ConnectionPoolTest, KeepsAtMostFourPerServer) {
    // The first replies wait until all six are in flight (valgrind included);
    // later requests may come on any connection, in any number (an object
    // done within its first drive gives its connection to the next).
    qdtest::ConnectionScript script(5, ServerStep::Answer(FluxReply(2)));
    script.insert(script.begin(), Delayed(ServerStep::Answer(FluxReply(1)), 500));
    std::vector<qdtest::ConnectionScript> scripts(6, script);
    ScriptServer vip(scripts);
    Connect(&vip);
    EXPECT_EQ(RunObjects(6), std::vector<int32_t>(6, 0));
    EXPECT_EQ(vip.accepted(), 6);
    EXPECT_EQ(ConnectionPool_Count(), QDQVR_POOL_PER_SERVER);
    EXPECT_EQ(RunObjects(4), std::vector<int32_t>(4, 0));
    EXPECT_EQ(vip.accepted(), 6);
}

// The reaper closes an idle connection once the idle time-out ran out (no
// call needed), and at once when the server closes it; emptying the pool
// closes what it holds.
TEST_F(ConnectionPoolTest, IdleConnectionsAreClosed) {
    struct Case {
        const char *name;
        uint32_t idleMs;
        bool empty;
    } cases[] = {{"idle time-out", 300, false},
                 {"idle time-out shortened while held", 60000, false},
                 {"emptied", 60000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDQVR_SetPoolIdleTimeout(c.idleMs);
        ScriptServer vip({{ServerStep::Answer(FluxReply(1))}}, 20000);
        Connect(&vip);
        EXPECT_EQ(RunObjects(1)[0], 0);
        EXPECT_EQ(ConnectionPool_Count(), 1);
        // The reaper sleeps until the soonest expiry: a shorter time-out
        // wakes it to look again.
        if (c.idleMs == 60000 && !c.empty) QDQVR_SetPoolIdleTimeout(300);
        if (c.empty) QDQVR_EmptyConnectionPool();
        EXPECT_TRUE(WaitUntil([] { return ConnectionPool_Count() == 0; }, 5000));
        // The server sees the connection end.
        EXPECT_TRUE(vip.WaitForFinished(1, 5000));
    }
}

// A pooled connection that the server closes when the request comes, or
// closed right after its kept-alive reply (so before the next object takes
// it): the kept-alive record's rules, code for code and attempt for attempt
// as a blocking call meets them on the same script (the call's second
// attempt over a new connection). The pool keeps a closed connection until
// it expires: it is the next call on it that finds out.
TEST_F(ConnectionPoolTest, APooledConnectionClosedByTheServerAsAKeptAliveRecord) {
    for (bool closedMeanwhile : {false, true}) {
        SCOPED_TRACE(closedMeanwhile ? "closed after the reply" : "closed at the request");
        CallEnd ends[2];
        int accepted[2] = {0, 0};
        for (int object = 0; object < 2; ++object) {
            ServerStep first = ServerStep::Answer(FluxReply(1));
            first.close = closedMeanwhile;
            qdtest::ConnectionScript script = {first};
            if (!closedMeanwhile) script.push_back(ServerStep::CloseAfterRequest());
            ScriptServer vip({script, {ServerStep::Answer(FluxReply(2))}});
            Connect(&vip);
            QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
            for (int i = 0; i < 2; ++i) {
                if (i == 1) {
                    if (closedMeanwhile) {
                        EXPECT_TRUE(vip.WaitForFinished(1, 5000));
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    if (object == 1) {
                        EXPECT_EQ(ConnectionPool_Count(), 1);
                    }
                    QDQVR_SetTraceHandler(NoteEnd, &ends[object]);
                }
                if (object == 1) {
                    EXPECT_EQ(RunObjects(1)[0], 0);
                } else {
                    EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, nullptr), 0);
                    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
                }
            }
            accepted[object] = vip.accepted();
            QDQVR_SetTraceHandler(nullptr, nullptr);
            QDQVR_DisconnectVipHub(1);
            QDQVR_EmptyConnectionPool();
        }
        EXPECT_EQ(ends[1].code, ends[0].code);
        EXPECT_EQ(ends[1].attempts, ends[0].attempts);
        EXPECT_EQ(ends[0].attempts, 2);
        EXPECT_EQ(accepted[1], accepted[0]);
    }
}

// Without a reaper thread nothing would close an idle connection in time:
// none is kept, and every object connects.
TEST_F(ConnectionPoolTest, NoReaperThreadKeepsNothing) {
    qd_thread_set_fail(1);
    ScriptServer vip({{ServerStep::Answer(FluxReply(1))}, {ServerStep::Answer(FluxReply(2))}});
    Connect(&vip);
    EXPECT_EQ(RunObjects(1)[0], 0);
    EXPECT_EQ(ConnectionPool_Count(), 0);
    EXPECT_EQ(RunObjects(1)[0], 0);
    EXPECT_EQ(vip.accepted(), 2);
}

// 200 objects on 8 threads, each thread running its objects one after the
// other in a loop of its own: every object gets its reply, and the pool
// makes about one connection per thread (some more where more threads give
// back at once than the pool keeps), far from one per object.
TEST_F(ConnectionPoolTest, TwoHundredObjectsOnEightThreads) {
    constexpr int kThreads = 8, kPerThread = 25;
    std::vector<qdtest::ConnectionScript> scripts(
        kThreads * kPerThread,
        qdtest::ConnectionScript(kThreads * kPerThread, ServerStep::Answer(FluxReply(3))));
    ScriptServer vip(scripts);
    Connect(&vip);
    qd_net_set_ops(nullptr);  // the system's time-outs: the fixture's hook counts unguarded
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                if (RunObjects(1)[0] == 0) ++ok;
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads * kPerThread);
    EXPECT_EQ(vip.requestCount(), kThreads * kPerThread);
    EXPECT_GE(vip.accepted(), 1);
    EXPECT_LE(vip.accepted(), 4 * kThreads);
    RecordProperty("connects", vip.accepted());
    // The seam's counters are exact for one thread at a time only: leaks
    // across threads are for the sanitizers and valgrind.
    QDQVR_DisconnectVipHub(1);
    live_ = qd_alloc_live();
}

// Threads giving and taking connections of two servers at once, with the
// reaper running: every connection given is taken back or closed by the
// pool, none twice (a socket pair's other end sees its close).
TEST_F(ConnectionPoolTest, ThreadsGiveAndTakeAtOnce) {
    constexpr int kThreads = 8, kRounds = 300;
    std::atomic<int> taken{0}, given{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> peers(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const char *host = t % 2 == 0 ? "a.example" : "b.example";
            for (int i = 0; i < kRounds; ++i) {
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
                peers[t].push_back(pair[1]);
                ConnectionPool_Give(host, 80, pair[0]);
                ++given;
                const int fd = ConnectionPool_Take(host, 80);
                if (fd >= 0) {
                    ++taken;
                    qd_net_close(fd);
                }
            }
        });
    for (std::thread &t : threads) t.join();
    QDQVR_EmptyConnectionPool();
    EXPECT_EQ(ConnectionPool_Count(), 0);
    EXPECT_GT(taken.load(), 0);
    // Every connection's own end is closed by now: its peer reads the end.
    for (const std::vector<int> &list : peers)
        for (int fd : list) {
            char byte;
            EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
            close(fd);
        }
    EXPECT_EQ(given.load(), kThreads * kRounds);
}

// An object cancelled before its first drive ends with 109 and sends
// nothing, also when the cancel's drive finds a pooled connection to send
// on at once.
TEST_F(ConnectionPoolTest, AnObjectCancelledBeforeItsFirstDriveSendsNothing) {
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "a pooled connection" : "none pooled");
        ScriptServer vip({{ServerStep::Answer(FluxReply(1)), ServerStep::Answer(FluxReply(2))},
                          {ServerStep::Answer(FluxReply(2))}});
        Connect(&vip);
        if (pooled) {
            EXPECT_EQ(RunObjects(1)[0], 0);
            EXPECT_EQ(ConnectionPool_Count(), 1);
        }
        void *call = nullptr;
        ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
        EXPECT_EQ(QDQVR_CancelCallObject(call), QDQVR_E_CANCELLED);
        QDQVR_DestroyCall(call);
        EXPECT_EQ(vip.requests().size(), pooled ? 1u : 0u);
        QDQVR_EmptyConnectionPool();
    }
}

}  // namespace
}  // namespace clienttest
