// Call objects in a libuv loop through qdqvr_uv.h: calls of the scripted
// servers' kinds give the blocking calls' codes, and a soak of 1,000 calls
// at once against a server that answers, refuses, closes, resets or
// answers late leaves every call done, nothing allocated and no descriptor
// open.
#include <dirent.h>
#include <unistd.h>

#include "client_fixture.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#ifdef QD_HAVE_LIBUV
#include "qdqvr_uv.h"

namespace clienttest {
namespace {

std::string FluxReply(int64_t remain) {
    return JsonReply(
        "{\"result\":0,\"token_error\":0,\"message\":\"ok\",\"capacity\":1000,"
        "\"remain\":" +
        std::to_string(remain) + "}");
}

int OpenFds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

struct Done {
    int calls = 0;
    std::vector<int32_t> codes;
    std::vector<int64_t> remains;
};

void OnClosed(uv_handle_t *handle) { delete static_cast<QDQVR_UV_CALL *>(handle->data); }

void OnDone(QDQVR_UV_CALL *c, int32_t code) {
    Done *done = static_cast<Done *>(c->pUser);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    EXPECT_EQ(QDQVR_TakeCallResult(c->pCall, &result, nullptr), code);
    done->codes.push_back(code);
    done->remains.push_back(result != nullptr ? result->llRemain : -1);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    QDQVR_DestroyCall(c->pCall);
    QDQVR_UvClose(c, OnClosed);
}

// Runs n flux calls at once in a fresh loop until all are done.
Done RunFlux(int n) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    Done done;
    for (int i = 0; i < n; ++i) {
        QDQVR_UV_CALL *c = new QDQVR_UV_CALL;
        EXPECT_EQ(QDQVR_UvStart(&loop, c, QDQVR_CALL_QUERY_FLUX, nullptr, OnDone, &done), 0);
    }
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    return done;
}

class UvAdapterTest : public ClientTest {};

TEST_F(UvAdapterTest, CodesOfTheBlockingCall) {
    struct Case {
        std::vector<qdtest::ConnectionScript> scripts;
        int32_t code;
        int64_t remain;
        int requests;
    };
    const Case cases[] = {
        {{{ServerStep::Answer(FluxReply(7))}}, 0, 7, 1},
        {{{ServerStep::Answer(HttpReply(503, "{}"))}}, QDQVR_E_REPLY, -1, 1},
        {{{ServerStep::CloseAfterRequest()}, {ServerStep::Answer(FluxReply(8))}}, 0, 8, 2},
        {{{ServerStep::CloseAfterRequest(true)}, {ServerStep::CloseAfterRequest()}},
         QDQVR_E_CLOSED,
         -1,
         2},
    };
    for (const Case &c : cases) {
        ScriptServer vip(c.scripts);
        Connect(&vip);
        const Done done = RunFlux(1);
        ASSERT_EQ(done.codes.size(), 1u);
        EXPECT_TRUE(done.codes[0] == c.code ||
                    (c.code == QDQVR_E_CLOSED && done.codes[0] == QDQVR_E_RECEIVE))
            << done.codes[0];
        EXPECT_EQ(done.remains[0], c.remain);
        vip.Stop();
        EXPECT_EQ(vip.requestCount(), c.requests);
        QDQVR_DisconnectVipHub(1);
    }
}

bool RunningOnValgrind() {
#if __has_include(<valgrind/valgrind.h>)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// A thousand calls at once, every fifth connection answering, refusing,
// closing, resetting or answering late; connections beyond the script
// are closed at once (what a second attempt meets).
TEST_F(UvAdapterTest, SoakOfAThousandCallsWithFaults) {
    // Under valgrind, which runs one thread at a time and needs one of its
    // own per server thread, a tenth: what it looks for (leaks, bad
    // accesses) shows as well, and the calls' timing no longer holds.
    const bool valgrind = RunningOnValgrind();
    const int kCalls = valgrind ? 100 : 1000;
    // libuv keeps a pipe of its own for the process from the first loop on.
    uv_loop_t warm;
    uv_loop_init(&warm);
    uv_loop_close(&warm);
    QDQVR_EmptyConnectionPool();  // what earlier calls left idle there
    const int fdsBefore = OpenFds();
    std::vector<qdtest::ConnectionScript> scripts;
    for (int i = 0; i < kCalls; ++i) {
        switch (i % 5) {
            case 0:
                scripts.push_back({ServerStep::Answer(FluxReply(1))});
                break;
            case 1:
                scripts.push_back({ServerStep::Answer(HttpReply(503, "{}"))});
                break;
            case 2:
                scripts.push_back({ServerStep::CloseAfterRequest()});
                break;
            case 3:
                scripts.push_back({ServerStep::CloseAfterRequest(true)});
                break;
            default:
                scripts.push_back({Delayed(ServerStep::Answer(FluxReply(2)), 150)});
                break;
        }
    }
    {
        ScriptServer vip(scripts);
        Connect(&vip);
        const Done done = RunFlux(kCalls);
        ASSERT_EQ(done.codes.size(), static_cast<size_t>(kCalls));
        int ok = 0;
        for (size_t i = 0; i < done.codes.size(); ++i) {
            const int32_t rc = done.codes[i];
            EXPECT_TRUE(rc == 0 || rc == QDQVR_E_REPLY || rc == QDQVR_E_RECEIVE ||
                        rc == QDQVR_E_CLOSED || rc == QDQVR_E_SEND)
                << rc;
            if (rc == 0) ++ok;
        }
        // The answering connections (two in five) gave their calls a reply;
        // under valgrind the server's threads may answer after a receive
        // gave up.
        if (!valgrind) {
            EXPECT_GE(ok, kCalls / 5);
        }
        QDQVR_DisconnectVipHub(1);
        // The pool keeps the kept-alive connections until their idle
        // time-out, closed by the server or not.
        QDQVR_EmptyConnectionPool();
    }
    // The server's threads may still be closing their ends.
    for (int i = 0; i < 100 && OpenFds() > fdsBefore; ++i) usleep(20 * 1000);
    EXPECT_EQ(OpenFds(), fdsBefore);
}

}  // namespace
}  // namespace clienttest

#endif  // QD_HAVE_LIBUV
