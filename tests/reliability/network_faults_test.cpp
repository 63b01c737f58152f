// Network faults on real loopback sockets, one table row per fault: the
// server's script, the result code of each public call, the connections
// the calls open, and bounds on the calls' wall time and on the memory
// they take through the allocation seam. Receive time-outs and the
// transport's pauses are shortened through the socket and sleep hooks (the
// one real 17-second stall lives in the hub connection tests), and the
// fixture checks that nothing is left allocated.
#include <errno.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_fixture.h"
#include "qdvip_package.h"

namespace clienttest {
namespace {

using qdtest::ConnectionScript;

constexpr int kRecvTimeoutMs = 100;
constexpr int kCap = QDVIP_PARSER_MAX_BUFFER;
// What a normal exchange may take at most through the seam: the request,
// the parser's first buffer, the reply package and the result record.
constexpr int64_t kSmallPeak = 32 * 1024;
// A hostile reply may fill the parser up to its cap, never beyond; while
// the buffer grows to the cap the half-size buffer it replaces is still
// held for the copy.
constexpr int64_t kCapPeak = kCap + kCap / 2 + kSmallPeak;

std::string FluxBody(int64_t remain) {
    return "{\"result\":0,\"token_error\":0,\"message\":\"ok\",\"capacity\":1000,\"remain\":" +
           std::to_string(remain) + "}";
}

std::string FluxReply(int64_t remain, const char *connection = "Keep-Alive") {
    return HttpReply(200, FluxBody(remain), connection);
}

// One byte per write, a millisecond or two apart, so that the reads see
// them one by one.
ServerStep Dripped(std::string bytes) {
    ServerStep step = ServerStep::Answer(std::move(bytes));
    step.piece = 1;
    step.pieceDelayMs = 2;
    return step;
}

// Reads that brought bytes, counted through the socket hook.
int g_reads = 0;
int32_t CountingRecv(int fd, void *data, int32_t length) {
    int32_t n = qd_net_system_ops()->pfnRecv(fd, data, length);
    if (n > 0) ++g_reads;
    return n;
}

ServerStep ResetAfter(std::string bytes) {
    ServerStep step = ServerStep::AnswerAndClose(std::move(bytes));
    step.reset = true;
    return step;
}

// The same script for each of n connections.
std::vector<ConnectionScript> Each(int n, const ConnectionScript &script) {
    return std::vector<ConnectionScript>(static_cast<size_t>(n), script);
}

enum class Target { kVipServer, kClosedPort, kUnresolvable, kHub };

struct Expect {
    int32_t code;
    int64_t remain;  // of a flux call's result; -1 when the call fails
};

struct FaultCase {
    const char *name;
    Target target;
    std::vector<ConnectionScript> scripts;
    std::vector<Expect> calls;  // the public calls made in turn
    int connections;            // accepted by the server over all calls
    int errorNo = 0;            // g_lErrorNo after the last call (0: not checked)
    int64_t maxPeakBytes = kSmallPeak;
    int minMs = 0;     // the calls cannot be quicker (time-outs that must run)
    int maxMs = 5000;  // generous: loopback faults end at once or after the short time-outs
    int pauses = 0;    // the transport's one-second pauses (hooked, not slept)
    int minReads = 0;  // reads that brought bytes, at least
};

// Test names and failure messages show the row's name, not its bytes.
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

std::vector<FaultCase> Cases() {
    const std::string reply = FluxReply(5);
    const std::string header = reply.substr(0, reply.find("\r\n\r\n") + 4);
    const std::string stale = FluxReply(99);
    std::vector<FaultCase> cases;
    // Transport codes make the public call run its attempt twice, so the
    // faults that give one are scripted for two connections.
    cases.push_back({"RefusedConnection", Target::kClosedPort, {}, {{101, -1}}, 0, ECONNREFUSED});
    cases.push_back({"UnresolvableHost", Target::kUnresolvable, {}, {{102, -1}}, 0});
    cases.push_back({"CloseBeforeTheHeader",
                     Target::kVipServer,
                     Each(2, {ServerStep::CloseAfterRequest()}),
                     {{108, -1}},
                     2});
    cases.push_back({"CloseInsideTheHeader",
                     Target::kVipServer,
                     Each(2, {ServerStep::AnswerAndClose(header.substr(0, 30))}),
                     {{108, -1}},
                     2});
    cases.push_back({"CloseInsideTheBody",
                     Target::kVipServer,
                     Each(2, {ServerStep::AnswerAndClose(reply.substr(0, reply.size() - 9))}),
                     {{108, -1}},
                     2});
    cases.push_back({"ResetBeforeTheReply",
                     Target::kVipServer,
                     Each(2, {ServerStep::CloseAfterRequest(/*reset=*/true)}),
                     {{107, -1}},
                     2,
                     ECONNRESET});
    cases.push_back({"ResetInsideTheBody",
                     Target::kVipServer,
                     Each(2, {ResetAfter(reply.substr(0, reply.size() - 9))}),
                     {{107, -1}},
                     2,
                     ECONNRESET});
    {
        // Six reads of 100 ms and five pauses per attempt, two attempts.
        FaultCase c{"Stall", Target::kVipServer, Each(2, {ServerStep::Stall(4000)}), {{107, -1}}, 2,
                    EAGAIN};
        c.minMs = 2 * 6 * kRecvTimeoutMs - 50;
        c.pauses = 10;
        cases.push_back(c);
    }
    {
        FaultCase c{"ByteAtATimeDrip", Target::kVipServer, {{Dripped(reply)}}, {{0, 5}}, 1};
        c.minReads = static_cast<int>(reply.size()) / 2;
        cases.push_back(c);
    }
    // Bytes that cannot start a reply are refused once four have come: the
    // call ends at once with 7 (no second attempt), whatever follows.
    cases.push_back({"GarbageBeforeHttpThenClose",
                     Target::kVipServer,
                     {{ServerStep::AnswerAndClose("\r\nJUNK 1.0\r\n" + reply)}},
                     {{7, -1}},
                     1});
    cases.push_back({"GarbageBeforeHttpThenSilence",
                     Target::kVipServer,
                     {{ServerStep::Answer("JUNK" + reply)}},
                     {{7, -1}},
                     1});
    {
        FaultCase c{"GarbageBeyondTheCap",
                    Target::kVipServer,
                    {{ServerStep::Answer(std::string(kCap + 4096, 'x'))}},
                    {{7, -1}},
                    1};
        c.maxPeakBytes = kCapPeak;
        cases.push_back(c);
    }
    {
        FaultCase c{"OversizedHeader",
                    Target::kVipServer,
                    {{ServerStep::Answer("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kCap, 'a') +
                                         "\r\n\r\n")}},
                    {{7, -1}},
                    1};
        c.maxPeakBytes = kCapPeak;
        cases.push_back(c);
    }
    // A Content-Length above the cap is refused at the header, before any
    // of the body is buffered.
    cases.push_back(
        {"OversizedBody",
         Target::kVipServer,
         {{ServerStep::Answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap + 1) +
                              "\r\n\r\n" + std::string(4096, '{'))}},
         {{7, -1}},
         1});
    // The channel's reply (JSON in the body Base64) to a flux request.
    cases.push_back({"ReplyOfAnotherVipCommand",
                     Target::kVipServer,
                     {{ServerStep::Answer(HttpReply(200, BodyBase64Encode(FluxBody(5))))}},
                     {{7, -1}},
                     1});
#ifdef QD_HAVE_OPENSSL
    {
        // A Shub frame that names the request command (1003), not its reply.
        std::string frame;
        PutLe(frame, 2012, 4);
        PutLe(frame, 9, 4);
        PutLe(frame, 8 + 6, 4);
        PutLe(frame, 0x01020003, 4);
        PutLe(frame, 0, 2);
        PutLe(frame, 1003, 2);
        PutLe(frame, 0, 2);
        PutLe(frame, 0, 4);
        cases.push_back(
            {"ReplyOfAnotherHubCommand",
             Target::kHub,
             {{ServerStep::AnswerAndClose(HttpReply(200, ShubEncrypt(frame), "Close"))}},
             {{7, -1}},
             1});
    }
#endif
    // Bytes behind a kept-alive reply answer no request: the next call
    // drops that connection and takes its own reply over a new one. The
    // first connection would complete the stale reply (remain 99) if the
    // next request were sent on it.
    cases.push_back({"ExtraBytesAfterAKeptAliveReply",
                     Target::kVipServer,
                     {{ServerStep::Answer(FluxReply(1) + stale.substr(0, 60)),
                       ServerStep::Answer(stale.substr(60))},
                      {ServerStep::Answer(FluxReply(2))}},
                     {{0, 1}, {0, 2}},
                     2});
    cases.push_back({"JunkAfterAKeptAliveReply",
                     Target::kVipServer,
                     {{ServerStep::Answer(FluxReply(1) + "JUNK"), ServerStep::Answer(stale)},
                      {ServerStep::Answer(FluxReply(2))}},
                     {{0, 1}, {0, 2}},
                     2});
    return cases;
}

uint16_t ClosedPort() {
    ScriptServer closed({});
    uint16_t port = closed.port();
    closed.Stop();
    return port;
}

// Waits a moment for the server to have accepted what the calls opened.
int Accepted(const ScriptServer &server, int expected) {
    for (int i = 0; i < 200 && server.accepted() < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server.accepted();
}

class NetworkFaultsTest : public ClientTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NetworkFaultsTest, EndsWithItsCodeInBoundedTimeAndMemory) {
    const FaultCase &c = GetParam();
    g_recvTimeoutMs = kRecvTimeoutMs;
    g_reads = 0;
    qd_net_ops ops = *qd_net_system_ops();
    ops.pfnSetTimeouts = ShortTimeouts;
    ops.pfnRecv = CountingRecv;
    qd_net_set_ops(&ops);
    ScriptServer server(c.scripts, 30000);
    QDQVR_SERVER_ADDRESS address = {"127.0.0.1", server.port()};
    if (c.target == Target::kClosedPort) address.usPort = ClosedPort();
    if (c.target == Target::kUnresolvable) address.pszHost = "qd-network-fault.invalid";
    int32_t connected = 0;
    ASSERT_EQ(QDQVR_ConnectVipHub(c.target == Target::kHub ? &address : nullptr,
                                  c.target == Target::kHub ? nullptr : &address, &connected),
              0);
    QueryingTask *task = Task();

    const int64_t startBytes = qd_alloc_live_bytes();
    qd_alloc_reset_peak();
    const auto start = std::chrono::steady_clock::now();
    std::vector<int32_t> codes;
    for (const Expect &expect : c.calls) {
        int32_t status = 0;
        int32_t rc;
        if (c.target == Target::kHub) {
            QDQVR_CDN_PEER_RESOURCE_INFO *result = nullptr;
            rc = QDQVR_QueryAccelerateCdnPeer(task, &result, &status);
            EXPECT_EQ(rc == 0, result != nullptr);
            QDQVR_DestoryCdnPeerResourceInfo(result);
        } else {
            QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
            rc = QDQVR_QueryVipHighSpeedFlux(&result, &status);
            EXPECT_EQ(rc == 0, result != nullptr);
            if (result != nullptr) {
                EXPECT_EQ(result->llRemain, expect.remain) << "a reply other than the call's own";
                EXPECT_EQ(status, 200);
            }
            QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        }
        codes.push_back(rc);
        EXPECT_EQ(rc, expect.code);
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    const int64_t peak = qd_alloc_peak_bytes() - startBytes;

    EXPECT_LE(ms, c.maxMs);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(peak, c.maxPeakBytes);
    EXPECT_EQ(g_pauses, c.pauses);
    EXPECT_GE(g_reads, c.minReads);
    if (c.errorNo != 0) {
        EXPECT_EQ(g_lErrorNo, c.errorNo);
    }
    const HubConnection &record = c.target == Target::kHub ? g_CdnManager : g_VipClientInterface;
    const HttpPackageParser *parser = static_cast<const HttpPackageParser *>(record.pParser);
    EXPECT_LE(parser->lBufferSize, kCap);
    if (c.calls.back().code != 0) {
        EXPECT_EQ(record.lSocket, -1);
    }
    if (c.target == Target::kVipServer || c.target == Target::kHub) {
        EXPECT_EQ(Accepted(server, c.connections), c.connections);
    }

    std::string shown;
    for (int32_t rc : codes) shown += (shown.empty() ? "" : ",") + std::to_string(rc);
    std::cout << "[ fault    ] " << c.name << ": code " << shown << " in " << ms << " ms, peak "
              << peak << " bytes, " << g_reads << " reads, " << server.accepted()
              << " connection(s)" << std::endl;
    RecordProperty("code", shown);
    RecordProperty("milliseconds", static_cast<int>(ms));
    RecordProperty("peak_bytes", static_cast<int>(peak));
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkFaultsTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace clienttest
