// Out-of-memory torture, after SQLite's and curl's practice: every exported
// call sequence runs with allocation 1 failing, then 2, and so on until a
// run gets past every allocation. Each run must end with a code the library
// documents for that call, leave nothing allocated (the seam's count here,
// LeakSanitizer or valgrind at exit) and, whenever it ends well, give
// exactly what a run without any failure gives. The number of points
// covered must equal the allocations a clean run makes, so no allocation
// escapes the loop and nothing else (such as the reference server's own
// allocations, which never pass through the seam) is counted.
//
// The package layer runs on its own; the query client and the replies
// pushed into the parsers come from the reference server, run in-process on
// loopback ports, which answers every kind of request for real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/QueryingTask.h"
#include "platform/qd_clock.h"
#include "qdvip.h"
#include "support/test_support.h"

#ifdef QD_HAVE_REFSERVER
#include "RefServer.h"
#endif

namespace {

constexpr int64_t kNow = 1700000000;
int64_t FixedClock() { return kNow; }

const char kVersion[] = "7.12.3.456";
const unsigned char kPeerId[16] = {'P', 'E', 'E', 'R', '0', '0', '0', '0',
                                   '0', '0', '0', '0', '0', '0', '4', '2'};
const char kPartner[] = "partner-7";
const char kToken[] = "demo-token";  // an account of the reference server's default data

// A resource the reference server knows (with peers, servers and a VIP
// URL) and one it does not (which makes the calls send a collect report).
const char kIsoName[] = "debian-live-12.iso";
const char kIsoGcid[] = "1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4";
const char kIsoCid[] = "7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B";
constexpr uint64_t kIsoSize = 3221225472ull;
const char kUnknownGcid[] = "00112233445566778899AABBCCDDEEFF00112233";

std::string Raw(const char *hex) {
    std::string out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

const std::string &IsoGcid() {
    static const std::string v = Raw(kIsoGcid);
    return v;
}
const std::string &IsoCid() {
    static const std::string v = Raw(kIsoCid);
    return v;
}
const std::string &UnknownGcid() {
    static const std::string v = Raw(kUnknownGcid);
    return v;
}

const unsigned char *Bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

QDVIP_QUERY_RESOURCE_TASK_INFO IsoInfo() {
    QDVIP_QUERY_RESOURCE_TASK_INFO info{};
    info.pszUrl = "http://mirror.example.net/debian-live-12.iso";
    info.pszReferUrl = "http://www.example.net/download";
    info.pszCookies = "session=1";
    info.pszFileName = kIsoName;
    info.pbCid = Bytes(IsoCid());
    info.pbGcid = Bytes(IsoGcid());
    info.ullFileSize = kIsoSize;
    return info;
}

QDVIP_QUERY_RESOURCE_TASK_INFO UnknownInfo() {
    QDVIP_QUERY_RESOURCE_TASK_INFO info = IsoInfo();
    info.pszUrl = "http://mirror.example.net/unknown.bin";
    info.pszFileName = "unknown.bin";
    info.pbCid = nullptr;
    info.pbGcid = Bytes(UnknownGcid());
    info.ullFileSize = 123456;
    return info;
}

void SetIdentity() {
    ASSERT_EQ(QDQVR_SetCorvaneVersion(kVersion), 0);
    ASSERT_EQ(QDQVR_SetPeerId(kPeerId), 0);
    ASSERT_EQ(QDQVR_SetPartnerId(kPartner), 0);
    ASSERT_EQ(QDQVR_SetUserAccessToken(kToken), 0);
}

// Whether the current run met the injected failure.
bool Failed() { return qd_alloc_get_stats().failures > 0; }

// ---- The loop and its tally ----

std::vector<std::pair<std::string, int>> &Tally() {
    static std::vector<std::pair<std::string, int>> tally;
    return tally;
}

std::string PropertyName(const std::string &name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// Runs body once to warm what lives on between calls (the parsers'
// buffers, the JSON scratch buffers, a kept-alive connection), once more to
// count the allocations of a clean run, then under the failure loop. body
// (clean) records its oracle when clean is true and checks against it
// otherwise.
int Torture(const std::string &name, const std::function<void(bool clean)> &body) {
    qdtest::WarmScratchBuffers();
    body(true);
    qd_alloc_reset_stats();
    body(true);
    const uint64_t clean = qd_alloc_get_stats().attempts;
    const int covered = qdtest::ForEachAllocationFailure([&] { body(false); });
    EXPECT_EQ(static_cast<uint64_t>(covered), clean)
        << name << ": the loop must cover every allocation of a clean run";
    EXPECT_GT(covered, 0) << name;
    std::cout << "[ torture  ] " << name << ": " << covered << " allocation points" << std::endl;
    ::testing::Test::RecordProperty(PropertyName(name), covered);
    Tally().emplace_back(name, covered);
    return covered;
}

// Prints the points over every sequence this process ran.
class TallyPrinter : public ::testing::Environment {
public:
    void TearDown() override {
        int total = 0;
        for (const auto &entry : Tally()) total += entry.second;
        std::cout << "[ torture  ] total: " << total << " allocation points over " << Tally().size()
                  << " call sequences" << std::endl;
    }
};
::testing::Environment *const kTallyPrinter = ::testing::AddGlobalTestEnvironment(new TallyPrinter);

// ---- Package layer: each creator, then encode ----

struct Creator {
    const char *name;
    std::function<void *()> create;
};

std::vector<Creator> Creators() {
    // Three records, so that a failure while copying the second or third
    // must undo the copies before it.
    static const QDVIP_QUERY_RESOURCE_TASK_INFO three[3] = {IsoInfo(), UnknownInfo(), IsoInfo()};
    static const QDVIP_QUERY_RESOURCE_TASK_INFO one = IsoInfo();
    const char *host = "vip.example.net";
    return {
        {"QDVIP_CreateCommitAcceleratePackage+encode",
         [=] { return QDVIP_CreateCommitAcceleratePackage(host, three, 3); }},
        {"QDVIP_CreateQueryVipHighSpeedFluxPackage+encode",
         [=] { return QDVIP_CreateQueryVipHighSpeedFluxPackage(host); }},
        {"QDVIP_CreateEnterHighSpeedChannelImmediatePackage+encode",
         [=] { return QDVIP_CreateEnterHighSpeedChannelImmediatePackage(host, &one); }},
        {"QDVIP_CreateQueryVipServerPackage+encode",
         [=] { return QDVIP_CreateQueryVipServerPackage(host, &one); }},
        {"QDVIP_CreateCommitCollectTaskPackage+encode",
         [=] { return QDVIP_CreateCommitCollectTaskPackage(host, &one); }},
        {"QDVIP_CreateQueryVipResourcePackage+encode",
         [=] { return QDVIP_CreateQueryVipResourcePackage(host, three, 3); }},
    };
}

// The encoded request, as a host sends it; empty when a step failed (the
// failure's code is checked here).
std::string CreateAndEncode(const Creator &creator) {
    void *package = creator.create();
    if (package == nullptr) {
        EXPECT_TRUE(Failed()) << "a creator returned null without a failed allocation";
        return "";
    }
    std::string out;
    const int32_t size = QDVIP_GetPackageEncodeLength(package);
    if (size <= 0) {
        // Sizing the body may need a work area too.
        EXPECT_EQ(size, -1);
        EXPECT_TRUE(Failed()) << "sizing failed without a failed allocation";
    } else {
        std::vector<char> buffer(static_cast<size_t>(size));
        const int32_t n = QDVIP_EncodePackage(package, buffer.data(), size);
        if (n < 0) {
            EXPECT_EQ(n, -1);
            EXPECT_TRUE(Failed()) << "encode failed without a failed allocation";
        } else {
            EXPECT_LE(n, size);
            out.assign(buffer.data(), static_cast<size_t>(std::min(n, size)));
        }
    }
    EXPECT_EQ(QDVIP_PackageRelease(package), 0);
    return out;
}

// A Shub frame's sequence number (and with it the key and every cipher
// byte) changes with each package made, so only its HTTP header, its
// length and its protocol version can be compared across runs.
std::string Comparable(const std::string &request) {
    const size_t end = request.find("\r\n\r\n");
    if (request.compare(0, 7, "POST / ") != 0 || end == std::string::npos) return request;
    return request.substr(0, end + 4) + request.substr(end + 4, 4) + "+" +
           std::to_string(request.size());
}

TEST(OomTorture, EveryCreatorThenEncode) {
    SetIdentity();
    qd_clock_set_hook(FixedClock);
    for (const Creator &creator : Creators()) {
        SCOPED_TRACE(creator.name);
        std::string oracle;
        Torture(creator.name, [&](bool clean) {
            const std::string request = Comparable(CreateAndEncode(creator));
            if (clean) {
                oracle = request;
                EXPECT_FALSE(oracle.empty());
            } else if (!request.empty()) {
                EXPECT_EQ(request, oracle) << "a run that absorbed a failure encoded other bytes";
            }
        });
    }
    qd_clock_set_hook(nullptr);
}

#ifdef QD_HAVE_REFSERVER

// ---- What a reply record holds, as text, to compare runs ----

std::string Text(const char *s) { return s == nullptr ? "(null)" : "\"" + std::string(s) + "\""; }

std::string Peers(const VipPeerEntry *peers, int32_t count) {
    std::ostringstream out;
    out << count << " peers";
    for (int32_t i = 0; peers != nullptr && i < count; ++i) {
        out << " [" << std::string(reinterpret_cast<const char *>(peers[i].abPeerId), 16) << " "
            << peers[i].ullPeerIp << ":" << peers[i].usTcpPort << "/" << peers[i].usUdpPort << " "
            << peers[i].ulResLevel << " " << peers[i].ulResUseLevel << " " << peers[i].ulCapability
            << " " << peers[i].ulCdnType << "]";
    }
    return out.str();
}

std::string Servers(const VipServerEntry *servers, int32_t count) {
    std::ostringstream out;
    out << count << " servers";
    for (int32_t i = 0; servers != nullptr && i < count; ++i)
        out << " [" << Text(servers[i].pszVipUrl) << " " << Text(servers[i].pszCookie) << "]";
    return out.str();
}

std::string Describe(QDVIP_COMMAND_TYPE type, void *package) {
    std::ostringstream out;
    switch (type) {
        case QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE:
        case QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE: {
            const QDVIP_COMMIT_ACCELERATE_RESPONSE *r =
                QDVIP_GetCommitAccelerateResponsePackage(package);
            out << "result " << r->lResult << " token " << r->lTokenError << " "
                << Text(r->pszMessage) << " " << r->llCapacity << "/" << r->llRemain << "/"
                << r->llNeeded << " " << r->lTaskCount << " tasks";
            for (int32_t i = 0; r->pTasks != nullptr && i < r->lTaskCount; ++i) {
                out << " [" << r->pTasks[i].llNeeded << " " << int(r->pTasks[i].byExist) << " "
                    << r->pTasks[i].wCode << " " << Text(r->pTasks[i].pszDesc) << "]";
            }
            break;
        }
        case QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE: {
            const QDVIP_QUERY_VIP_SERVER_RESPONSE *r =
                QDVIP_GetQueryVipServerResponsePackage(package);
            out << "result " << r->lResult << " token " << r->lTokenError << " "
                << Text(r->pszMessage) << " " << Text(r->pszVipUrl) << " " << Text(r->pszCookie);
            break;
        }
        case QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE: {
            const QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r =
                QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(package);
            out << "result " << r->lResult << " token " << r->lTokenError << " code " << r->wCode
                << " " << Text(r->pszMessage) << " " << Text(r->pszVerifyInfo) << " "
                << r->llCapacity << "/" << r->llRemain << "/" << r->llNeeded << " "
                << Peers(r->pPeers, r->lPeerCount) << " " << Servers(r->pServers, r->lServerCount);
            break;
        }
        case QDVIP_CMD_QUERY_VIP_CDN_RESPONSE: {
            EXPECT_EQ(QDVIP_GetCommandType(package), QDVIP_CMD_QUERY_VIP_CDN_RESPONSE);
            const QDVIP_QUERY_VIP_RESOURCE_RESPONSE *r =
                QDVIP_GetQueryVipPeerResourceResponsePackage(package);
            out << "result " << r->usResult << " " << r->lResourceCount << " resources";
            for (int32_t i = 0; r->pResources != nullptr && i < r->lResourceCount; ++i) {
                const VipResourceEntry &e = r->pResources[i];
                out << " {code " << e.ulCode << " " << Peers(e.pPeers, e.lPeerCount) << " "
                    << Servers(e.pServers, e.lServerCount) << "}";
            }
            break;
        }
        default:  // the collect reply carries no record
            out << "acknowledged";
    }
    return out.str();
}

const bool kIgnoreSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// One request over a new loopback connection, the reply's bytes as they
// arrived: up to the end of its body, or to the server's close.
std::string RawExchange(int port, const std::string &request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        for (;;) {
            const size_t end = reply.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = reply.substr(0, end);
                for (char &c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t at = head.find("content-length:");
                if (at != std::string::npos &&
                    reply.size() >= end + 4 + std::stoul(head.substr(at + 15)))
                    break;
            }
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            reply.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// The reference server, once for the whole program: its state (accounts,
// commits, collect reports) carries over between the test cases.
refserver::RefServer &Server() {
    static std::unique_ptr<refserver::RefServer> server = [] {
        refserver::RefServerConfig config;
        config.clock = [] { return kNow; };
        config.log = nullptr;
        std::unique_ptr<refserver::RefServer> s(new refserver::RefServer(config));
        std::string error;
        EXPECT_TRUE(s->Start(&error)) << error;
        return s;
    }();
    return *server;
}

// ---- Package layer: each reply kind pushed into a parser and decoded ----

struct ReplyKind {
    const char *name;
    QDVIP_COMMAND_TYPE type;
    bool hub;
    std::function<void *()> request;
};

std::vector<ReplyKind> ReplyKinds() {
    static const QDVIP_QUERY_RESOURCE_TASK_INFO iso = IsoInfo(), unknown = UnknownInfo();
    const char *host = "127.0.0.1";
    // In this order: the commit makes the VIP server query answer a URL.
    return {
        {"commit accelerate reply", QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, false,
         [=] { return QDVIP_CreateCommitAcceleratePackage(host, &iso, 1); }},
        {"query high speed flux reply", QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE, false,
         [=] { return QDVIP_CreateQueryVipHighSpeedFluxPackage(host); }},
        {"query VIP server reply", QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE, false,
         [=] { return QDVIP_CreateQueryVipServerPackage(host, &iso); }},
        {"enter high speed channel reply", QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE,
         false, [=] { return QDVIP_CreateEnterHighSpeedChannelImmediatePackage(host, &iso); }},
        {"commit collect task reply", QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE, false,
         [=] { return QDVIP_CreateCommitCollectTaskPackage(host, &unknown); }},
        {"query VIP CDN reply (Shub)", QDVIP_CMD_QUERY_VIP_CDN_RESPONSE, true,
         [=] { return QDVIP_CreateQueryVipResourcePackage(host, &iso, 1); }},
    };
}

std::string Encode(void *package) {
    std::string out;
    if (package == nullptr) return out;
    const int32_t size = QDVIP_GetPackageEncodeLength(package);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 0));
    const int32_t n = size > 0 ? QDVIP_EncodePackage(package, buffer.data(), size) : -1;
    if (n > 0 && n <= size) out.assign(buffer.data(), static_cast<size_t>(n));
    QDVIP_PackageRelease(package);
    return out;
}

// Pushes the reply in pieces of chunk bytes (0: whole) and describes the
// package popped; "" when a step failed (its code is checked here).
std::string PushAndDecode(const ReplyKind &kind, const std::string &reply, size_t chunk) {
    void *parser = kind.hub ? QDVIP_CreateShubPackageParser() : QDVIP_CreateHttpPackageParser();
    if (parser == nullptr) {
        EXPECT_TRUE(Failed()) << "a parser creator returned null without a failed allocation";
        return "";
    }
    QDVIP_PackageParserSetExpectCommandType(parser, kind.type);
    const size_t piece = chunk == 0 ? reply.size() : chunk;
    int32_t rc = 0;
    for (size_t at = 0; at < reply.size() && rc == 0; at += piece) {
        rc = QDVIP_PushPackageData(parser, Bytes(reply) + at,
                                   static_cast<int32_t>(std::min(piece, reply.size() - at)));
    }
    std::string description;
    if (rc != 0) {
        // The buffer (-5) or the create operation: the HTTP parser's
        // factory (-2) or decode (-3); the Shub parser's frame copy (-1),
        // decryption (-2), factory (-3) or decode (-4).
        const std::vector<int32_t> allowed =
            kind.hub ? std::vector<int32_t>{-1, -2, -3, -4, -5} : std::vector<int32_t>{-2, -3, -5};
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), rc), allowed.end()) << rc;
        EXPECT_TRUE(Failed()) << "push refused the reply without a failed allocation: " << rc;
        EXPECT_EQ(QDVIP_IsHavePackage(parser), 0);
        // -1 when the buffer failed before the header was complete.
        const int32_t status = QDVIP_GetHttpResponseValue(parser);
        EXPECT_TRUE(status == -1 || status == 200) << status;
    } else {
        EXPECT_EQ(QDVIP_IsHavePackage(parser), 1);
        void *package = QDVIP_PopPackage(parser);
        EXPECT_NE(package, nullptr);
        if (package != nullptr) {
            description = Describe(kind.type, package);
            EXPECT_EQ(QDVIP_PackageRelease(package), 0);
        }
    }
    QDVIP_DestroyPackageParser(parser);
    return description;
}

TEST(OomTorture, EveryReplyKindPushedAndDecoded) {
    SetIdentity();
    qd_clock_set_hook(FixedClock);
    refserver::RefServer &server = Server();
    for (const ReplyKind &kind : ReplyKinds()) {
        SCOPED_TRACE(kind.name);
        const std::string reply =
            RawExchange(kind.hub ? server.HubPort() : server.VipPort(), Encode(kind.request()));
        ASSERT_EQ(reply.compare(0, 13, "HTTP/1.1 200 "), 0) << reply;
        for (size_t chunk : {size_t(0), size_t(128)}) {
            const std::string name =
                std::string(kind.name) +
                (chunk == 0 ? ", pushed whole" : ", pushed in 128-byte pieces");
            std::string oracle;
            Torture(name, [&](bool clean) {
                const std::string description = PushAndDecode(kind, reply, chunk);
                if (clean) {
                    oracle = description;
                    // The reference server took the request: result 0.
                    EXPECT_TRUE(oracle.rfind("result 0 ", 0) == 0 || oracle == "acknowledged")
                        << oracle;
                } else if (!description.empty()) {
                    EXPECT_EQ(description, oracle);
                }
            });
        }
    }
    qd_clock_set_hook(nullptr);
}

// ---- Query client: every QDQVR_* call against the reference server ----

class QueryClientTorture : public ::testing::Test {
protected:
    void SetUp() override {
        SetIdentity();
        qd_clock_set_hook(FixedClock);
        hub_ = {"127.0.0.1", static_cast<uint16_t>(Server().HubPort())};
        vip_ = {"127.0.0.1", static_cast<uint16_t>(Server().VipPort())};
        Connect();
        iso_ = NewTask(IsoInfo());
        unknown_ = NewTask(UnknownInfo());
    }

    void TearDown() override {
        QDQVR_DestoryQueryingTask(iso_);
        QDQVR_DestoryQueryingTask(unknown_);
        QDQVR_DisconnectVipHub(1);
        qd_clock_set_hook(nullptr);
    }

    void Connect() {
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(&hub_, &vip_, &connected), 0);
    }

    static QueryingTask *NewTask(const QDVIP_QUERY_RESOURCE_TASK_INFO &info) {
        void *task = nullptr;
        EXPECT_EQ(
            QDQVR_CreateQueryingTask(0, info.pszUrl, info.pszFileName, info.pbCid,
                                     info.pbCid != nullptr, info.pbGcid, info.pbGcid != nullptr,
                                     info.ullFileSize, info.pszReferUrl, info.pszCookies, &task),
            0);
        return static_cast<QueryingTask *>(task);
    }

    // A call's result code: 0, or 2 for a failed allocation, whatever step
    // it hit. status is -1 before a reply header was read, else 200.
    static void CheckCode(int32_t rc, int32_t status) {
        if (rc == 0) {
            EXPECT_EQ(status, 200);
        } else {
            EXPECT_EQ(rc, QDQVR_E_NOMEM);
            EXPECT_TRUE(Failed()) << "a call failed without a failed allocation: " << rc;
            EXPECT_TRUE(status == -1 || status == 200) << status;
        }
    }

    // A result pointer after a failed call: null, or untouched (sentinel)
    // when the call may leave it (commit accelerate and query flux, when
    // the request package cannot be made).
    template <typename R>
    static void CheckFailedResult(R *result, R *sentinel, bool mayLeave) {
        if (result == sentinel) {
            EXPECT_TRUE(mayLeave) << "the result pointer was left as it was";
        } else {
            EXPECT_EQ(result, nullptr);
        }
    }

    // A call on the two tasks and its oracle: the description of a clean
    // run's result, which every successful run must give too.
    void TortureCall(const std::string &name, const std::function<std::string(int32_t *rc)> &call) {
        std::string oracle;
        Torture(name, [&](bool clean) {
            int32_t rc = -1;
            const std::string description = call(&rc);
            if (clean) {
                EXPECT_EQ(rc, 0) << description;
                oracle = description;
            } else if (rc == 0) {
                EXPECT_EQ(description, oracle);
            }
        });
    }

    QDQVR_SERVER_ADDRESS hub_{}, vip_{};
    QueryingTask *iso_ = nullptr;
    QueryingTask *unknown_ = nullptr;
};

std::string DescribeFlux(const QUERY_VIP_HIGH_SPEED_FLUX_RESULT *r) {
    std::ostringstream out;
    out << "result " << r->lResult << " token " << r->lTokenError << " " << Text(r->pszMessage)
        << " " << r->llCapacity << "/" << r->llRemain;
    return out.str();
}

std::string DescribeCommit(const QDQVR_ACCELERATE_PAY_STATUS *r) {
    std::ostringstream out;
    out << "result " << r->lResult << " token " << r->lTokenError << " " << Text(r->pszMessage)
        << " " << r->llCapacity << "/" << r->llRemain << "/" << r->llNeeded << " task "
        << r->llTaskNeeded << " " << int(r->byTaskExist) << " " << r->ulTaskCode << " "
        << Text(r->pszTaskDesc);
    return out.str();
}

std::string DescribeVipServer(const QDQVR_QUERY_VIP_SERVER_RESULT *r) {
    return "result " + std::to_string(r->lResult) + " token " + std::to_string(r->lTokenError) +
           " " + Text(r->pszMessage) + " " + Text(r->pszVipUrl) + " " + Text(r->pszCookie);
}

std::string DescribeChannel(const QDQVR_QUERY_VIP_RESOURCE_RESULT *r) {
    std::ostringstream out;
    out << "result " << r->lResult << " token " << r->lTokenError << " code " << r->ulCode << " "
        << Text(r->pszMessage) << " " << Text(r->pszVerifyInfo) << " " << r->llCapacity << "/"
        << r->llRemain << "/" << r->llNeeded << " " << Peers(r->pPeers, r->lPeerCount) << " "
        << Servers(r->pServers, r->lServerCount);
    return out.str();
}

std::string DescribeCdn(const QDQVR_CDN_PEER_RESOURCE_INFO *r) {
    return "result " + std::to_string(r->lResult) + " " + Peers(r->pPeers, r->lPeerCount);
}

// The host's whole life on one page: connect both servers, one call,
// disconnect. The parsers are made and destroyed inside each run.
TEST_F(QueryClientTorture, ConnectCallDisconnect) {
    ASSERT_EQ(QDQVR_DisconnectVipHub(1), 0);
    Torture("QDQVR_ConnectVipHub, QDQVR_QueryVipHighSpeedFlux, QDQVR_DisconnectVipHub", [&](bool) {
        int32_t connected = 7;
        const int32_t rc = QDQVR_ConnectVipHub(&hub_, &vip_, &connected);
        if (rc != 0) {
            EXPECT_EQ(rc, QDQVR_E_NOMEM);
            EXPECT_TRUE(Failed());
            EXPECT_EQ(connected, 0);
            EXPECT_EQ(g_CdnManager.pParser, nullptr);  // both records as they were
            EXPECT_EQ(g_VipClientInterface.pParser, nullptr);
            return;
        }
        EXPECT_EQ(connected, 1);
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        int32_t status = 0;
        const int32_t flux = QDQVR_QueryVipHighSpeedFlux(&result, &status);
        CheckCode(flux, status);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        EXPECT_EQ(QDQVR_DisconnectVipHub(connected), 0);
    });
    Connect();
}

TEST_F(QueryClientTorture, CreateQueryingTask) {
    const QDVIP_QUERY_RESOURCE_TASK_INFO info = IsoInfo();
    Torture("QDQVR_CreateQueryingTask, QDQVR_DestoryQueryingTask", [&](bool) {
        void *sentinel = &sentinel;
        void *task = sentinel;
        const int32_t rc =
            QDQVR_CreateQueryingTask(0, info.pszUrl, info.pszFileName, info.pbCid, 1, info.pbGcid,
                                     1, info.ullFileSize, info.pszReferUrl, info.pszCookies, &task);
        if (rc != 0) {
            EXPECT_EQ(rc, QDQVR_E_NOMEM);
            EXPECT_TRUE(Failed());
            EXPECT_EQ(task, sentinel);
            return;
        }
        EXPECT_STREQ(static_cast<QueryingTask *>(task)->szUrl, info.pszUrl);
        EXPECT_EQ(QDQVR_DestoryQueryingTask(task), 0);
    });
}

TEST_F(QueryClientTorture, CommitAccelerate) {
    QDQVR_ACCELERATE_PAY_STATUS sentinel{};
    TortureCall("QDQVR_CommitAccelerate", [&](int32_t *rc) {
        iso_->bAccelerateCommitted = 0;
        QDQVR_ACCELERATE_PAY_STATUS *result = &sentinel;
        int32_t status = 0;
        *rc = QDQVR_CommitAccelerate(iso_, &result, &status);
        CheckCode(*rc, status);
        if (*rc != 0) {
            CheckFailedResult(result, &sentinel, true);
            EXPECT_EQ(iso_->bAccelerateCommitted, 0);
            return std::string();
        }
        EXPECT_EQ(iso_->bAccelerateCommitted, 1);
        const std::string description = DescribeCommit(result);
        QDQVR_DestroyAcceleratePayStatus(result);
        return description;
    });
}

TEST_F(QueryClientTorture, QueryHighSpeedFlux) {
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT sentinel{};
    TortureCall("QDQVR_QueryVipHighSpeedFlux", [&](int32_t *rc) {
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = &sentinel;
        int32_t status = 0;
        *rc = QDQVR_QueryVipHighSpeedFlux(&result, &status);
        CheckCode(*rc, status);
        if (*rc != 0) {
            CheckFailedResult(result, &sentinel, true);
            return std::string();
        }
        const std::string description = DescribeFlux(result);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        return description;
    });
}

// Allowed only after a commit accelerate: made once, cleanly, first.
TEST_F(QueryClientTorture, QueryVipServerAfterACommit) {
    QDQVR_ACCELERATE_PAY_STATUS *commit = nullptr;
    ASSERT_EQ(QDQVR_CommitAccelerate(iso_, &commit, nullptr), 0);
    QDQVR_DestroyAcceleratePayStatus(commit);
    ASSERT_EQ(iso_->bAccelerateCommitted, 1);
    QDQVR_QUERY_VIP_SERVER_RESULT sentinel{};
    TortureCall("QDQVR_QueryAccelerateVipServer", [&](int32_t *rc) {
        QDQVR_QUERY_VIP_SERVER_RESULT *result = &sentinel;
        int32_t status = 0;
        *rc = QDQVR_QueryAccelerateVipServer(iso_, &result, &status);
        CheckCode(*rc, status);
        if (*rc != 0) {
            CheckFailedResult(result, &sentinel, false);
            return std::string();
        }
        EXPECT_NE(result->pszVipUrl, nullptr);
        const std::string description = DescribeVipServer(result);
        QDQVR_DestoryQueryVipServerResult(result);
        return description;
    });
}

// A known resource: peers and servers to copy. An unknown one: no peer,
// so the call also sends a collect report, whose failures are silent.
TEST_F(QueryClientTorture, EnterHighSpeedChannel) {
    for (QueryingTask *task : {iso_, unknown_}) {
        QDQVR_QUERY_VIP_RESOURCE_RESULT sentinel{};
        TortureCall(task == iso_ ? "QDQVR_EnterHighSpeedChannelImmediate (peers and servers)"
                                 : "QDQVR_EnterHighSpeedChannelImmediate (no peer: collect report)",
                    [&](int32_t *rc) {
                        QDQVR_QUERY_VIP_RESOURCE_RESULT *result = &sentinel;
                        int32_t status = 0;
                        *rc = QDQVR_EnterHighSpeedChannelImmediate(task, &result, &status);
                        CheckCode(*rc, status);
                        if (*rc != 0) {
                            CheckFailedResult(result, &sentinel, false);
                            return std::string();
                        }
                        EXPECT_EQ(result->lPeerCount > 0, task == iso_);
                        const std::string description = DescribeChannel(result);
                        QDQVR_DestoryEnterHighSpeedChannelImmediateResult(result);
                        return description;
                    });
    }
}

TEST_F(QueryClientTorture, CommitCollectTask) {
    TortureCall("QDQVR_CommitCollectTask", [&](int32_t *rc) {
        *rc = QDQVR_CommitCollectTask(unknown_);
        if (*rc != 0) {
            EXPECT_EQ(*rc, QDQVR_E_NOMEM);
            EXPECT_TRUE(Failed());
        }
        return std::string("reported");
    });
}

TEST_F(QueryClientTorture, QueryAccelerateCdnPeer) {
    QDQVR_CDN_PEER_RESOURCE_INFO sentinel{};
    TortureCall("QDQVR_QueryAccelerateCdnPeer", [&](int32_t *rc) {
        QDQVR_CDN_PEER_RESOURCE_INFO *result = &sentinel;
        int32_t status = 0;
        *rc = QDQVR_QueryAccelerateCdnPeer(iso_, &result, &status);
        CheckCode(*rc, status);
        if (*rc != 0) {
            CheckFailedResult(result, &sentinel, false);
            return std::string();
        }
        EXPECT_GT(result->lPeerCount, 0);
        const std::string description = DescribeCdn(result);
        QDQVR_DestoryCdnPeerResourceInfo(result);
        return description;
    });
}

// Known: present. Unknown: absent, and a collect report to the VIP server.
TEST_F(QueryClientTorture, AccelerateResourceExist) {
    for (QueryingTask *task : {iso_, unknown_}) {
        TortureCall(task == iso_ ? "QDQVR_AccelerateResourceExist (present)"
                                 : "QDQVR_AccelerateResourceExist (absent: collect report)",
                    [&](int32_t *rc) {
                        int32_t exists = 7;
                        int32_t status = 0;
                        *rc = QDQVR_AccelerateResourceExist(task, &exists, &status);
                        CheckCode(*rc, status);
                        EXPECT_EQ(exists, *rc == 0 && task == iso_ ? 1 : 0);
                        return "exists " + std::to_string(exists);
                    });
    }
}

#else  // QD_HAVE_REFSERVER

TEST(OomTorture, RepliesAndQueryClientNeedTheReferenceServer) {
    GTEST_SKIP() << "the reference server is not built here (cross build or tools off)";
}

#endif  // QD_HAVE_REFSERVER

}  // namespace
