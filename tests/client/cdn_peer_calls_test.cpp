// The CDN hub calls against a scripted hub speaking encrypted Shub frames
// (made and read here with OpenSSL): the request on the wire, the copy of
// the first resource's peers, the yes-or-no form, the collect report to the
// VIP server when the hub names no peer, and the second attempt.
#include <errno.h>

#include <string>

#include "client_fixture.h"

#if defined(QD_HAVE_NLOHMANN) && defined(QD_HAVE_OPENSSL)

namespace clienttest {
namespace {

// Runs the blocking hub queries against a hub that plays one script per connection, and checks
// both what the caller gets and what reaches each server. A test builds its replies with the
// helpers, points the two connection records at its servers and makes the calls. The fixture's VIP
// server acts as the witness for collect reports: its request count tells whether a query led to
// one. One test also replaces the resolver, which the base fixture's TearDown puts back.
std::vector<CdnPeer> Peers(int count, uint16_t firstPort) {
    std::vector<CdnPeer> out;
    // Values differ from peer to peer and between the two ports, so a mixed-up field shows.
    // Peers(3, 1000) ends with peer-c, TCP 1002, UDP 1102 and CDN type 2.
    for (int i = 0; i < count; ++i)
        out.push_back({std::string("peer-") + char('a' + i), 0x0A000001ull + i,
                       static_cast<uint16_t>(firstPort + i),
                       static_cast<uint16_t>(firstPort + 100 + i), 1u, 2u, 3u,
                       static_cast<uint32_t>(i)});
    return out;
}

// An empty outer list means a reply without resources, while {{}} means one resource without
// peers. The hub closes after each answer, so every query in a test needs its own connection
// script.
ServerStep HubAnswer(uint16_t result, const std::vector<std::vector<CdnPeer>> &resources) {
    return ServerStep::AnswerAndClose(ShubReply(CdnReplyBody(result, resources)));
}

std::string CollectReply() {
    return JsonReply({{"result", 0}, {"message", "ok"}, {"token_error", 0}});
}

int g_resolves = 0;
// Counts the tries and leaves an errno that the failure test expects to find in g_lErrorNo.
int FailingResolve(const char *, uint32_t *) {
    ++g_resolves;
    errno = EHOSTUNREACH;
    return QD_NET_NO_ENTRY;
}

class CdnPeerCallsTest : public ClientTest {
protected:
    // A VIP server that takes collect reports on one kept-alive connection.
    ScriptServer vip_{{{ServerStep::Answer(CollectReply()), ServerStep::Answer(CollectReply())}}};
};

TEST_F(CdnPeerCallsTest, SendsAnEncryptedQueryAndCopiesTheFirstResource) {
    // The two resources differ in size, so the count of 3 asserted below shows that the second one
    // is neither chosen nor added.
    ScriptServer hub({{HubAnswer(0, {Peers(3, 1000), Peers(5, 2000)})}});
    Connect(&vip_, &hub);
    QDQVR_CDN_PEER_RESOURCE_INFO *result = nullptr;
    int32_t status = 0;
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeer(Task(), &result, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result->lResult, 0);
    ASSERT_EQ(result->lPeerCount, 3);
    for (int i = 0; i < 3; ++i) {
        const VipPeerEntry &peer = result->pPeers[i];
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(peer.abPeerId), 6),
                  std::string("peer-") + char('a' + i));
        // The id has six characters, and the byte after them must be zero in the copied entry.
        EXPECT_EQ(peer.abPeerId[6], 0);
        EXPECT_EQ(peer.ullPeerIp, 0x0A000001ull + i);
        EXPECT_EQ(peer.usTcpPort, 1000 + i);
        EXPECT_EQ(peer.usUdpPort, 1100 + i);
        EXPECT_EQ(peer.ulCdnType, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(QDQVR_DestoryCdnPeerResourceInfo(result), 0);
    EXPECT_EQ(g_CdnManager.lSocket, -1);  // the hub's reply closes
    EXPECT_EQ(vip_.requestCount(), 0);    // peers named: no report

    ASSERT_EQ(hub.requestCount(), 1);
    const ServerRequest request = hub.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/");
    EXPECT_EQ(request.Header("Connection"), "Close");
    EXPECT_EQ(request.Header("Content-Type"), "application/octet-stream");
    const std::string plain = ShubDecrypt(request.body);
    // The frame is a 20-byte header and a 96-byte body. This must be an ASSERT, because the checks
    // below read at fixed offsets and a failed decryption gives an empty string.
    ASSERT_EQ(plain.size(), 20u + 96u) << "request frame does not decrypt";
    EXPECT_EQ(GetLe(plain, 0, 4), 2012u);
    // The length field counts the padded bytes after offset 12: 116 plain bytes leave 104, padding
    // makes them 112, and the request body is 124 bytes long.
    EXPECT_EQ(GetLe(request.body, 8, 4), request.body.size() - 12);  // ciphertext length
    // The number adds up as 7 * 2^24 + 12 * 2^16 + 456, that is 117440512 + 786432 + 456; the
    // third part of the version, 3, does not enter it.
    EXPECT_EQ(GetLe(plain, 12, 4), 118227400u);                      // 7.12.3.456
    EXPECT_EQ(GetLe(plain, 18, 2), 1003u);
    EXPECT_EQ(GetLe(plain, 28, 4), 16u);
    EXPECT_EQ(plain.substr(32, 16), std::string(reinterpret_cast<const char *>(kPeerId), 16));
    EXPECT_EQ(GetLe(plain, 52, 4), 1u);   // one resource
    // The resource runs from offset 60 to the end of the frame at 116: a length and 20 gcid bytes,
    // a length and 20 cid bytes, then the 8-byte file size, so 4 + 20 + 4 + 20 + 8 = 56.
    EXPECT_EQ(GetLe(plain, 56, 4), 56u);  // its length
    EXPECT_EQ(GetLe(plain, 60, 4), 20u);
    EXPECT_EQ(plain.substr(64, 20), std::string(reinterpret_cast<const char *>(kGcid), 20));
    EXPECT_EQ(plain.substr(88, 20), std::string(reinterpret_cast<const char *>(kCid), 20));
    EXPECT_EQ(GetLe(plain, 108, 8), 1048576u);
}

TEST_F(CdnPeerCallsTest, NoPeerMeansACollectReportAndAbsence) {
    ScriptServer hub({{HubAnswer(9, {})}, {HubAnswer(0, {{}})}});
    Connect(&vip_, &hub);
    QueryingTask *task = Task();
    QDQVR_CDN_PEER_RESOURCE_INFO *result = nullptr;
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeer(task, &result, nullptr), 0);
    // The call itself succeeds with 0, and the hub's own result of 9 is passed on in the
    // structure.
    EXPECT_EQ(result->lResult, 9);
    EXPECT_EQ(result->lPeerCount, 0);
    EXPECT_EQ(result->pPeers, nullptr);
    QDQVR_DestoryCdnPeerResourceInfo(result);
    ASSERT_EQ(vip_.requestCount(), 1);
    EXPECT_EQ(vip_.requests()[0].path, "/high_speed_channel/commit_collect_resource");
    // The cookie comes from the task, which the fixture creates with "sid=1".
    EXPECT_EQ(RequestJson(vip_.requests()[0])["mt"]["cookies"], "sid=1");

    // A first resource without peers: absent too, and reported again.
    int32_t exists = 7;
    EXPECT_EQ(QDQVR_AccelerateResourceExist(task, &exists, nullptr), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(vip_.requestCount(), 2);
}

TEST_F(CdnPeerCallsTest, OnePeerMeansPresentWhateverTheHubsResult) {
    // Both replies carry a nonzero result with one peer, so presence can come only from the peer
    // count.
    ScriptServer hub({{HubAnswer(7, {Peers(1, 1)})}, {HubAnswer(7, {Peers(1, 1)})}});
    Connect(&vip_, &hub);
    QDQVR_CDN_PEER_RESOURCE_INFO *result = nullptr;
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeer(Task(), &result, nullptr), 0);
    EXPECT_EQ(result->lResult, 7);
    EXPECT_EQ(result->lPeerCount, 1);
    QDQVR_DestoryCdnPeerResourceInfo(result);
    int32_t exists = 0;
    EXPECT_EQ(QDQVR_AccelerateResourceExist(Task(), &exists, nullptr), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(vip_.requestCount(), 0);
}

TEST_F(CdnPeerCallsTest, FailuresGiveAbsenceWithTheirCode) {
    ScriptServer hub({});
    Connect(&vip_, &hub);
    // A missing output pointer is refused with 1 before any connection is made, as the hub's
    // accept count confirms at the end.
    EXPECT_EQ(QDQVR_AccelerateResourceExist(Task(), nullptr, nullptr), 1);

    qd_net_ops ops = *qd_net_system_ops();
    // The new table replaces the fixture's whole table, so the short time-outs have to be set in
    // it again.
    ops.pfnSetTimeouts = ShortTimeouts;
    ops.pfnResolve = FailingResolve;
    qd_net_set_ops(&ops);
    QDQVR_SERVER_ADDRESS named = {"hub.invalid", 80};
    int32_t connected = 0;
    ASSERT_EQ(QDQVR_ConnectVipHub(&named, nullptr, &connected), 0);
    // Starts at neither 0 nor 1, so the 0 expected after the failure must have been written by the
    // call.
    int32_t exists = 5;
    EXPECT_EQ(QDQVR_AccelerateResourceExist(Task(), &exists, nullptr), QDQVR_E_RESOLVE);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(g_resolves, 4);  // two attempts, each connecting twice
    EXPECT_EQ(g_lErrorNo, EHOSTUNREACH);
    hub.Stop();
    EXPECT_EQ(hub.accepted(), 0);
    EXPECT_EQ(vip_.requestCount(), 0);
}

TEST_F(CdnPeerCallsTest, SecondAttemptThenCollectReport) {
    ScriptServer hub({{ServerStep::CloseAfterRequest()}, {HubAnswer(0, {})}});
    Connect(&vip_, &hub);
    QDQVR_CDN_PEER_RESOURCE_INFO *result = nullptr;
    int32_t status = 0;
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeer(Task(), &result, &status), 0);
    EXPECT_EQ(status, 200);
    QDQVR_DestoryCdnPeerResourceInfo(result);
    EXPECT_EQ(hub.requestCount(), 2);
    // The failed first attempt sends no report; only the final answer without peers does.
    EXPECT_EQ(vip_.requestCount(), 1);
}

// The hub needs the peer id and the client version only; the collect
// report then fails on the missing partner id without sending.
TEST_F(CdnPeerCallsTest, IdentityForTheHubAndForTheReport) {
    ScriptServer hub({{HubAnswer(0, {})}});
    Connect(&vip_, &hub);
    QueryingTask *task = Task();
    QDQVR_CDN_PEER_RESOURCE_INFO sentinel;
    // Points at a dummy, so a refused query that writes the output, even with null, is noticed.
    QDQVR_CDN_PEER_RESOURCE_INFO *result = &sentinel;
    int32_t exists = 3;
    // None of these values has bit 2 set, and each gives code 4; 14 has it but lacks bit 1 and
    // gives 5. With 0 both are missing and 4 comes back, so bit 2 is tested first. The value 3
    // further down has just these two and gets through.
    for (uint32_t flags : {0u, 1u, 13u}) {
        g_ulEnvFlag = flags;
        EXPECT_EQ(QDQVR_QueryAccelerateCdnPeer(task, &result, nullptr), 4);
        EXPECT_EQ(result, &sentinel);
    }
    g_ulEnvFlag = 14;
    EXPECT_EQ(QDQVR_QueryAccelerateCdnPeer(task, &result, nullptr), 5);
    EXPECT_EQ(QDQVR_AccelerateResourceExist(task, &exists, nullptr), 5);
    // Unlike the result pointer, this output is written on a refusal and reads as absent.
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(hub.accepted(), 0);

    g_ulEnvFlag = 3;
    result = nullptr;
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeer(task, &result, nullptr), 0);
    EXPECT_EQ(result->lPeerCount, 0);
    QDQVR_DestoryCdnPeerResourceInfo(result);
    vip_.Stop();
    EXPECT_EQ(vip_.accepted(), 0);
}

// With only the hub set up, the report finds no VIP server record and is
// dropped quietly.
TEST_F(CdnPeerCallsTest, ReportWithoutAVipServerRecordIsDropped) {
    ScriptServer hub({{HubAnswer(0, {})}});
    Connect(nullptr, &hub);
    QDQVR_CDN_PEER_RESOURCE_INFO *result = nullptr;
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeer(Task(), &result, nullptr), 0);
    QDQVR_DestoryCdnPeerResourceInfo(result);
    // Called directly, the report returns the code that the query above did not pass on.
    EXPECT_EQ(QDQVR_CommitCollectTaskImpl(Task()), QDQVR_E_NOT_CONNECTED);
}

TEST_F(CdnPeerCallsTest, AllocationFailuresWhileQueryingTheHub) {
    // Each round of the allocation test opens a new connection, since the hub closes after its
    // answer, so a large stock of scripts is needed.
    std::vector<qdtest::ConnectionScript> scripts(400, {HubAnswer(0, {Peers(2, 1)})});
    ScriptServer hub(scripts);
    Connect(&vip_, &hub);
    QueryingTask *task = Task();
    QDQVR_CDN_PEER_RESOURCE_INFO *warm = nullptr;  // makes the parser's kept buffer
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeerImpl(task, &warm, nullptr), 0);
    QDQVR_DestoryCdnPeerResourceInfo(warm);
    int failures = qdtest::ForEachAllocationFailure([&] {
        QDQVR_CDN_PEER_RESOURCE_INFO *result = nullptr;
        // The one-attempt form is used, so no second attempt can cover up a failed allocation.
        int32_t rc = QDQVR_QueryAccelerateCdnPeerImpl(task, &result, nullptr);
        EXPECT_TRUE(rc == 0 || rc == QDQVR_E_NOMEM || rc == QDQVR_E_REPLY) << rc;
        EXPECT_EQ(rc == 0, result != nullptr);
        if (result != nullptr) {
            EXPECT_EQ(result->lPeerCount, 2);
        }
        // Also reached with null after a failed round, so destroying null must be harmless.
        QDQVR_DestoryCdnPeerResourceInfo(result);
    });
    EXPECT_GT(failures, 3);
}

}  // namespace
}  // namespace clienttest

#else

// In a build without the two libraries the suite shows up as skipped instead of vanishing from the
// test list.
TEST(CdnPeerCalls, NeedsTheTestOracles) {
    GTEST_SKIP() << "built without nlohmann-json and OpenSSL";
}

#endif
