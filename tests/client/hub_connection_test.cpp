// Connection records and transport over real loopback sockets: set-up and
// tear-down, lazy connect, every transport code with the socket state and
// error number it leaves, keep-alive reuse, the resend over a new
// connection, bounded receive retries, and a stale reply that must not
// answer a later request. Most cases drive the transport through the
// single-attempt query high speed flux call, the simplest request.
#include "client/HubConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client_fixture.h"

namespace clienttest {
namespace {

// The flux reply body, written out by hand so that these tests need no
// JSON library (they also run on the cross-built target).
std::string FluxBody(int64_t remain, const std::string &message = "ok") {
    return "{\"result\":0,\"token_error\":0,\"message\":\"" + message +
           "\",\"capacity\":1000,\"remain\":" + std::to_string(remain) + "}";
}

std::string FluxReply(int64_t remain, const char *connection = "Keep-Alive") {
    return JsonReply(FluxBody(remain), connection);
}

// Single attempt; returns the code and frees the result, keeping remain.
int32_t FluxOnce(int64_t *remain = nullptr, int32_t *status = nullptr) {
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    int32_t rc = QDQVR_QueryVipHighSpeedFluxImpl(&result, status);
    EXPECT_EQ(rc == 0, result != nullptr) << rc;
    if (result != nullptr && remain != nullptr) *remain = result->llRemain;
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    return rc;
}

uint16_t UnusedPort() {
    ScriptServer closed({});
    uint16_t port = closed.port();
    closed.Stop();
    return port;
}

int g_connects = 0;
int CountingConnect(int fd, uint32_t addr, uint16_t port) {
    ++g_connects;
    return qd_net_system_ops()->pfnConnect(fd, addr, port);
}

int g_resolves = 0;
int CountingResolve(const char *host, uint32_t *addr) {
    ++g_resolves;
    return qd_net_system_ops()->pfnResolve(host, addr);
}

int FailingResolve(const char *, uint32_t *) {
    errno = EHOSTUNREACH;
    return QD_NET_NO_ENTRY;
}

int FailingSocket() {
    errno = EMFILE;
    return -1;
}

int32_t FailingSend(int, const void *, int32_t) {
    errno = EPIPE;
    return -1;
}

int32_t ResetRecv(int, void *, int32_t) {
    errno = ECONNRESET;
    return -1;
}

class HubConnectionTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        g_connects = 0;
        g_resolves = 0;
    }
    void Hook(void (*edit)(qd_net_ops &)) {
        qd_net_ops ops = *qd_net_system_ops();
        ops.pfnSetTimeouts = ShortTimeouts;
        edit(ops);
        qd_net_set_ops(&ops);
    }
    void ConnectHost(const char *host, uint16_t port) {
        QDQVR_SERVER_ADDRESS address = {host, port};
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(nullptr, &address, &connected), 0);
    }
};

// ---- Set-up and tear-down ----

TEST_F(HubConnectionTest, ConnectFillsRecordsButOpensNoSocket) {
    EXPECT_EQ(QDQVR_ConnectVipHub(nullptr, nullptr, nullptr), 1);
    HubConnection cdnBefore = g_CdnManager, vipBefore = g_VipClientInterface;
    int32_t connected = 7;
    EXPECT_EQ(QDQVR_ConnectVipHub(nullptr, nullptr, &connected), 0);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(std::memcmp(&cdnBefore, &g_CdnManager, sizeof(HubConnection)), 0);
    EXPECT_EQ(std::memcmp(&vipBefore, &g_VipClientInterface, sizeof(HubConnection)), 0);

    ScriptServer vip({}), hub({});
    Connect(&vip, &hub);
    for (HubConnection *record : {&g_CdnManager, &g_VipClientInterface}) {
        EXPECT_STREQ(record->szHost, "127.0.0.1");
        EXPECT_NE(record->pParser, nullptr);
        EXPECT_EQ(record->lSocket, -1);
        EXPECT_EQ(record->stAddr.ulAddr, 0u);
    }
    EXPECT_EQ(g_VipClientInterface.usPort, vip.port());
    EXPECT_EQ(g_CdnManager.usPort, hub.port());
    EXPECT_NE(g_CdnManager.pParser, g_VipClientInterface.pParser);
    vip.Stop();
    hub.Stop();
    EXPECT_EQ(vip.accepted() + hub.accepted(), 0);
}

TEST_F(HubConnectionTest, HostMustFitTheRecordWithItsTerminator) {
    // Labels of at most 63 characters: a DNS name's.
    const std::string longest = std::string(63, 'h') + "." + std::string(63, 'h'),
                      tooLong = longest + "h";
    QDQVR_SERVER_ADDRESS fits = {longest.c_str(), 1}, over = {tooLong.c_str(), 2},
                         none = {nullptr, 3};
    int32_t connected = 9;
    EXPECT_EQ(QDQVR_ConnectVipHub(nullptr, &fits, &connected), 0);
    EXPECT_EQ(std::string(g_VipClientInterface.szHost), longest);
    void *parser = g_VipClientInterface.pParser;
    for (const QDQVR_SERVER_ADDRESS *bad : {&over, &none}) {
        EXPECT_EQ(QDQVR_ConnectVipHub(nullptr, bad, &connected), 1);
        EXPECT_EQ(connected, 0);
        EXPECT_EQ(QDQVR_ConnectVipHub(bad, &fits, &connected), 1);
        EXPECT_EQ(g_VipClientInterface.pParser, parser);
        EXPECT_EQ(g_VipClientInterface.usPort, 1);
    }
}

// Host texts: a dotted-decimal IPv4 address, a DNS name or an IPv6
// literal is taken; anything else is refused with 1, neither record
// changed and 0 stored in connected, whichever of the two servers has it.
TEST_F(HubConnectionTest, HostTextIsAnAddressOrAName) {
    const std::string label63(63, 'a'), label64(64, 'a');
    const std::string name127 = label63 + "." + label63;
    struct Case {
        std::string host;
        bool taken;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"10.20.30.40", true},
        {"localhost", true},
        {"vip.example.com", true},
        {"vip.example.com.", true},  // one trailing dot
        {"my-host_1.Example", true},
        {"1.2.3.a", true},  // last label not a number: a name
        {"a", true},
        {label63 + ".test", true},
        {name127, true},
        {"::1", true},
        {"2001:db8::1", true},
        {"::ffff:127.0.0.1", true},
        // Refused: header injection and blanks,
        {"127.0.0.1\r\nX-Injected: 1", false},
        {"vip.test\r\n", false},
        {"vip.test\n", false},
        {"127.0.0.1 evil", false},
        {" 127.0.0.1", false},
        {"127.0.0.1\t", false},
        // IPv4 in forms other than dotted decimal,
        {"127.0.0.010", false},
        {"127.0.0.01", false},
        {"00.0.0.0", false},
        {"127.1", false},
        {"127.0.1", false},
        {"0x7f.1", false},
        {"0x7f.0.0.1", false},
        {"127.0.0.0x1", false},
        {"2130706433", false},
        {"0x7f000001", false},
        {"017700000001", false},
        {"256.0.0.1", false},
        {"1.2.3.4.5", false},
        {"1.2.3.4.", false},
        {"example.123", false},
        // and what no name may hold.
        {"", false},
        {".", false},
        {"a..b", false},
        {".a", false},
        {"a.b..", false},
        {label64 + ".test", false},
        {name127 + "a", false},          // 128 bytes: past the record
        {std::string(254, 'a'), false},  // past a name's 253 too
        {"vip.test:80", false},
        {"[::1]", false},
        {"fe80::1%eth0", false},
        {"vip/test", false},
        {"v\xC3\xADp.test", false},
        {"user@vip.test", false},
    };
    const char *kBefore = "127.0.0.1";
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.host));
        QDQVR_SERVER_ADDRESS good = {kBefore, 7}, given = {c.host.c_str(), 8};
        int32_t connected = 5;
        ASSERT_EQ(QDQVR_ConnectVipHub(&good, &good, &connected), 0);
        const HubConnection hubBefore = g_CdnManager, vipBefore = g_VipClientInterface;
        for (int which = 0; which < 2; ++which) {
            connected = 5;
            const int32_t rc = QDQVR_ConnectVipHub(which == 0 ? &given : &good,
                                                   which == 0 ? &good : &given, &connected);
            if (c.taken) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(connected, 1);
                EXPECT_EQ(std::string((which == 0 ? g_CdnManager : g_VipClientInterface).szHost),
                          c.host);
            } else {
                EXPECT_EQ(rc, QDQVR_E_ARGUMENT);
                EXPECT_EQ(connected, 0);
                EXPECT_EQ(std::memcmp(&hubBefore, &g_CdnManager, sizeof(HubConnection)), 0);
                EXPECT_EQ(std::memcmp(&vipBefore, &g_VipClientInterface, sizeof(HubConnection)), 0);
            }
        }
    }
}

TEST_F(HubConnectionTest, ConnectAgainReleasesTheOldSocketAndParser) {
    ScriptServer vip({{ServerStep::Answer(FluxReply(1))}});
    Connect(&vip);
    ASSERT_EQ(FluxOnce(), 0);
    ASSERT_NE(g_VipClientInterface.lSocket, -1);
    Connect(&vip);  // without a disconnect between
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
    EXPECT_TRUE(vip.WaitForFinished(1, 5000)) << "old connection left open";
    // The fixture's leak check proves that the old parser was destroyed.
}

TEST_F(HubConnectionTest, FailedParserCreationChangesNoRecord) {
    ScriptServer vip({}), hub({});
    QDQVR_SERVER_ADDRESS vipAddress = {"127.0.0.1", vip.port()},
                         hubAddress = {"127.0.0.1", hub.port()};
    int refused = 0;
    qdtest::ForEachAllocationFailure([&] {
        HubConnection cdnBefore = g_CdnManager, vipBefore = g_VipClientInterface;
        int32_t connected = 5;
        int32_t rc = QDQVR_ConnectVipHub(&hubAddress, &vipAddress, &connected);
        if (rc == 2) {
            ++refused;
            EXPECT_EQ(connected, 0);
            EXPECT_EQ(std::memcmp(&cdnBefore, &g_CdnManager, sizeof(HubConnection)), 0);
            EXPECT_EQ(std::memcmp(&vipBefore, &g_VipClientInterface, sizeof(HubConnection)), 0);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(QDQVR_DisconnectVipHub(1), 0);
        }
    });
    EXPECT_GE(refused, 2);
}

TEST_F(HubConnectionTest, DisconnectClosesAndDestroysButKeepsTheAddress) {
    ScriptServer vip({{ServerStep::Answer(FluxReply(1))}});
    Connect(&vip);
    ASSERT_EQ(FluxOnce(), 0);
    ASSERT_NE(g_VipClientInterface.lSocket, -1);
    EXPECT_EQ(QDQVR_DisconnectVipHub(0), 1);
    EXPECT_NE(g_VipClientInterface.lSocket, -1);
    EXPECT_EQ(QDQVR_DisconnectVipHub(1), 0);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
    EXPECT_EQ(g_VipClientInterface.pParser, nullptr);
    EXPECT_EQ(g_CdnManager.pParser, nullptr);
    EXPECT_STREQ(g_VipClientInterface.szHost, "127.0.0.1");
    EXPECT_EQ(g_VipClientInterface.usPort, vip.port());
    EXPECT_TRUE(vip.WaitForFinished(1, 5000));
}

// A record without parser is refused before anything is touched.
TEST_F(HubConnectionTest, CallOnARecordWithoutParser) {
    auto check = [] {
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT sentinel;
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = &sentinel;
        int32_t status = 55;
        g_lErrorNo = 4242;
        EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, &status), QDQVR_E_NOT_CONNECTED);
        EXPECT_EQ(result, &sentinel);
        EXPECT_EQ(status, 55);
        EXPECT_EQ(g_lErrorNo, 4242);
    };
    check();  // never connected
    ScriptServer vip({});
    Connect(&vip);
    QDQVR_DisconnectVipHub(1);
    check();  // torn down
    vip.Stop();
    EXPECT_EQ(vip.accepted(), 0);
}

// ---- Lazy connect ----

TEST_F(HubConnectionTest, DottedHostSkipsTheResolverAndNamesUseIt) {
    Hook([](qd_net_ops &ops) { ops.pfnResolve = CountingResolve; });
    ScriptServer vip({{ServerStep::AnswerAndClose(FluxReply(1, nullptr))},
                      {ServerStep::AnswerAndClose(FluxReply(2, nullptr))}});
    ConnectHost("127.0.0.1", vip.port());
    EXPECT_EQ(FluxOnce(), 0);
    EXPECT_EQ(g_resolves, 0);
    EXPECT_EQ(g_VipClientInterface.stAddr.usFamily, 2);
    EXPECT_EQ(g_VipClientInterface.stAddr.ulAddr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(g_VipClientInterface.stAddr.usPort, htons(vip.port()));
    ConnectHost("localhost", vip.port());
    EXPECT_EQ(FluxOnce(), 0);
    EXPECT_EQ(g_resolves, 1);
    EXPECT_EQ(g_VipClientInterface.stAddr.ulAddr, htonl(INADDR_LOOPBACK));
}

TEST_F(HubConnectionTest, SocketsAreCloseOnExecWithTheTimeoutsAsked) {
    ScriptServer vip({{ServerStep::Answer(FluxReply(1))}});
    Connect(&vip);
    ASSERT_EQ(FluxOnce(), 0);
    ASSERT_NE(g_VipClientInterface.lSocket, -1);
    EXPECT_NE(fcntl(g_VipClientInterface.lSocket, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(g_askedSendSeconds, 10u);
    EXPECT_EQ(g_askedRecvSeconds, 2u);
}

// ---- Transport codes ----

TEST_F(HubConnectionTest, ConnectFailureIs101AfterTwoConnects) {
    Hook([](qd_net_ops &ops) { ops.pfnConnect = CountingConnect; });
    ConnectHost("127.0.0.1", UnusedPort());
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    int32_t status = 0;
    EXPECT_EQ(QDQVR_QueryVipHighSpeedFluxImpl(&result, &status), QDQVR_E_CONNECT);
    EXPECT_EQ(g_connects, 2);  // the lazy connect and the second attempt
    EXPECT_EQ(g_lErrorNo, ECONNREFUSED);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
    EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, &status), QDQVR_E_CONNECT);
    EXPECT_EQ(g_connects, 6);  // the public call runs the attempt twice
}

TEST_F(HubConnectionTest, UnknownHostIs102WithTheErrorNumber) {
    Hook([](qd_net_ops &ops) { ops.pfnResolve = FailingResolve; });
    ConnectHost("no-such-host.test", 80);
    EXPECT_EQ(FluxOnce(), QDQVR_E_RESOLVE);
    EXPECT_EQ(g_lErrorNo, EHOSTUNREACH);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(HubConnectionTest, HostWithoutIPv4AddressIs103AndKeepsTheErrorNumber) {
    ConnectHost("::1", 80);
    g_lErrorNo = 4242;
    EXPECT_EQ(FluxOnce(), QDQVR_E_ADDRESS_TYPE);
    EXPECT_EQ(g_lErrorNo, 4242);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(HubConnectionTest, SocketFailureIs104) {
    Hook([](qd_net_ops &ops) { ops.pfnSocket = FailingSocket; });
    ConnectHost("127.0.0.1", 80);
    EXPECT_EQ(FluxOnce(), QDQVR_E_SOCKET);
    EXPECT_EQ(g_lErrorNo, EMFILE);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(HubConnectionTest, SendFailingOnTheFreshConnectionToo) {
    Hook([](qd_net_ops &ops) { ops.pfnSend = FailingSend; });
    ScriptServer vip({});
    Connect(&vip);
    EXPECT_EQ(FluxOnce(), QDQVR_E_SEND);
    EXPECT_EQ(g_lErrorNo, EPIPE);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
    EXPECT_TRUE(vip.WaitForFinished(2, 5000));
    EXPECT_EQ(vip.accepted(), 2);
}

TEST_F(HubConnectionTest, ReceiveWithoutSocketIs106) {
    ScriptServer vip({});
    Connect(&vip);
    void *reply = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(HubConnection_ReceivePackage(&g_VipClientInterface, -6, &reply),
              QDQVR_E_NOT_CONNECTED);
    EXPECT_EQ(reply, nullptr);
}

TEST_F(HubConnectionTest, SilentServerIs107AfterSixReadsAndFivePauses) {
    ScriptServer vip({{ServerStep::Stall(10000)}});
    Connect(&vip);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FluxOnce(), QDQVR_E_RECEIVE);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(g_pauses, 5);
    EXPECT_GE(elapsed, std::chrono::milliseconds(6 * 200 - 50));
    EXPECT_TRUE(g_lErrorNo == EAGAIN || g_lErrorNo == EWOULDBLOCK) << g_lErrorNo;
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(HubConnectionTest, ReadErrorIs107AtOnce) {
    Hook([](qd_net_ops &ops) { ops.pfnRecv = ResetRecv; });
    ScriptServer vip({{ServerStep::Answer(FluxReply(1))}});
    Connect(&vip);
    EXPECT_EQ(FluxOnce(), QDQVR_E_RECEIVE);
    EXPECT_EQ(g_pauses, 0);
    EXPECT_EQ(g_lErrorNo, ECONNRESET);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

TEST_F(HubConnectionTest, ServerClosingBeforeTheReplyIs108) {
    ScriptServer vip({{ServerStep::CloseAtOnce()}, {ServerStep::CloseAfterRequest()}});
    Connect(&vip);
    g_lErrorNo = 12345;
    errno = ENOTTY;  // a leftover that must not be reported for an orderly close
    EXPECT_EQ(FluxOnce(), QDQVR_E_CLOSED);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
    EXPECT_EQ(FluxOnce(), QDQVR_E_CLOSED);
    EXPECT_EQ(vip.requestCount(), 1);
    EXPECT_EQ(g_lErrorNo, 0) << "an orderly close stores no error number of its own";
}

TEST_F(HubConnectionTest, RefusedReplyIs7WithItsStatus) {
    ScriptServer vip({{ServerStep::Answer(HttpReply(404, "{}"))}});
    Connect(&vip);
    g_lErrorNo = 4242;
    int32_t status = 0;
    EXPECT_EQ(FluxOnce(nullptr, &status), QDQVR_E_REPLY);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(g_lErrorNo, 4242);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
    EXPECT_TRUE(vip.WaitForFinished(1, 5000));
}

TEST_F(HubConnectionTest, UndecodableReplyIs7) {
    ScriptServer vip({{ServerStep::Answer(HttpReply(200, "{\"result\":"))}});
    Connect(&vip);
    EXPECT_EQ(FluxOnce(), QDQVR_E_REPLY);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
}

// ---- Keep-alive and resend ----

TEST_F(HubConnectionTest, KeepAliveServesSeveralCallsOverOneConnection) {
    ScriptServer vip({{ServerStep::Answer(FluxReply(1)), ServerStep::Answer(FluxReply(2)),
                       ServerStep::Answer(FluxReply(3))}});
    Connect(&vip);
    for (int64_t want = 1; want <= 3; ++want) {
        int64_t remain = 0;
        ASSERT_EQ(FluxOnce(&remain), 0);
        EXPECT_EQ(remain, want);
        EXPECT_NE(g_VipClientInterface.lSocket, -1);
    }
    EXPECT_EQ(vip.accepted(), 1);
    EXPECT_EQ(vip.requestCount(), 3);
}

TEST_F(HubConnectionTest, ReplyWithoutKeepAliveClosesTheSocket) {
    ScriptServer vip(
        {{ServerStep::Answer(FluxReply(1, nullptr))}, {ServerStep::Answer(FluxReply(2, "close"))}});
    Connect(&vip);
    ASSERT_EQ(FluxOnce(), 0);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
    ASSERT_EQ(FluxOnce(), 0);
    EXPECT_EQ(g_VipClientInterface.lSocket, -1);
    EXPECT_EQ(vip.accepted(), 2);
}

// The server closes a kept-alive connection between two calls: the next
// call either fails its send (and resends at once) or sees the close (108)
// and runs its second attempt; either way it succeeds over a new
// connection.
TEST_F(HubConnectionTest, ResendOverANewConnectionAfterTheServerClosedAKeptAliveOne) {
    ScriptServer vip(
        {{ServerStep::AnswerAndClose(FluxReply(1))}, {ServerStep::Answer(FluxReply(2))}});
    Connect(&vip);
    ASSERT_EQ(FluxOnce(), 0);
    ASSERT_TRUE(vip.WaitForFinished(1, 5000));
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    int32_t status = 0;
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, &status), 0);
    EXPECT_EQ(result->llRemain, 2);
    EXPECT_EQ(status, 200);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    EXPECT_EQ(vip.accepted(), 2);
    ASSERT_EQ(vip.requestCount(), 2);
    EXPECT_EQ(vip.requests()[1].connection, 1);
}

// A reset kept-alive connection makes the send fail; the send routine
// reconnects and sends the whole request again within one attempt. With
// SIGPIPE at its default, a send without MSG_NOSIGNAL would end the test.
TEST_F(HubConnectionTest, SendOnAResetConnectionResendsWithoutSignal) {
    signal(SIGPIPE, SIG_DFL);
    ServerStep resetAfterReply = ServerStep::AnswerAndClose(FluxReply(1));
    resetAfterReply.reset = true;
    ScriptServer vip({{resetAfterReply}, {ServerStep::Answer(FluxReply(2))}});
    Connect(&vip);
    ASSERT_EQ(FluxOnce(), 0);
    ASSERT_TRUE(vip.WaitForFinished(1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reset arrive
    int64_t remain = 0;
    EXPECT_EQ(FluxOnce(&remain), 0);
    EXPECT_EQ(remain, 2);
    EXPECT_TRUE(g_lErrorNo == EPIPE || g_lErrorNo == ECONNRESET) << g_lErrorNo;
    EXPECT_EQ(vip.accepted(), 2);
}

TEST_F(HubConnectionTest, SecondAttemptOnlyAfterATransportCode) {
    ScriptServer vip({{ServerStep::CloseAfterRequest()},
                      {ServerStep::CloseAfterRequest()},
                      {ServerStep::AnswerAndClose(HttpReply(503, "busy"))}});
    Connect(&vip);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    int32_t status = 0;
    EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, &status), QDQVR_E_CLOSED);
    EXPECT_EQ(vip.requestCount(), 2);
    EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, &status), QDQVR_E_REPLY);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(result, nullptr);
    vip.Stop();
    EXPECT_EQ(vip.requestCount(), 3);  // 7 is not retried
}

// ---- Receiving ----

TEST_F(HubConnectionTest, ReplyArrivingInSmallPieces) {
    const std::string message(300, 'm');
    ServerStep step = ServerStep::Answer(JsonReply(FluxBody(9, message)));
    step.piece = 1;
    ScriptServer vip({{step}});
    Connect(&vip);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFluxImpl(&result, nullptr), 0);
    EXPECT_EQ(result->llRemain, 9);
    EXPECT_EQ(std::string(result->pszMessage), message);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
}

// More time-outs in all than the bound allows, but never six in a row:
// every received piece starts the count afresh.
TEST_F(HubConnectionTest, EveryReceivedPieceRestartsTheRetryCount) {
    // About two time-outs per gap; six in a row would need a gap of 300 ms.
    g_recvTimeoutMs = 50;
    ServerStep step = ServerStep::Answer(FluxReply(5));
    step.piece = step.bytes.size() / 8 + 1;
    step.pieceDelayMs = 120;
    ScriptServer vip({{step}});
    Connect(&vip);
    int64_t remain = 0;
    EXPECT_EQ(FluxOnce(&remain), 0);
    EXPECT_EQ(remain, 5);
    EXPECT_GT(g_pauses, 5);
}

// A second reply sent behind the first on a kept-alive connection answers
// no request: the next call drops that connection and gets its own reply
// over a new one.
TEST_F(HubConnectionTest, StaleReplyBehindTheFirstIsNotTaken) {
    ScriptServer vip(
        {{ServerStep::Answer(FluxReply(1) + FluxReply(2))}, {ServerStep::Answer(FluxReply(3))}});
    Connect(&vip);
    int64_t remain = 0;
    ASSERT_EQ(FluxOnce(&remain), 0);
    EXPECT_EQ(remain, 1);
    ASSERT_EQ(FluxOnce(&remain), 0);
    EXPECT_EQ(remain, 3);
    EXPECT_EQ(vip.accepted(), 2);
}

TEST_F(HubConnectionTest, AllocationFailuresFailCleanly) {
    std::vector<qdtest::ConnectionScript> scripts(400, {ServerStep::Answer(FluxReply(1, nullptr))});
    ScriptServer vip(scripts);
    Connect(&vip);
    ASSERT_EQ(FluxOnce(), 0);  // the parser's buffer, kept for its life, now exists
    int failures = qdtest::ForEachAllocationFailure([&] {
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        int32_t rc = QDQVR_QueryVipHighSpeedFluxImpl(&result, nullptr);
        EXPECT_TRUE(rc == 0 || rc == QDQVR_E_NOMEM || rc == QDQVR_E_REPLY) << rc;
        EXPECT_EQ(rc == 0, result != nullptr);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    });
    EXPECT_GT(failures, 3);
}

// The one real stall: default time-outs and real pauses. Six 2-second
// reads and five 1-second pauses: about 17 seconds.
TEST_F(HubConnectionTest, RealStallEndsIn107AfterAboutSeventeenSeconds) {
    g_recvTimeoutMs = 0;
    qd_sleep_set_hook(nullptr);
    ScriptServer vip({{ServerStep::Stall(40000)}});
    Connect(&vip);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FluxOnce(), QDQVR_E_RECEIVE);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 16.5);
    EXPECT_LE(seconds, 25.0);
}

}  // namespace
}  // namespace clienttest
