// Call objects driven from an epoll loop (through qdqvr_epoll.h) against
// scripted servers: for every kind, the object gives what the blocking call
// gives on the same script (code, status, result, the requests the servers
// got); many run at once from one thread; and a cancel or a destroy in any
// state closes the call's socket and leaves nothing allocated.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "client_fixture.h"
#include "epoll_loop.h"
#include "qdqvr_epoll.h"

#if defined(QD_HAVE_NLOHMANN) && defined(QD_HAVE_OPENSSL)

namespace clienttest {
namespace {

json AccelerateBody(int result) {
    return {{"result", result}, {"token_error", 0}, {"message", "m"},
            {"capacity", 1},    {"remain", 9},      {"needed", 1}};
}

json VipServerBody() {
    return {{"result", 0},
            {"token_error", 0},
            {"message", "here"},
            {"url", "http://vip.test/f"},
            {"cookie", "vc=1"}};
}

// The peer list is the part that matters: when it is empty, the channel call goes on to send a
// collect report. json::array is spelled out because nlohmann json reads a brace list of
// string-keyed pairs as an object.
json ChannelBody(json peers) {
    return {{"result", 0},
            {"token_error", 0},
            {"message", "go"},
            {"capacity", 10},
            {"remain", 5},
            {"needed", 3},
            {"mtsca",
             json::array(
                 {{{"stsca",
                    json::array({{{"code", 12},
                                  {"needed", 4},
                                  {"cdn", json::array({{{"verify_info", "v-1"},
                                                        {"peerlist", peers},
                                                        {"serverlist", json::array()}}})}}})}}})}};
}

// The ll suffix is needed because the number is larger than a 32-bit int can hold. The UDP port is
// the TCP port plus one, so Peer("p1", 1) has ports 1 and 2.
json Peer(const std::string &id, int port) {
    return {{"peer_id", id},  {"peer_ip", 3232235777ll}, {"tcp_port", port}, {"udp_port", port + 1},
            {"res_level", 1}, {"res_use_level", 2},      {"capability", 3},  {"cdn_type", 4}};
}

std::string CollectReply() {
    return JsonReply({{"result", 0}, {"message", "ok"}, {"token_error", 0}});
}

// The remain value acts as a marker: scripts give different ones, and since it ends up in the
// digest, it shows which answer a call used.
std::string FluxReply(int64_t remain) {
    return JsonReply({{"result", 0},
                      {"token_error", 0},
                      {"message", "ok"},
                      {"capacity", 1000},
                      {"remain", remain}});
}

// With 0 the hub still gives a proper answer, only without peers, which is what the reporting
// cases need. Two peers are named peer-a and peer-b.
ServerStep HubAnswer(int peers) {
    std::vector<CdnPeer> list;
    for (int i = 0; i < peers; ++i)
        list.push_back({std::string("peer-") + char('a' + i), 0x0A000001ull, 80, 81, 1, 2, 3, 4});
    return ServerStep::AnswerAndClose(ShubReply(CdnReplyBody(0, {list})));
}

// What a call left: its code, status, a digest of its result, and the
// requests each server got.
struct Outcome {
    // -100 marks a value that was not written. A call that leaves its status alone must do so in
    // both forms, or the two outcomes differ.
    int32_t code = -100;
    int32_t status = -100;
    std::string result;
    std::string vipRequests;
    std::string hubRequests;
    bool operator==(const Outcome &o) const {
        return code == o.code && status == o.status && result == o.result &&
               vipRequests == o.vipRequests && hubRequests == o.hubRequests;
    }
};

// GoogleTest finds this operator in the namespace of Outcome and prints both sides with it when a
// comparison fails.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << "code " << o.code << ", status " << o.status << ", result [" << o.result
               << "], vip [" << o.vipRequests << "], hub [" << o.hubRequests << "]";
}

// A digest of the result the call left in *slot (freed here).
std::string Digest(int32_t kind, void *slot, int32_t exists) {
    // This kind gives a plain number and allocates no result, so there is nothing to free.
    if (kind == QDQVR_CALL_RESOURCE_EXIST) return "exists " + std::to_string(exists);
    // Covers failed calls and the collect call, which has no result. It also keeps a null away
    // from the default branch below, which would read it as a CDN record.
    if (slot == nullptr) return "none";
    std::string out;
    // The low byte is the kind. The mask takes off QDQVR_CALL_ONE_ATTEMPT, so both forms of a call
    // share a branch.
    switch (kind & 0xFF) {
        // Each kind has its own record and its own destroy function, and the text is built before
        // the record goes. For AccelerateBody(0) it is "0 remain 9".
        case QDQVR_CALL_COMMIT_ACCELERATE: {
            auto *r = static_cast<QDQVR_ACCELERATE_PAY_STATUS *>(slot);
            out = std::to_string(r->lResult) + " remain " + std::to_string(r->llRemain);
            QDQVR_DestroyAcceleratePayStatus(r);
            break;
        }
        case QDQVR_CALL_QUERY_FLUX: {
            auto *r = static_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT *>(slot);
            out = std::to_string(r->lResult) + " remain " + std::to_string(r->llRemain);
            QDQVR_DestroyQueryVipHighSpeedFluxResult(r);
            break;
        }
        case QDQVR_CALL_QUERY_VIP_SERVER: {
            auto *r = static_cast<QDQVR_QUERY_VIP_SERVER_RESULT *>(slot);
            out = std::to_string(r->lResult) + " " + r->pszVipUrl + " " + r->pszCookie;
            QDQVR_DestoryQueryVipServerResult(r);
            break;
        }
        case QDQVR_CALL_ENTER_CHANNEL: {
            auto *r = static_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT *>(slot);
            out = std::to_string(r->lResult) + " peers " + std::to_string(r->lPeerCount) + " " +
                  (r->pszVerifyInfo != nullptr ? r->pszVerifyInfo : "-");
            QDQVR_DestoryEnterHighSpeedChannelImmediateResult(r);
            break;
        }
        default: {
            auto *r = static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(slot);
            out = std::to_string(r->lResult) + " peers " + std::to_string(r->lPeerCount);
            QDQVR_DestoryCdnPeerResourceInfo(r);
            break;
        }
    }
    return out;
}

// Paths are enough to compare runs, in the order they were received, and a repeated attempt shows
// as a repeated path. Whole requests would not match, since each Shub package takes a new sequence
// number.
std::string Paths(const ScriptServer &server) {
    std::string out;
    for (const ServerRequest &r : server.requests()) out += r.path + " ";
    return out;
}

// The blocking call of a kind.
int32_t Blocking(int32_t kind, void *task, void **slot, int32_t *exists, int32_t *status) {
    // The flag picks the Impl function, which makes a single attempt, so the object is compared
    // with the blocking call of the same persistence.
    const bool one = (kind & QDQVR_CALL_ONE_ATTEMPT) != 0;
    switch (kind & 0xFF) {
        case QDQVR_CALL_COMMIT_ACCELERATE:
            return (one ? QDQVR_CommitAccelerateImpl : QDQVR_CommitAccelerate)(
                task, reinterpret_cast<QDQVR_ACCELERATE_PAY_STATUS **>(slot), status);
        case QDQVR_CALL_QUERY_FLUX:
            return (one ? QDQVR_QueryVipHighSpeedFluxImpl : QDQVR_QueryVipHighSpeedFlux)(
                reinterpret_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT **>(slot), status);
        case QDQVR_CALL_COMMIT_COLLECT:
            // There is no status parameter here, so the outcome keeps -100, and the object form
            // has to leave its status untouched as well.
            return (one ? QDQVR_CommitCollectTaskImpl : QDQVR_CommitCollectTask)(task);
        case QDQVR_CALL_QUERY_VIP_SERVER:
            return (one ? QDQVR_QueryAccelerateVipServerImpl : QDQVR_QueryAccelerateVipServer)(
                task, reinterpret_cast<QDQVR_QUERY_VIP_SERVER_RESULT **>(slot), status);
        case QDQVR_CALL_ENTER_CHANNEL:
            return (one ? QDQVR_EnterHighSpeedChannelImmediateImpl
                        : QDQVR_EnterHighSpeedChannelImmediate)(
                task, reinterpret_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT **>(slot), status);
        case QDQVR_CALL_QUERY_CDN_PEER:
            return (one ? QDQVR_QueryAccelerateCdnPeerImpl : QDQVR_QueryAccelerateCdnPeer)(
                task, reinterpret_cast<QDQVR_CDN_PEER_RESOURCE_INFO **>(slot), status);
        // Resource exist has no Impl form, so the one-attempt flag makes no difference to it.
        default:
            return QDQVR_AccelerateResourceExist(task, exists, status);
    }
}

// The socket's inode, or 0 when fd is not open (a number the server's
// threads may have been given since is another inode).
ino_t Inode(int fd) {
    struct stat st;
    // The order of the tests matters: st is read only after fstat has filled it.
    return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The outer vectors hold one script for each connection a server accepts, and a script holds the
// steps on that connection. An empty vector is for a call that should not reach that server.
struct Case {
    const char *name;
    int32_t kind;
    std::vector<qdtest::ConnectionScript> vip;
    std::vector<qdtest::ConnectionScript> hub;
    bool committed;
    bool noToken;
};

// FluxSecondAttempt and FluxOneAttemptClosed play the same scripts: the first goes on to the
// answer with remain 8, the second ends with the closed connection. The channel's collect answer
// is a second step of the same connection, while the CDN peer call asks the hub and reports to the
// VIP server. The delay of 300 ms is longer than the receive time-out of 200 ms.
std::vector<Case> Cases() {
    const ServerStep collect = ServerStep::Answer(CollectReply());
    return {
        {"FluxOk", QDQVR_CALL_QUERY_FLUX, {{ServerStep::Answer(FluxReply(7))}}, {}, false, false},
        {"FluxRefused",
         QDQVR_CALL_QUERY_FLUX,
         {{ServerStep::Answer(HttpReply(503, "{}"))}},
         {},
         false,
         false},
        {"FluxSecondAttempt",
         QDQVR_CALL_QUERY_FLUX,
         {{ServerStep::CloseAfterRequest()}, {ServerStep::Answer(FluxReply(8))}},
         {},
         false,
         false},
        {"FluxOneAttemptClosed",
         QDQVR_CALL_QUERY_FLUX | QDQVR_CALL_ONE_ATTEMPT,
         {{ServerStep::CloseAfterRequest()}, {ServerStep::Answer(FluxReply(8))}},
         {},
         false,
         false},
        {"FluxAfterATimeOutAndAPause",
         QDQVR_CALL_QUERY_FLUX,
         {{Delayed(ServerStep::Answer(FluxReply(3)), 300)}},
         {},
         false,
         false},
        {"FluxWithoutToken", QDQVR_CALL_QUERY_FLUX, {}, {}, false, true},
        {"Accelerate",
         QDQVR_CALL_COMMIT_ACCELERATE,
         {{ServerStep::Answer(JsonReply(AccelerateBody(0)))}},
         {},
         false,
         false},
        {"Collect", QDQVR_CALL_COMMIT_COLLECT, {{collect}}, {}, false, false},
        {"VipServer",
         QDQVR_CALL_QUERY_VIP_SERVER,
         {{ServerStep::Answer(JsonReply(VipServerBody()))}},
         {},
         true,
         false},
        {"VipServerNotCommitted", QDQVR_CALL_QUERY_VIP_SERVER, {}, {}, false, false},
        {"ChannelWithoutPeersReports",
         QDQVR_CALL_ENTER_CHANNEL,
         {{ServerStep::Answer(ChannelReply(ChannelBody(json::array()))), collect}},
         {},
         false,
         false},
        {"ChannelWithPeers",
         QDQVR_CALL_ENTER_CHANNEL,
         {{ServerStep::Answer(ChannelReply(ChannelBody(json::array({Peer("p1", 1)}))))}},
         {},
         false,
         false},
        {"CdnPeerWithoutPeersReports",
         QDQVR_CALL_QUERY_CDN_PEER,
         {{collect}},
         {{HubAnswer(0)}},
         false,
         false},
        {"CdnPeerOneAttemptDoesNotReport",
         QDQVR_CALL_QUERY_CDN_PEER | QDQVR_CALL_ONE_ATTEMPT,
         {{collect}},
         {{HubAnswer(0)}},
         false,
         false},
        {"ResourceExists", QDQVR_CALL_RESOURCE_EXIST, {}, {{HubAnswer(2)}}, false, false},
        {"ResourceExistHubClosed",
         QDQVR_CALL_RESOURCE_EXIST,
         {},
         {{ServerStep::CloseAfterRequest()}, {HubAnswer(1)}},
         false,
         false},
    };
}

// The parameter is an index into Cases(), so test body and test name look up the same entry.
class CallObjectTest : public ClientTest, public ::testing::WithParamInterface<size_t> {
protected:
    // The call once on fresh servers playing the case's scripts: blocking,
    // or as an object in an epoll loop.
    Outcome Run(const Case &c, bool object) {
        ScriptServer vip(c.vip);
        ScriptServer hub(c.hub);
        Connect(&vip, &hub);
        if (c.noToken) g_ulEnvFlag &= ~static_cast<uint32_t>(QDQVR_ENV_TOKEN);
        QueryingTask *task = Task();
        // The VIP server query depends on this flag. Its case without the commit has no scripts,
        // since no request should go out.
        task->bAccelerateCommitted = c.committed ? 1 : 0;
        void *taskArg = (c.kind & 0xFF) == QDQVR_CALL_QUERY_FLUX ? nullptr : task;
        Outcome out;
        void *slot = nullptr;
        // -1 is neither of the answers yes and no, so an answer that was not written shows in the
        // digest.
        int32_t exists = -1;
        // The take function has one untyped output, and its meaning depends on the kind: an
        // int32_t for resource exist, a result pointer for the others. The wrong address would let
        // it write a value of the wrong size.
        void *slotArg = (c.kind & 0xFF) == QDQVR_CALL_RESOURCE_EXIST ? static_cast<void *>(&exists)
                                                                     : static_cast<void *>(&slot);
        if (object) {
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            // The vector gets its size before the start, because the start is given the address of
            // its element.
            std::vector<QDQVR_EPOLL_CALL> calls(1);
            EXPECT_EQ(QDQVR_EpollStart(ep, &calls[0], c.kind, taskArg, nullptr), 0);
            RunEpollLoop(calls, ep);
            // The result is taken while the object still exists, and from then on it belongs to
            // the caller; Digest frees it. The code must be the one the loop left in lCode.
            out.code = QDQVR_TakeCallResult(calls[0].pCall, slotArg, &out.status);
            EXPECT_EQ(out.code, calls[0].lCode);
            QDQVR_DestroyCall(calls[0].pCall);
            close(ep);
        } else {
            out.code = Blocking(c.kind, taskArg, &slot, &exists, &out.status);
        }
        out.result = Digest(c.kind, slot, exists);
        // A commit also changes the task, so the flag it leaves counts as part of the outcome and
        // is compared with the rest.
        if ((c.kind & 0xFF) == QDQVR_CALL_COMMIT_ACCELERATE)
            out.result += task->bAccelerateCommitted != 0 ? " committed" : "";
        // The servers are stopped before their records are read, so no request can be added during
        // the reading.
        vip.Stop();
        hub.Stop();
        out.vipRequests = Paths(vip);
        out.hubRequests = Paths(hub);
        // The blocking client keeps its connection between calls. Dropping it here makes the next
        // run connect to its own servers.
        QDQVR_DisconnectVipHub(1);
        for (void *t : tasks_) QDQVR_DestoryQueryingTask(t);
        // The tasks are freed already, so their pointers must leave the list before anything else
        // goes through it.
        tasks_.clear();
        // One test calls Run twice, so the fixture is set up again for the second run.
        SetUp();
        return out;
    }
};

TEST_P(CallObjectTest, GivesWhatTheBlockingCallGives) {
    // Taken as a copy because Cases() returns a temporary vector, and a reference to its element
    // would dangle.
    const Case c = Cases()[GetParam()];
    const Outcome blocking = Run(c, false);
    const Outcome object = Run(c, true);
    EXPECT_EQ(object, blocking);
}

// The end of the range follows the table, so a new case runs without a change here.
INSTANTIATE_TEST_SUITE_P(Kinds, CallObjectTest, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores, so the names in the table have to keep to that.
                             return std::string(Cases()[info.param].name);
                         });

class CallObjectLoopTest : public ClientTest {};

// A hundred calls at once from one thread, each on its own connection,
// the server answering each after 100 ms.
TEST_F(CallObjectLoopTest, ManyCallsInFlightAtOnce) {
    constexpr int kCalls = 100;
    // Every connection has its own script with one delayed answer, so a hundred connections are
    // needed for all calls to be served.
    std::vector<qdtest::ConnectionScript> scripts(kCalls,
                                                  {Delayed(ServerStep::Answer(FluxReply(5)), 100)});
    ScriptServer vip(scripts);
    Connect(&vip);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<QDQVR_EPOLL_CALL> calls(kCalls);
    for (QDQVR_EPOLL_CALL &c : calls)
        ASSERT_EQ(QDQVR_EpollStart(ep, &c, QDQVR_CALL_QUERY_FLUX, nullptr, nullptr), 0);
    // Receives the largest number of calls pending at one moment. The delay keeps the first call
    // open while the others start; one after another they would take about 10 seconds.
    int most = 0;
    RunEpollLoop(calls, ep, &most);
    EXPECT_EQ(most, kCalls);
    for (QDQVR_EPOLL_CALL &c : calls) {
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        // The status output may be null when the caller does not want it.
        EXPECT_EQ(QDQVR_TakeCallResult(c.pCall, &result, nullptr), 0);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->llRemain, 5);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        QDQVR_DestroyCall(c.pCall);
    }
    close(ep);
    // Exactly one request for each call, so none was lost and none was repeated.
    EXPECT_EQ(vip.requestCount(), kCalls);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);  // the blocking client's record untouched
}

// Cancelled or destroyed before its first drive, while it waits for the
// reply, in a pause, and once done with its result not taken: its socket
// is closed, nothing is left allocated (the fixture checks), and a cancel
// ends it with 109.
TEST_F(CallObjectLoopTest, CancelAndDestroyInAnyState) {
    // Four states, each cancelled and destroyed, make eight rounds, with a script for each. The
    // stall of 5 seconds outlasts the receive time-out, so no round gets a reply.
    ScriptServer vip(std::vector<qdtest::ConnectionScript>(8, {ServerStep::Stall(5000)}));
    Connect(&vip);
    enum { kBeforeDrive, kReceiving, kPausing, kDone };
    for (int state : {kBeforeDrive, kReceiving, kPausing, kDone}) {
        for (bool cancel : {true, false}) {
            SCOPED_TRACE(std::to_string(state) + (cancel ? " cancel" : " destroy"));
            void *call = nullptr;
            ASSERT_EQ(QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call), 0);
            QDQVR_CALL_WAIT wait;
            int fd = -1;
            ino_t inode = 0;
            if (state != kBeforeDrive) {
                // The first drive opens the connection. The second reports the socket as writable,
                // after which the request is out and the call asks to read.
                ASSERT_EQ(QDQVR_DriveCall(call, 0), QDQVR_CALL_PENDING);
                ASSERT_EQ(QDQVR_DriveCall(call, QDQVR_WAIT_WRITE), QDQVR_CALL_PENDING);
                ASSERT_EQ(QDQVR_GetCallWait(call, &wait), QDQVR_CALL_PENDING);
                EXPECT_EQ(wait.lEvents, QDQVR_WAIT_READ);
                fd = wait.lFd;
                // The number alone would not prove a close, as it can be given out again. The
                // inode tells whether it is still the same socket.
                inode = Inode(fd);
                EXPECT_NE(inode, 0u);
            }
            if (state == kPausing) {
                // The 200 ms receive time-out runs out: the pause follows.
                usleep(250 * 1000);
                // No event is reported here: the call finds by the clock that its time has run
                // out.
                ASSERT_EQ(QDQVR_DriveCall(call, 0), QDQVR_CALL_PENDING);
                ASSERT_EQ(QDQVR_GetCallWait(call, &wait), QDQVR_CALL_PENDING);
                // During the pause there is no descriptor to watch, only a time to wait for. More
                // than 500 ms must be left, so that the cancel or destroy below surely falls
                // inside the pause.
                EXPECT_EQ(wait.lFd, -1);
                EXPECT_GT(wait.ulTimeoutMs, 500u);
            }
            if (state == kDone) {
                // Done is reached by a cancel, so the cancel in the next block is the second one
                // and must give the same code again.
                ASSERT_EQ(QDQVR_CancelCallObject(call), QDQVR_E_CANCELLED);
            }
            if (cancel) {
                EXPECT_EQ(QDQVR_CancelCallObject(call), QDQVR_E_CANCELLED);
                // Once ended, a call keeps its code: asking for its wait or driving it repeats the
                // code and does not start it again.
                EXPECT_EQ(QDQVR_GetCallWait(call, &wait), QDQVR_E_CANCELLED);
                EXPECT_EQ(QDQVR_DriveCall(call, QDQVR_WAIT_READ), QDQVR_E_CANCELLED);
                // The cancel itself closes the socket, without waiting for the destroy. A call
                // that was not driven has no descriptor, so fd is still -1 and there is nothing to
                // check.
                EXPECT_TRUE(fd < 0 || Inode(fd) != inode);
            }
            QDQVR_DestroyCall(call);
            // For the rounds without a cancel this is the check that counts: the destroy alone has
            // to close the socket.
            EXPECT_TRUE(fd < 0 || Inode(fd) != inode);
        }
    }
}

}  // namespace
}  // namespace clienttest

#endif  // QD_HAVE_NLOHMANN && QD_HAVE_OPENSSL
