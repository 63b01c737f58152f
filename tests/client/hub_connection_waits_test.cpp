// The transport's waits, as a host sees them through the whole public call:
// what a signal storm does to a send, a receive, a pause (nothing: the call
// gives what it gives without signals, with and without SA_RESTART), and
// which error number a call leaves behind: only a receive time-out run out
// in full or a failure replaces the one an earlier call left.
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client_fixture.h"

namespace clienttest {
namespace {

using Clock = std::chrono::steady_clock;

std::string FluxReply(int status = 200) {
    return HttpReply(status,
                     "{\"result\":0,\"token_error\":0,\"message\":\"ok\",\"capacity\":1000,"
                     "\"remain\":5}");
}

struct Outcome {
    int32_t code = -100;
    int32_t status = -100;
    int32_t errorNo = -100;
    int requests = 0;
    int pauses = 0;
    int connects = 0;
    int64_t elapsedMs = 0;
};

std::atomic<int> g_interrupted{0};  // waits a signal interrupted
std::atomic<int> g_connects{0};

int32_t CountingRecv(int fd, void *data, int32_t length) {
    const int32_t n = qd_net_system_ops()->pfnRecv(fd, data, length);
    if (n < 0 && errno == EINTR) ++g_interrupted;
    return n;
}

// A wait in poll that a signal cut short (the transport waits there when
// the table polls, else inside the send or receive).
int CountingPoll(int fd, int write, int wakeFd, uint32_t ms) {
    errno = 0;
    const int r = qd_net_system_ops()->pfnPoll(fd, write, wakeFd, ms);
    if (r == 0 && errno == EINTR) ++g_interrupted;
    return r;
}

int CountingConnect(int fd, uint32_t addr, uint16_t port) {
    ++g_connects;
    return qd_net_system_ops()->pfnConnect(fd, addr, port);
}

// Sends to a server that never reads, on a socket whose send buffer is as
// small as the system allows, after filling the connection up to what its
// buffers hold: the request itself must wait.
int32_t BlockedSend(int fd, const void *data, int32_t length) {
    FillSendPath(fd);
    const int32_t n = qd_net_system_ops()->pfnSend(fd, data, length);
    if (n < 0 && errno == EINTR) ++g_interrupted;
    return n;
}

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

// SIGALRM every 5 ms for as long as it lives, with or without SA_RESTART.
class SignalStorm {
public:
    explicit SignalStorm(bool restart) {
        struct sigaction action = {};
        action.sa_handler = CountSignal;
        action.sa_flags = restart ? SA_RESTART : 0;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        itimerval every = {{0, 5000}, {0, 5000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    // The handler stays: a signal still on its way (valgrind delivers
    // late) must not end the program.
    ~SignalStorm() {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
};

// Threads started while this lives (the scripted server's) never take
// SIGALRM, so the storm reaches the calling thread only.
class AlarmBlockedForNewThreads {
public:
    AlarmBlockedForNewThreads() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~AlarmBlockedForNewThreads() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

class WaitsTest : public ClientTest {
protected:
    void TearDown() override {
        QDQVR_SetCallTimeout(0);
        ClientTest::TearDown();
    }

    // The whole public call against a fresh server playing script, with
    // g_lErrorNo holding earlier before it.
    Outcome Run(const std::vector<qdtest::ConnectionScript> &scripts, int recvTimeoutMs,
                int32_t earlier) {
        g_recvTimeoutMs = recvTimeoutMs;
        g_pauses = 0;
        g_connects = 0;
        std::unique_ptr<ScriptServer> vip;
        {
            AlarmBlockedForNewThreads blocked;
            vip = std::make_unique<ScriptServer>(scripts);
        }
        Connect(vip.get());
        Outcome out;
        g_lErrorNo = earlier;
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        const Clock::time_point start = Clock::now();
        out.code = QDQVR_QueryVipHighSpeedFlux(&result, &out.status);
        out.elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        out.errorNo = QDQVR_GetErrorNo();
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        out.requests = vip->requestCount();
        out.pauses = g_pauses;
        out.connects = g_connects;
        QDQVR_DisconnectVipHub(1);
        return out;
    }
};

// ---- Signals ----

struct SignalCase {
    const char *name;
    std::vector<qdtest::ConnectionScript> scripts;
    int recvTimeoutMs;     // 0: the real 2 seconds
    bool realPause;        // the one-second pause really sleeps
    int32_t code, status;  // what the call gives, with and without signals
    int32_t errorNo;       // -1: the earlier one stays
    int pauses;            // -1: not counted (a real pause)
};

const int32_t kEarlier = ECONNREFUSED;

std::vector<SignalCase> SignalCases() {
    return {
        {"ReplyAfter300ms",
         {{Delayed(ServerStep::Answer(FluxReply()), 300)}},
         0,
         false,
         0,
         200,
         -1,
         0},
        {"RefusedAfter300ms",
         {{Delayed(ServerStep::Answer(FluxReply(503)), 300)}},
         0,
         false,
         7,
         503,
         -1,
         0},
        {"CloseAfter300ms", {{ServerStep::Stall(300)}}, 0, false, 108, -1, 0, 0},
        // 200 ms receive time-outs: one runs out in full, then the pause.
        {"ReplyAfterATimeOut",
         {{Delayed(ServerStep::Answer(FluxReply()), 300)}},
         200,
         false,
         0,
         200,
         EAGAIN,
         1},
        {"ReplyAfterARealPause",
         {{Delayed(ServerStep::Answer(FluxReply()), 1300)}},
         200,
         true,
         0,
         200,
         EAGAIN,
         -1},
    };
}

class SignalTest : public WaitsTest,
                   public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(SignalTest, AStormChangesNothing) {
    const SignalCase c = SignalCases()[std::get<0>(GetParam())];
    const bool restart = std::get<1>(GetParam());
    if (c.realPause) qd_sleep_set_hook(nullptr);
    qd_net_ops ops = *qd_net_system_ops();
    ops.pfnSetTimeouts = ShortTimeouts;
    ops.pfnRecv = CountingRecv;
    ops.pfnPoll = CountingPoll;
    qd_net_set_ops(&ops);

    const Outcome plain = Run(c.scripts, c.recvTimeoutMs, kEarlier);
    g_interrupted = 0;
    g_signals = 0;
    Outcome stormy;
    {
        const SignalStorm storm(restart);
        stormy = Run(c.scripts, c.recvTimeoutMs, kEarlier);
    }
    EXPECT_GT(g_signals.load(), 20);
    EXPECT_GT(g_interrupted.load(), 0) << "no wait was interrupted";
    for (const Outcome &o : {plain, stormy}) {
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.errorNo, c.errorNo == -1 ? kEarlier : c.errorNo);
        if (c.pauses >= 0) {
            EXPECT_EQ(o.pauses, c.pauses);
        }
    }
    EXPECT_EQ(stormy.requests, plain.requests);
    EXPECT_EQ(stormy.connects, plain.connects);
    // The pause is a second with signals too, neither cut nor lengthened.
    if (c.realPause) {
        EXPECT_GT(stormy.elapsedMs, plain.elapsedMs - 300);
        EXPECT_LT(stormy.elapsedMs, plain.elapsedMs + 300);
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, SignalTest,
                         ::testing::Combine(::testing::Range<size_t>(0, SignalCases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
                             return std::string(SignalCases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_SaRestart" : "_NoSaRestart");
                         });

// A send blocked on a server that does not read: the signals interrupt it,
// and it neither fails nor is sent again over a new connection; the
// cancel still ends it.
TEST_F(WaitsTest, AStormDoesNotFailABlockedSend) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "SA_RESTART" : "no SA_RESTART");
        qd_net_ops ops = *qd_net_system_ops();
        ops.pfnSetTimeouts = SmallSendBuffer;
        ops.pfnSend = BlockedSend;
        ops.pfnConnect = CountingConnect;
        ops.pfnPoll = CountingPoll;
        qd_net_set_ops(&ops);
        g_recvTimeoutMs = 0;
        g_connects = 0;
        g_interrupted = 0;
        DeafListener listener;
        QDQVR_SERVER_ADDRESS address = {"127.0.0.1", listener.port()};
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(nullptr, &address, &connected), 0);
        QueryingTask *task = Task();
        g_lErrorNo = kEarlier;
        std::thread canceller;
        {
            AlarmBlockedForNewThreads blocked;
            canceller = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                QDQVR_CancelCall();
            });
        }
        int32_t rc = 0;
        {
            SignalStorm storm(restart);
            rc = QDQVR_CommitCollectTask(task);
        }
        canceller.join();
        EXPECT_EQ(rc, QDQVR_E_CANCELLED);
        EXPECT_GT(g_interrupted.load(), 0) << "the send was never interrupted";
        EXPECT_EQ(g_connects.load(), 1);
        EXPECT_EQ(g_lErrorNo, kEarlier);
        QDQVR_DisconnectVipHub(1);
    }
}

// ---- The error number a call leaves ----

enum Reply { kOk, kRefused, kClose };

struct ErrorCase {
    int delayMs;
    Reply reply;
    int32_t code, status;
    int32_t errorNo;  // -1: the earlier one stays
};

// The real 2-second receive time-out: a reply within it keeps the earlier
// error number, one after it runs out in full leaves EAGAIN, a close
// leaves 0 (what the closing receive reports).
const ErrorCase kErrorCases[] = {
    {0, kOk, 0, 200, -1},         {60, kOk, 0, 200, -1},
    {300, kOk, 0, 200, -1},       {1900, kOk, 0, 200, -1},
    {2100, kOk, 0, 200, EAGAIN},  {0, kRefused, 7, 503, -1},
    {60, kRefused, 7, 503, -1},   {300, kRefused, 7, 503, -1},
    {1900, kRefused, 7, 503, -1}, {2100, kRefused, 7, 503, EAGAIN},
    {0, kClose, 108, -1, 0},      {60, kClose, 108, -1, 0},
    {300, kClose, 108, -1, 0},    {1900, kClose, 108, -1, 0},
    {2100, kClose, 108, -1, 0},
};

class ErrorNumberTest : public WaitsTest,
                        public ::testing::WithParamInterface<std::tuple<size_t, int32_t>> {};

TEST_P(ErrorNumberTest, KeptOnlyForAWholeTimeOutOrAFailure) {
    const ErrorCase &c = kErrorCases[std::get<0>(GetParam())];
    const int32_t earlier = std::get<1>(GetParam());
    ServerStep step =
        c.reply == kClose
            ? ServerStep::Stall(c.delayMs)
            : Delayed(ServerStep::Answer(FluxReply(c.reply == kOk ? 200 : 503)), c.delayMs);
    const Outcome o = Run({{step}}, 0, earlier);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.errorNo, c.errorNo == -1 ? earlier : c.errorNo);
    EXPECT_EQ(o.requests, 1);
    EXPECT_EQ(o.pauses, c.delayMs > 2000 ? 1 : 0);
}

std::string ErrorCaseName(const ::testing::TestParamInfo<std::tuple<size_t, int32_t>> &info) {
    const ErrorCase &c = kErrorCases[std::get<0>(info.param)];
    static const char *const kReplies[] = {"200", "503", "Close"};
    return "After" + std::to_string(c.delayMs) + "ms_" + kReplies[c.reply] + "_Earlier" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Waits, ErrorNumberTest,
                         ::testing::Combine(::testing::Range<size_t>(0, sizeof(kErrorCases) /
                                                                            sizeof(kErrorCases[0])),
                                            ::testing::Values(0, ECONNREFUSED)),
                         ErrorCaseName);

}  // namespace
}  // namespace clienttest
