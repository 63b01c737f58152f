// Cost per call: heap allocations (counted through the allocation seam) and
// peak heap bytes of each service.
//
// BM_Cost_<Service>_Package is the package layer's share, what a host that
// does its own networking pays: create the request, size and encode it into
// a buffer taken through the seam (as the transport does), release it, push
// a realistic reply into a kept parser, pop the package, read and release
// it. BM_Cost_<Service>_Call is the whole QDQVR_* call against the
// in-process reference server (kept-alive connection to the VIP server, a
// new one per call to the CDN hub, which closes after each reply), result
// record destroyed.
//
// Everything is counted through the allocation seam, which also tracks the
// bytes its allocations hold (as the system's allocator sized them).
// Counters: allocs_per_call, peak_bytes (most bytes live at once during one
// call, above what was live before it), kept_bytes (what stays allocated
// between calls and is reused: the JSON writer's and reader's scratch
// buffers and the parser's buffer).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_fixtures.h"
#include "codec/qd_json_internal.h"
#include "platform/qd_mem.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

#if __has_include("ShubFrame.h")
#include "ShubFrame.h"
#define QD_BENCH_HAVE_SHUB_ENCODER 1
#endif

#include "bench_server.h"
#include "qdqvr.h"

namespace {

// Bytes the library keeps between calls: the two JSON scratch buffers and
// the buffer of the given parser (null: none).
double KeptBytes(void *parser) {
    double bytes = 0;
    for (int32_t capacity : {qd_json_escape_buffer_capacity(), qd_json_unescape_buffer_capacity()})
        if (capacity >= 0) bytes += capacity + 1;
    if (parser != nullptr) bytes += static_cast<HttpPackageParser *>(parser)->lBufferSize;
    return bytes;
}

// Runs call once to warm the process-wide buffers, then per iteration
// measures the allocations and the peak above the bytes live before it.
template <typename Call>
void MeasureCost(benchmark::State &state, void *parser, Call call) {
    if (!call()) {
        state.SkipWithError("call failed");
        return;
    }
    int64_t peak = 0;
    qd_alloc_reset_stats();
    for (auto _ : state) {
        const int64_t before = qd_alloc_live_bytes();
        qd_alloc_reset_peak();
        if (!call()) {
            state.SkipWithError("call failed");
            break;
        }
        if (qd_alloc_peak_bytes() - before > peak) peak = qd_alloc_peak_bytes() - before;
    }
    qd_alloc_stats stats = qd_alloc_get_stats();
    state.counters["allocs_per_call"] =
        static_cast<double>(stats.allocations) / static_cast<double>(state.iterations());
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["kept_bytes"] = KeptBytes(parser);
}

// ---- Package layer ----

// One exchange through the package layer: request out, reply in.
bool Exchange(void *request, void *parser, int32_t replyType, const std::string &reply,
              void (*read)(void *)) {
    if (request == nullptr) return false;
    int32_t length = QDVIP_GetPackageEncodeLength(request);
    char *buffer =
        length > 0 ? static_cast<char *>(qd_malloc(static_cast<size_t>(length))) : nullptr;
    int32_t n = buffer != nullptr ? QDVIP_EncodePackage(request, buffer, length) : -1;
    benchmark::DoNotOptimize(buffer);
    qd_free(buffer);
    QDVIP_PackageRelease(request);
    if (n <= 0 || n > length) return false;
    QDVIP_PackageParserSetExpectCommandType(parser, replyType);
    if (QDVIP_PushPackageData(parser, reinterpret_cast<const unsigned char *>(reply.data()),
                              static_cast<int32_t>(reply.size())) < 0)
        return false;
    void *package = QDVIP_PopPackage(parser);
    if (package == nullptr) return false;
    read(package);
    QDVIP_PackageRelease(package);
    return true;
}

void ReadNothing(void *) {}

struct Parser {
    explicit Parser(bool shub)
        : p(shub ? QDVIP_CreateShubPackageParser() : QDVIP_CreateHttpPackageParser()) {}
    ~Parser() { QDVIP_DestroyPackageParser(p); }
    void *p;
};

void BM_Cost_QueryFlux_Package(benchmark::State &state) {
    Parser parser(false);
    const std::string reply = bench::HttpReply(bench::FluxBody());
    MeasureCost(state, parser.p, [&] {
        return Exchange(QDVIP_CreateQueryVipHighSpeedFluxPackage("127.0.0.1"), parser.p,
                        QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE, reply, ReadNothing);
    });
}

void BM_Cost_CommitAccelerate_Package(benchmark::State &state) {
    Parser parser(false);
    const std::string reply = bench::HttpReply(bench::CommitBody(1));
    const QDVIP_QUERY_RESOURCE_TASK_INFO task = bench::Task();
    MeasureCost(state, parser.p, [&] {
        return Exchange(QDVIP_CreateCommitAcceleratePackage("127.0.0.1", &task, 1), parser.p,
                        QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, reply, ReadNothing);
    });
}

void BM_Cost_QueryVipServer_Package(benchmark::State &state) {
    Parser parser(false);
    const std::string reply = bench::HttpReply(bench::VipServerBody());
    const QDVIP_QUERY_RESOURCE_TASK_INFO task = bench::Task();
    MeasureCost(state, parser.p, [&] {
        return Exchange(QDVIP_CreateQueryVipServerPackage("127.0.0.1", &task), parser.p,
                        QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE, reply, ReadNothing);
    });
}

void BM_Cost_EnterChannel_Package(benchmark::State &state) {
    Parser parser(false);
    const std::string reply = bench::HttpReply(bench::ChannelBody(20, 5), "text/plain");
    const QDVIP_QUERY_RESOURCE_TASK_INFO task = bench::Task();
    MeasureCost(state, parser.p, [&] {
        return Exchange(QDVIP_CreateEnterHighSpeedChannelImmediatePackage("127.0.0.1", &task),
                        parser.p, QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, reply,
                        ReadNothing);
    });
}

void BM_Cost_CommitCollect_Package(benchmark::State &state) {
    Parser parser(false);
    const std::string reply = bench::HttpReply(bench::CollectBody());
    const QDVIP_QUERY_RESOURCE_TASK_INFO task = bench::Task();
    MeasureCost(state, parser.p, [&] {
        return Exchange(QDVIP_CreateCommitCollectTaskPackage("127.0.0.1", &task), parser.p,
                        QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE, reply, ReadNothing);
    });
}

#ifdef QD_BENCH_HAVE_SHUB_ENCODER
void BM_Cost_QueryVipCdn_Package(benchmark::State &state) {
    Parser parser(true);
    refserver::HubResourceAnswer answer;
    answer.code = 0;
    for (int i = 0; i < 20; ++i) {
        refserver::HubPeer p;
        p.peerId = bench::PeerId(i);
        p.ip = 167772171u + static_cast<uint64_t>(i);
        answer.peers.push_back(p);
    }
    for (int i = 0; i < 5; ++i)
        answer.servers.push_back(
            {"http://vip1.example.net/dl/debian-live-12.iso", "vipsession=5d41402abc4b2a76"});
    const std::string frame = refserver::EncodeReplyFrame(7, 118227400, 0, {answer});
    const std::string reply =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(frame.size()) +
        "\r\n\r\n" + frame;
    const QDVIP_QUERY_RESOURCE_TASK_INFO task = bench::Task();
    MeasureCost(state, parser.p, [&] {
        bool ok = Exchange(QDVIP_CreateQueryVipResourcePackage("127.0.0.1", &task, 1), parser.p,
                           QDVIP_CMD_QUERY_VIP_CDN_RESPONSE, reply, ReadNothing);
        // The hub closes after each reply; the client resets the parser.
        QDVIP_ResetPackageParser(parser.p);
        return ok;
    });
}
BENCHMARK(BM_Cost_QueryVipCdn_Package);
#endif

// ---- Whole calls ----

// Identity, both servers registered, one querying task for the data set's
// known resource, committed once so that query VIP server is allowed.
struct Client {
    Client() {
        QDQVR_SetCorvaneVersion(bench::kVersion);
        QDQVR_SetPeerId(bench::kPeerId);
        QDQVR_SetPartnerId(bench::kPartnerId);
        QDQVR_SetUserAccessToken(bench::kToken);
        QDQVR_SERVER_ADDRESS hub = {"127.0.0.1", static_cast<uint16_t>(bench::Server().HubPort())};
        QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", static_cast<uint16_t>(bench::Server().VipPort())};
        QDQVR_ConnectVipHub(&hub, &vip, &connected);
        QDQVR_CreateQueryingTask(0, bench::kUrl, bench::kFileName, bench::kCid, 1, bench::kGcid, 1,
                                 3221225472ull, bench::kReferUrl, bench::kCookies, &task);
        QDQVR_ACCELERATE_PAY_STATUS *status = nullptr;
        int32_t http = 0;
        if (QDQVR_CommitAccelerate(task, &status, &http) == 0)
            QDQVR_DestroyAcceleratePayStatus(status);
    }
    ~Client() {
        QDQVR_DestoryQueryingTask(task);
        QDQVR_DisconnectVipHub(connected);
    }
    void *Parser() const { return g_VipClientInterface.pParser; }
    int32_t connected = 0;
    void *task = nullptr;
};

void BM_Cost_QueryFlux_Call(benchmark::State &state) {
    Client client;
    MeasureCost(state, client.Parser(), [] {
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *r = nullptr;
        int32_t status = 0;
        int32_t rc = QDQVR_QueryVipHighSpeedFlux(&r, &status);
        if (r != nullptr) QDQVR_DestroyQueryVipHighSpeedFluxResult(r);
        return rc == 0;
    });
}

void BM_Cost_CommitAccelerate_Call(benchmark::State &state) {
    Client client;
    MeasureCost(state, client.Parser(), [&] {
        QDQVR_ACCELERATE_PAY_STATUS *r = nullptr;
        int32_t status = 0;
        int32_t rc = QDQVR_CommitAccelerate(client.task, &r, &status);
        if (r != nullptr) QDQVR_DestroyAcceleratePayStatus(r);
        return rc == 0;
    });
}

void BM_Cost_QueryVipServer_Call(benchmark::State &state) {
    Client client;
    MeasureCost(state, client.Parser(), [&] {
        QDQVR_QUERY_VIP_SERVER_RESULT *r = nullptr;
        int32_t status = 0;
        int32_t rc = QDQVR_QueryAccelerateVipServer(client.task, &r, &status);
        bool ok = rc == 0 && r != nullptr && r->lResult == 0;
        if (r != nullptr) QDQVR_DestoryQueryVipServerResult(r);
        return ok;
    });
}

void BM_Cost_EnterChannel_Call(benchmark::State &state) {
    Client client;
    MeasureCost(state, client.Parser(), [&] {
        QDQVR_QUERY_VIP_RESOURCE_RESULT *r = nullptr;
        int32_t status = 0;
        int32_t rc = QDQVR_EnterHighSpeedChannelImmediate(client.task, &r, &status);
        bool ok = rc == 0 && r != nullptr && r->lPeerCount > 0;
        if (r != nullptr) QDQVR_DestoryEnterHighSpeedChannelImmediateResult(r);
        return ok;
    });
}

void BM_Cost_CommitCollect_Call(benchmark::State &state) {
    Client client;
    MeasureCost(state, client.Parser(), [&] { return QDQVR_CommitCollectTask(client.task) == 0; });
}

void BM_Cost_QueryVipCdn_Call(benchmark::State &state) {
    Client client;
    MeasureCost(state, g_CdnManager.pParser, [&] {
        QDQVR_CDN_PEER_RESOURCE_INFO *r = nullptr;
        int32_t status = 0;
        int32_t rc = QDQVR_QueryAccelerateCdnPeer(client.task, &r, &status);
        bool ok = rc == 0 && r != nullptr && r->lPeerCount > 0;
        if (r != nullptr) QDQVR_DestoryCdnPeerResourceInfo(r);
        return ok;
    });
}

}  // namespace

BENCHMARK(BM_Cost_QueryFlux_Package);
BENCHMARK(BM_Cost_CommitAccelerate_Package);
BENCHMARK(BM_Cost_QueryVipServer_Package);
BENCHMARK(BM_Cost_EnterChannel_Package);
BENCHMARK(BM_Cost_CommitCollect_Package);
BENCHMARK(BM_Cost_QueryFlux_Call);
BENCHMARK(BM_Cost_CommitAccelerate_Call);
BENCHMARK(BM_Cost_QueryVipServer_Call);
BENCHMARK(BM_Cost_EnterChannel_Call);
BENCHMARK(BM_Cost_CommitCollect_Call);
BENCHMARK(BM_Cost_QueryVipCdn_Call);

int main(int argc, char **argv) {
    bench::SetIdentity(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
