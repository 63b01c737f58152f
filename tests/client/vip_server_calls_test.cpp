// Query VIP server and enter high speed channel against a scripted VIP
// server: the commit precondition, the copies into the caller's records
// (peers, servers, texts), the collect report after a channel reply
// without peers, and when no report is made.
#include <string>

#include "client_fixture.h"

#if defined(QD_HAVE_NLOHMANN)

namespace clienttest {
namespace {

// Scripts the server's JSON answers, runs the exported calls through the client and then checks
// both sides: the records handed back to the caller and the requests the server noted. The small
// builders make reply bodies whose field values mostly differ from one another, so a value copied
// into the wrong field shows up. Each test scripts its connections first, then calls Connect, and
// destroys every record a successful call gave it. A server query also needs an earlier commit on
// the same task whose result is 0. Without nlohmann-json all of this is left out and one skipped
// test stands in.
json AccelerateBody(int result) {
    return {{"result", result}, {"token_error", 0}, {"message", "m"},
            {"capacity", 1},    {"remain", 1},      {"needed", 1}};
}

// Only the result varies. The token error and the three texts are fixed, and the tests compare
// against these literals, so a change here must be made there too.
json VipServerBody(int result) {
    return {{"result", result},
            {"token_error", 4},
            {"message", "here"},
            {"url", "http://vip.test/f"},
            {"cookie", "vc=1"}};
}

// The UDP port is derived as port + 1, so Peer(id, 80) must come back as 80 and 81; equal ports
// would hide a swap. The peer_ip value is above 2147483647, so it also shows a copy that goes
// wrong through a signed 32-bit value.
json Peer(const std::string &id, int port) {
    return {{"peer_id", id},  {"peer_ip", 3232235777ll}, {"tcp_port", port}, {"udp_port", port + 1},
            {"res_level", 1}, {"res_use_level", 2},      {"capability", 3},  {"cdn_type", 4}};
}

// Nests one "mtsca" entry, one "stsca" entry and one "cdn" entry, with the peers and servers at
// the innermost level. "needed" appears twice on purpose, 3 at the top and 4 inside. By default
// servers is an empty array, not a JSON null.
json ChannelBody(int result, json peers, json servers = json::array()) {
    return {
        {"result", result},
        {"token_error", 6},
        {"message", "go"},
        {"capacity", 10},
        {"remain", 5},
        {"needed", 3},
        {"mtsca",
         json::array(
             {{{"stsca", json::array({{{"code", 12},
                                       {"needed", 4},
                                       {"cdn", json::array({{{"verify_info", "v-1"},
                                                             {"peerlist", peers},
                                                             {"serverlist", servers}}})}}})}}})}};
}

std::string CollectReply() {
    return JsonReply({{"result", 0}, {"message", "ok"}, {"token_error", 0}});
}

// Keeps the order in which the server lists its requests, so one comparison with an expected
// vector checks number, order and target together.
std::vector<std::string> Paths(const ScriptServer &server) {
    std::vector<std::string> out;
    for (const ServerRequest &r : server.requests()) out.push_back(r.path);
    return out;
}

const std::string kChannelPath = "/high_speed_channel/use_speedup_channel";
const std::string kCollectPath = "/high_speed_channel/commit_collect_resource";

using VipServerCallsTest = ClientTest;

TEST_F(VipServerCallsTest, QueryVipServerIsRefusedUntilACommitWithResultZero) {
    // All three answers belong to one connection and are used in order. A refused query must
    // therefore send nothing: it would use up the answer meant for the next commit.
    ScriptServer vip({{ServerStep::Answer(JsonReply(AccelerateBody(501))),
                       ServerStep::Answer(JsonReply(AccelerateBody(0))),
                       ServerStep::Answer(JsonReply(VipServerBody(500)))}});
    Connect(&vip);
    QueryingTask *task = Task();
    // The pointer starts at a real record and the status at 33, so finding both unchanged proves
    // that a refused call writes to neither output.
    QDQVR_QUERY_VIP_SERVER_RESULT sentinel;
    QDQVR_QUERY_VIP_SERVER_RESULT *result = &sentinel;
    int32_t status = 33;
    EXPECT_EQ(QDQVR_QueryAccelerateVipServer(task, &result, &status), QDQVR_E_NOT_COMMITTED);
    EXPECT_EQ(result, &sentinel);
    EXPECT_EQ(status, 33);
    // Nothing has been accepted even though Connect has run, so the refusal comes before any
    // connection is opened.
    EXPECT_EQ(vip.accepted(), 0);

    QDQVR_ACCELERATE_PAY_STATUS *pay = nullptr;
    ASSERT_EQ(QDQVR_CommitAccelerate(task, &pay, nullptr), 0);  // 501: mapped to 106
    EXPECT_EQ(pay->lResult, 106);
    QDQVR_DestroyAcceleratePayStatus(pay);
    // The commit call itself returned 0, but its record holds 106. The precondition looks at the
    // commit's result, not at whether the call went through, and the count stays at the commit's
    // one request.
    EXPECT_EQ(QDQVR_QueryAccelerateVipServer(task, &result, &status), QDQVR_E_NOT_COMMITTED);
    EXPECT_EQ(vip.requestCount(), 1);

    ASSERT_EQ(QDQVR_CommitAccelerate(task, &pay, nullptr), 0);
    QDQVR_DestroyAcceleratePayStatus(pay);
    // Until this call succeeds, result still points at the sentinel on the stack. The ASSERT ends
    // the test on failure, so the destroy call below never gets that address.
    ASSERT_EQ(QDQVR_QueryAccelerateVipServer(task, &result, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result->lResult, -1);  // 500 from the VIP server reply
    EXPECT_EQ(result->lTokenError, 4);
    EXPECT_STREQ(result->pszMessage, "here");
    EXPECT_STREQ(result->pszVipUrl, "http://vip.test/f");
    EXPECT_STREQ(result->pszCookie, "vc=1");
    EXPECT_EQ(QDQVR_DestoryQueryVipServerResult(result), 0);

    // Requests 0 and 1 are the two commits, so the query is at index 2. The count is asserted
    // first because a shorter list would be indexed past its end.
    ASSERT_EQ(vip.requestCount(), 3);
    const ServerRequest request = vip.requests()[2];
    EXPECT_EQ(request.path, "/high_speed_channel/get_vip_url");
    json body = RequestJson(request);
    EXPECT_EQ(body["gcid"], Hex(kGcid, 20));
    EXPECT_EQ(body["cid"], Hex(kCid, 20));
    EXPECT_EQ(body["filesize"], 1048576);
    // The query identifies the file by its two hashes and size alone, unlike the channel request,
    // which carries the task's URL.
    EXPECT_FALSE(body.contains("url"));
}

TEST_F(VipServerCallsTest, QueryVipServerKeepsOtherResultsAndNullTexts) {
    // The body holds nothing but the result. 501 must stay 501 here, although a commit turns the
    // same number into 106 and this query turns 500 into -1. Absent texts must become null
    // pointers, not empty strings.
    json body = {{"result", 501}};
    ScriptServer vip(
        {{ServerStep::Answer(JsonReply(AccelerateBody(0))), ServerStep::Answer(JsonReply(body))}});
    Connect(&vip);
    QueryingTask *task = Task();
    QDQVR_ACCELERATE_PAY_STATUS *pay = nullptr;
    ASSERT_EQ(QDQVR_CommitAccelerate(task, &pay, nullptr), 0);
    QDQVR_DestroyAcceleratePayStatus(pay);
    QDQVR_QUERY_VIP_SERVER_RESULT *result = nullptr;
    ASSERT_EQ(QDQVR_QueryAccelerateVipServer(task, &result, nullptr), 0);
    EXPECT_EQ(result->lResult, 501);
    EXPECT_EQ(result->pszMessage, nullptr);
    EXPECT_EQ(result->pszVipUrl, nullptr);
    EXPECT_EQ(result->pszCookie, nullptr);
    QDQVR_DestoryQueryVipServerResult(result);
}

TEST_F(VipServerCallsTest, ChannelCopiesFiguresPeersAndServers) {
    // The second server has no cookie, so its record must hold a null there and not the first
    // server's "c1".
    json servers =
        json::array({{{"vip_url", "http://s1"}, {"cookie", "c1"}}, {{"vip_url", "http://s2"}}});
    ScriptServer vip({{ServerStep::Answer(ChannelReply(
        ChannelBody(0, json::array({Peer("ABCDEFGHIJKLMNOP", 80), Peer("xy", 90)}), servers)))}});
    Connect(&vip);
    QDQVR_QUERY_VIP_RESOURCE_RESULT *result = nullptr;
    int32_t status = 0;
    ASSERT_EQ(QDQVR_EnterHighSpeedChannelImmediate(Task(), &result, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result->lResult, 0);
    EXPECT_EQ(result->lTokenError, 6);
    EXPECT_EQ(result->ulCode, 12u);
    EXPECT_STREQ(result->pszMessage, "go");
    EXPECT_STREQ(result->pszVerifyInfo, "v-1");
    EXPECT_EQ(result->llCapacity, 10);
    EXPECT_EQ(result->llRemain, 5);
    // The last "needed" wins; nlohmann-json writes keys in sorted order, so
    // the top level's comes after the one inside "mtsca".
    EXPECT_EQ(result->llNeeded, 3);
    ASSERT_EQ(result->lPeerCount, 2);
    // The id is a field of 16 bytes with no terminator when full, so it is compared by length; a C
    // string comparison would read on into the next field.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(result->pPeers[0].abPeerId), 16),
              "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(result->pPeers[0].ullPeerIp, 3232235777ull);
    EXPECT_EQ(result->pPeers[0].usTcpPort, 80);
    EXPECT_EQ(result->pPeers[0].usUdpPort, 81);
    EXPECT_EQ(result->pPeers[0].ulResLevel, 1u);
    EXPECT_EQ(result->pPeers[0].ulResUseLevel, 2u);
    EXPECT_EQ(result->pPeers[0].ulCapability, 3u);
    EXPECT_EQ(result->pPeers[0].ulCdnType, 4u);
    EXPECT_EQ(result->pPeers[1].usTcpPort, 90);
    // A short id is padded with zero bytes: 2 characters and 14 zeros make 16.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(result->pPeers[1].abPeerId), 16),
              std::string("xy") + std::string(14, '\0'));
    ASSERT_EQ(result->lServerCount, 2);
    EXPECT_STREQ(result->pServers[0].pszVipUrl, "http://s1");
    EXPECT_STREQ(result->pServers[0].pszCookie, "c1");
    EXPECT_STREQ(result->pServers[1].pszVipUrl, "http://s2");
    EXPECT_EQ(result->pServers[1].pszCookie, nullptr);
    EXPECT_EQ(QDQVR_DestoryEnterHighSpeedChannelImmediateResult(result), 0);

    // One request, in the body alphabet's Base64, carrying the task.
    ASSERT_EQ(Paths(vip), std::vector<std::string>({kChannelPath}));
    json body = RequestJson(vip.requests()[0]);
    ASSERT_TRUE(body.is_object()) << vip.requests()[0].body;
    EXPECT_EQ(body["mta"][0]["url"], "http://example.test/a/file.bin");
}

// A channel reply with result 0 and no peer makes the call report the task
// before it returns; any other reply makes no report.
TEST_F(VipServerCallsTest, CollectReportOnlyForResultZeroWithoutPeers) {
    struct Case {
        json body;
        bool report;
    };
    // The second and third cases each break one half of the condition: a peer is present, or the
    // result is not 0.
    const Case cases[] = {{ChannelBody(0, json::array()), true},
                          {ChannelBody(0, json::array({Peer("p", 1)})), false},
                          {ChannelBody(3, json::array()), false}};
    for (const Case &c : cases) {
        // The collect answer is scripted even where no report is expected, so an unwanted report
        // would be answered and appear in the path list.
        ScriptServer vip(
            {{ServerStep::Answer(ChannelReply(c.body)), ServerStep::Answer(CollectReply())}});
        Connect(&vip);
        QDQVR_QUERY_VIP_RESOURCE_RESULT *result = nullptr;
        ASSERT_EQ(QDQVR_EnterHighSpeedChannelImmediate(Task(), &result, nullptr), 0);
        EXPECT_EQ(result->lResult, c.body["result"].get<int>());
        QDQVR_DestoryEnterHighSpeedChannelImmediateResult(result);
        // The report has been answered before the call returned.
        std::vector<std::string> want = {kChannelPath};
        if (c.report) want.push_back(kCollectPath);
        EXPECT_EQ(Paths(vip), want) << c.body.dump();
        if (c.report) {
            json report = RequestJson(vip.requests()[1]);
            EXPECT_EQ(report["mt"]["refer_url"], "http://example.test/");
            EXPECT_EQ(report["mt"]["cookies"], "sid=1");
        }
        // Each round has its own server, so the client lets go of this one before it is destroyed
        // and the next Connect starts afresh.
        QDQVR_DisconnectVipHub(1);
    }
}

TEST_F(VipServerCallsTest, NoCollectReportAfterASecondAttempt) {
    // The second connection's reply, result 0 without peers, would bring a report on a first
    // attempt. Here it answers a repeated request, so the collect answer after it must stay
    // unused.
    ScriptServer vip({{ServerStep::CloseAfterRequest()},
                      {ServerStep::Answer(ChannelReply(ChannelBody(0, json::array()))),
                       ServerStep::Answer(CollectReply())}});
    Connect(&vip);
    QDQVR_QUERY_VIP_RESOURCE_RESULT *result = nullptr;
    ASSERT_EQ(QDQVR_EnterHighSpeedChannelImmediate(Task(), &result, nullptr), 0);
    EXPECT_EQ(result->lPeerCount, 0);
    QDQVR_DestoryEnterHighSpeedChannelImmediateResult(result);
    // Stopping the server first makes the list final before it is compared.
    vip.Stop();
    EXPECT_EQ(Paths(vip), std::vector<std::string>({kChannelPath, kChannelPath}));
}

TEST_F(VipServerCallsTest, FailedCollectReportIsSilent) {
    ScriptServer vip({{ServerStep::Answer(ChannelReply(ChannelBody(0, json::array()))),
                       ServerStep::CloseAfterRequest()}});
    Connect(&vip);
    QDQVR_QUERY_VIP_RESOURCE_RESULT *result = nullptr;
    int32_t status = 0;
    // The report's connection is closed without an answer, yet the call keeps the channel reply's
    // code, status and record. The socket must end as -1, so the broken connection is not kept for
    // the next call.
    ASSERT_EQ(QDQVR_EnterHighSpeedChannelImmediate(Task(), &result, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_STREQ(result->pszVerifyInfo, "v-1");
    QDQVR_DestoryEnterHighSpeedChannelImmediateResult(result);
    EXPECT_EQ(Paths(vip), std::vector<std::string>({kChannelPath, kCollectPath}));
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(VipServerCallsTest, MissingArgumentsAndIdentity) {
    ScriptServer vip({});
    Connect(&vip);
    QueryingTask *task = Task();
    // Marks the task as committed by hand, so the codes below cannot come from the commit
    // precondition.
    task->bAccelerateCommitted = 1;
    QDQVR_QUERY_VIP_SERVER_RESULT *server = nullptr;
    QDQVR_QUERY_VIP_RESOURCE_RESULT *channel = nullptr;
    EXPECT_EQ(QDQVR_QueryAccelerateVipServer(nullptr, &server, nullptr), 1);
    EXPECT_EQ(QDQVR_QueryAccelerateVipServer(task, nullptr, nullptr), 1);
    EXPECT_EQ(QDQVR_EnterHighSpeedChannelImmediate(nullptr, &channel, nullptr), 1);
    EXPECT_EQ(QDQVR_EnterHighSpeedChannelImmediate(task, nullptr, nullptr), 1);
    g_ulEnvFlag = 3;
    EXPECT_EQ(QDQVR_QueryAccelerateVipServer(task, &server, nullptr), 6);
    EXPECT_EQ(QDQVR_EnterHighSpeedChannelImmediate(task, &channel, nullptr), 6);
    // The identity comes before the commit precondition.
    task->bAccelerateCommitted = 0;
    g_ulEnvFlag = 1;
    // An uncommitted task alone would give QDQVR_E_NOT_COMMITTED; getting 4 shows which check runs
    // first.
    EXPECT_EQ(QDQVR_QueryAccelerateVipServer(task, &server, nullptr), 4);
    vip.Stop();
    EXPECT_EQ(vip.accepted(), 0);
}

TEST_F(VipServerCallsTest, AllocationFailuresWhileCopyingTheChannelReply) {
    json servers = json::array({{{"vip_url", "http://s1"}, {"cookie", "c1"}},
                                {{"vip_url", "http://s2"}, {"cookie", "c2"}}});
    // Built once, outside the failing runs. With two peers and result 0 no collect report follows,
    // so each exchange takes just one scripted answer.
    const std::string reply =
        ChannelReply(ChannelBody(0, json::array({Peer("p1", 1), Peer("p2", 2)}), servers), nullptr);
    // Every connection gives one answer, so the 600 limit how many requests the warm call and all
    // the failing runs may make together.
    std::vector<qdtest::ConnectionScript> scripts(600, {ServerStep::Answer(reply)});
    ScriptServer vip(scripts);
    Connect(&vip);
    QueryingTask *task = Task();
    QDQVR_QUERY_VIP_RESOURCE_RESULT *warm = nullptr;  // makes the parser's kept buffer
    ASSERT_EQ(QDQVR_EnterHighSpeedChannelImmediateImpl(task, &warm, nullptr), 0);
    QDQVR_DestoryEnterHighSpeedChannelImmediateResult(warm);
    int failures = qdtest::ForEachAllocationFailure([&] {
        QDQVR_QUERY_VIP_RESOURCE_RESULT *result = nullptr;
        int32_t rc = QDQVR_EnterHighSpeedChannelImmediateImpl(task, &result, nullptr);
        EXPECT_TRUE(rc == 0 || rc == QDQVR_E_NOMEM || rc == QDQVR_E_REPLY) << rc;
        // All or nothing: a record comes back exactly when the code is 0, never a partly filled
        // one with an error.
        EXPECT_EQ(rc == 0, result != nullptr);
        if (result != nullptr) {
            EXPECT_EQ(result->lServerCount, 2);
            // The last text of the last server is checked, so a copy cut short by a failed
            // allocation cannot pass as success.
            EXPECT_STREQ(result->pServers[1].pszCookie, "c2");
        }
        // Also reached with a null pointer after a failed run, so the destroy function has to
        // accept null.
        QDQVR_DestoryEnterHighSpeedChannelImmediateResult(result);
    });
    // Keeps the test from passing emptily when hardly any allocation was made to fail.
    EXPECT_GT(failures, 8);
}

}  // namespace
}  // namespace clienttest

#else

// The JSON builders need the library, so a build without it reports a skip instead of silently
// having no tests here.
TEST(VipServerCalls, NeedsTheTestOracles) { GTEST_SKIP() << "built without nlohmann-json"; }

#endif
