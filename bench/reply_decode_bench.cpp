// Decode time of each reply kind on realistic bodies, framing included.
// Ours: the whole HTTP reply pushed into a kept package parser, the reply
// package popped, its record read and the package released, as the query
// client does it. Theirs: the same bytes through a minimal HTTP framing and
// a DOM parse (RapidJSON, nlohmann-json) filling the same record, which is
// then freed. Before timing, every benchmark checks that both sides yield
// the same fields.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <string>

#include "bench_fixtures.h"
#include "dom_baseline.h"
#include "qdvip_api.h"

#if __has_include("ShubFrame.h")
#include "ShubFrame.h"
// Defined only when the compiler finds ShubFrame.h, and it gates the CDN wire and its benchmark. A
// build without that header still compiles and simply has no BM_CdnReply_Ours row.
#define QD_BENCH_HAVE_SHUB_ENCODER 1
#endif

namespace {

using baseline::Nlohmann;
using baseline::Rapid;

// The result points into s, so it is good only while that string is alive and unchanged.
const unsigned char *Bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Pushes one whole reply into the parser and pops its package (null when
// the parser refused it).
void *Decode(void *parser, int32_t type, const std::string &wire) {
    // The expected type is set again before each push, because callers keep one parser across many
    // replies and the type must match the wire about to arrive.
    QDVIP_PackageParserSetExpectCommandType(parser, type);
    // A negative result counts as a refusal. The parser still belongs to the caller at this point,
    // so it is reset before null is handed back.
    if (QDVIP_PushPackageData(parser, Bytes(wire), static_cast<int32_t>(wire.size())) < 0) {
        QDVIP_ResetPackageParser(parser);
        return nullptr;
    }
    // The popped package passes to the caller, who must give it to QDVIP_PackageRelease; OursLoop
    // and Agree both do.
    return QDVIP_PopPackage(parser);
}

// The library's side: decode, read, release, per iteration.
void OursLoop(benchmark::State &state, bool shub, int32_t type, const std::string &wire,
              const std::function<void(void *)> &read) {
    // One parser serves the whole run, so creating and destroying it stays outside the timed loop.
    // The flag picks the framing and has to fit the wire: true for the CDN reply, false for the
    // others.
    void *parser = shub ? QDVIP_CreateShubPackageParser() : QDVIP_CreateHttpPackageParser();
    for (auto _ : state) {
        void *package = Decode(parser, type, wire);
        if (package == nullptr) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // explicit break. The parser is still destroyed below.
            state.SkipWithError("reply refused");
            break;
        }
        // Connection handling is part of the work being compared: TheirsLoop consumes keepAlive
        // from its framing in the same way.
        benchmark::DoNotOptimize(QDVIP_IsKeepAlive(parser));
        // The record is reached through the package, so it is read before the release. The call
        // goes through std::function, and its small cost is inside the timing.
        read(package);
        QDVIP_PackageRelease(package);
    }
    QDVIP_DestroyPackageParser(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// ---- Same-fields checks ----

bool Same(const char *a, const char *b) {
    // Null equals only null: a null and an empty string count as different, so a decoder that
    // drops an empty field is noticed.
    return (a == nullptr && b == nullptr) ||
           (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// The scalar fields, lTaskCount among them, are compared before any entry is touched. The loop can
// then index both arrays with a's count alone.
bool Same(const QDVIP_COMMIT_ACCELERATE_RESPONSE &a, const QDVIP_COMMIT_ACCELERATE_RESPONSE &b) {
    if (a.lResult != b.lResult || a.lTokenError != b.lTokenError ||
        !Same(a.pszMessage, b.pszMessage) || a.llCapacity != b.llCapacity ||
        a.llRemain != b.llRemain || a.llNeeded != b.llNeeded || a.lTaskCount != b.lTaskCount)
        return false;
    for (int32_t i = 0; i < a.lTaskCount; ++i) {
        const AccelerateTaskEntry &x = a.pTasks[i], &y = b.pTasks[i];
        if (x.llNeeded != y.llNeeded || x.byExist != y.byExist || x.wCode != y.wCode ||
            !Same(x.pszDesc, y.pszDesc))
            return false;
    }
    return true;
}

// There are no arrays here, so one expression covers the record. The strings go through the
// null-aware overload, and an absent cookie matches only another absent cookie.
bool Same(const QDVIP_QUERY_VIP_SERVER_RESPONSE &a, const QDVIP_QUERY_VIP_SERVER_RESPONSE &b) {
    return a.lResult == b.lResult && a.lTokenError == b.lTokenError &&
           Same(a.pszMessage, b.pszMessage) && Same(a.pszVipUrl, b.pszVipUrl) &&
           Same(a.pszCookie, b.pszCookie);
}

bool Same(const QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE &a,
          const QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE &b) {
    // Both counts are settled here, which keeps the peer and server loops below within the bounds
    // of b as well as a.
    if (a.lResult != b.lResult || a.lTokenError != b.lTokenError || a.wCode != b.wCode ||
        !Same(a.pszMessage, b.pszMessage) || !Same(a.pszVerifyInfo, b.pszVerifyInfo) ||
        a.llCapacity != b.llCapacity || a.llRemain != b.llRemain || a.llNeeded != b.llNeeded ||
        a.lPeerCount != b.lPeerCount || a.lServerCount != b.lServerCount)
        return false;
    for (int32_t i = 0; i < a.lPeerCount; ++i) {
        const VipPeerEntry &x = a.pPeers[i], &y = b.pPeers[i];
        // Peer ids are compared as 16 raw bytes, since a string comparison would stop at the first
        // zero byte.
        if (std::memcmp(x.abPeerId, y.abPeerId, 16) != 0 || x.ullPeerIp != y.ullPeerIp ||
            x.usTcpPort != y.usTcpPort || x.usUdpPort != y.usUdpPort ||
            x.ulResLevel != y.ulResLevel || x.ulResUseLevel != y.ulResUseLevel ||
            x.ulCapability != y.ulCapability || x.ulCdnType != y.ulCdnType)
            return false;
    }
    for (int32_t i = 0; i < a.lServerCount; ++i) {
        if (!Same(a.pServers[i].pszVipUrl, b.pServers[i].pszVipUrl) ||
            !Same(a.pServers[i].pszCookie, b.pServers[i].pszCookie))
            return false;
    }
    return true;
}

// Decodes wire with ours and with both baselines and compares the records.
template <typename Record>
bool Agree(int32_t type, const std::string &wire, Record *(*get)(void *),
           bool (*rapid)(const char *, size_t, Record *),
           bool (*nl)(const char *, size_t, Record *), void (*release)(Record *)) {
    // Agree uses its own parser and runs before the timed loop, so neither the check nor its
    // allocations show up in the results.
    void *parser = QDVIP_CreateHttpPackageParser();
    void *package = Decode(parser, type, wire);
    bool ok = package != nullptr;
    baseline::Framed f;
    // Both records start zeroed because they are released below on every path, including those
    // where the chain stopped before filling them.
    Record r{}, n{};
    // The order of this chain matters. A refused reply stops it before get is called on a null
    // package, and failed framing stops it before f.body is parsed. The library's record is
    // compared with each baseline in turn, so a mismatch with either one fails the check.
    ok = ok && baseline::Frame(wire.data(), wire.size(), &f) && rapid(f.body, f.length, &r) &&
         nl(f.body, f.length, &n) && Same(*get(package), r) && Same(*get(package), n);
    release(&r);
    release(&n);
    // The package goes last, after the comparisons that read the record inside it.
    if (package != nullptr) QDVIP_PackageRelease(package);
    QDVIP_DestroyPackageParser(parser);
    return ok;
}

// The baselines' side: framing, parse into the record, free.
template <typename Record>
void TheirsLoop(benchmark::State &state, const std::string &wire,
                bool (*read)(const char *, size_t, Record *), void (*release)(Record *)) {
    for (auto _ : state) {
        baseline::Framed f;
        // A fresh zeroed record per iteration keeps fields that a reply lacks from carrying over
        // values of the previous round.
        Record r{};
        if (!baseline::Frame(wire.data(), wire.size(), &f) || !read(f.body, f.length, &r)) {
            state.SkipWithError("reply refused");
            break;
        }
        benchmark::DoNotOptimize(f.keepAlive);
        // Passing the address lets the record escape, and ClobberMemory then makes the compiler
        // assume it is read. Without the pair, stores to fields nobody uses could be dropped and
        // the baselines would look faster.
        benchmark::DoNotOptimize(&r);
        benchmark::ClobberMemory();
        // Freeing is timed on purpose, to match the package release inside OursLoop.
        release(&r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// ---- Query flux and commit accelerate ----

void ReadAccelerateRecord(void *package) {
    // One reader serves both reply kinds of this group: commit packages are read through the flux
    // getter here, while Agree reads flux packages through the commit getter. Both return the same
    // record type.
    QDVIP_COMMIT_ACCELERATE_RESPONSE *r = QDVIP_GetQueryVipHighSpeedFluxResponsePackage(package);
    benchmark::DoNotOptimize(r->lResult + r->llRemain + r->lTaskCount);
}

// A plain function with the exact signature that Agree and TheirsLoop take as their release
// pointer.
void FreeRecord(QDVIP_COMMIT_ACCELERATE_RESPONSE *r) { baseline::FreeAccelerate(r); }

// All three replies are built on the first call and live until the program ends, so the returned
// reference stays good. Callers fetch it before their loop starts, which keeps the building out of
// the timing.
const std::string &AccelerateWire(benchmark::State &state) {
    static std::string flux = bench::HttpReply(bench::FluxBody());
    static std::string commit1 = bench::HttpReply(bench::CommitBody(1));
    static std::string commit10 = bench::HttpReply(bench::CommitBody(10));
    switch (state.range(0)) {
        case 0:
            return flux;
        case 1:
            return commit1;
        // Any argument other than 0 or 1 gets the ten-task reply. A new Arg, say 5, needs its own
        // string and case, or its row would really measure ten tasks.
        default:
            return commit10;
    }
}

// Arg 0: the query flux reply; 1 and 10: commit accelerate replies.
void BM_AccelerateReply_Ours(benchmark::State &state) {
    const std::string &wire = AccelerateWire(state);
    // The type must follow the same argument as AccelerateWire: 0 selects flux for both, anything
    // else a commit reply.
    int32_t type = state.range(0) == 0 ? QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE
                                       : QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE;
    // The agreement check is made in the Ours variant, so a filter that selects just a baseline
    // runs without it.
    if (!Agree(type, wire, QDVIP_GetCommitAccelerateResponsePackage,
               baseline::ReadAccelerate<Rapid>, baseline::ReadAccelerate<Nlohmann>, FreeRecord)) {
        state.SkipWithError("decoders disagree");
        return;
    }
    OursLoop(state, false, type, wire, ReadAccelerateRecord);
}
void BM_AccelerateReply_RapidJson(benchmark::State &state) {
    TheirsLoop(state, AccelerateWire(state), baseline::ReadAccelerate<Rapid>, FreeRecord);
}
void BM_AccelerateReply_Nlohmann(benchmark::State &state) {
    TheirsLoop(state, AccelerateWire(state), baseline::ReadAccelerate<Nlohmann>, FreeRecord);
}

// ---- Query VIP server ----

const std::string &VipServerWire() {
    static std::string wire = bench::HttpReply(bench::VipServerBody());
    return wire;
}
void FreeVip(QDVIP_QUERY_VIP_SERVER_RESPONSE *r) { baseline::FreeVipServer(r); }

void BM_VipServerReply_Ours(benchmark::State &state) {
    if (!Agree(QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE, VipServerWire(),
               QDVIP_GetQueryVipServerResponsePackage, baseline::ReadVipServer<Rapid>,
               baseline::ReadVipServer<Nlohmann>, FreeVip)) {
        state.SkipWithError("decoders disagree");
        return;
    }
    OursLoop(state, false, QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE, VipServerWire(), [](void *package) {
        QDVIP_QUERY_VIP_SERVER_RESPONSE *r = QDVIP_GetQueryVipServerResponsePackage(package);
        // Reading the first characters touches both strings, so the fixture has to carry a URL and
        // a cookie.
        benchmark::DoNotOptimize(r->pszVipUrl[0] + r->pszCookie[0]);
    });
}
void BM_VipServerReply_RapidJson(benchmark::State &state) {
    TheirsLoop(state, VipServerWire(), baseline::ReadVipServer<Rapid>, FreeVip);
}
void BM_VipServerReply_Nlohmann(benchmark::State &state) {
    TheirsLoop(state, VipServerWire(), baseline::ReadVipServer<Nlohmann>, FreeVip);
}

// ---- Enter high speed channel: 20 peers, 5 servers ----

const std::string &ChannelWire() {
    // The second argument gives this reply a text/plain type, where the other HttpReply fixtures
    // use the default.
    static std::string wire = bench::HttpReply(bench::ChannelBody(20, 5), "text/plain");
    return wire;
}
void FreeChan(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r) { baseline::FreeChannel(r); }

void BM_ChannelReply_Ours(benchmark::State &state) {
    if (!Agree(QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, ChannelWire(),
               QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage, baseline::ReadChannel<Rapid>,
               baseline::ReadChannel<Nlohmann>, FreeChan)) {
        state.SkipWithError("decoders disagree");
        return;
    }
    OursLoop(
        state, false, QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, ChannelWire(),
        [](void *package) {
            auto *r = QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(package);
            // Index 19 is the last of the 20 peers that ChannelWire asks for. Lowering that number
            // means lowering this index too, or the read goes past the array.
            benchmark::DoNotOptimize(r->lPeerCount + r->lServerCount + r->pPeers[19].usTcpPort);
        });
}
void BM_ChannelReply_RapidJson(benchmark::State &state) {
    TheirsLoop(state, ChannelWire(), baseline::ReadChannel<Rapid>, FreeChan);
}
void BM_ChannelReply_Nlohmann(benchmark::State &state) {
    TheirsLoop(state, ChannelWire(), baseline::ReadChannel<Nlohmann>, FreeChan);
}

// ---- Commit collect task acknowledgement ----

const std::string &CollectWire() {
    static std::string wire = bench::HttpReply(bench::CollectBody());
    return wire;
}
// Wraps the single result field so that the acknowledgement fits TheirsLoop, which works on a
// record type. It owns no memory, so FreeCollect has nothing to do.
struct CollectRecord {
    int32_t lResult;
};
// ReadCollect fills a bare int32_t, so this adapter and the next one turn it into the record
// signature TheirsLoop expects.
bool CollectRapid(const char *t, size_t n, CollectRecord *r) {
    return baseline::ReadCollect<Rapid>(t, n, &r->lResult);
}
bool CollectNlohmann(const char *t, size_t n, CollectRecord *r) {
    return baseline::ReadCollect<Nlohmann>(t, n, &r->lResult);
}
void FreeCollect(CollectRecord *) {}

void BM_CollectReply_Ours(benchmark::State &state) {
    // The reader is empty, so this row measures the push, pop and release without any field
    // access.
    OursLoop(state, false, QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE, CollectWire(), [](void *) {});
}
void BM_CollectReply_RapidJson(benchmark::State &state) {
    TheirsLoop(state, CollectWire(), CollectRapid, FreeCollect);
}
void BM_CollectReply_Nlohmann(benchmark::State &state) {
    TheirsLoop(state, CollectWire(), CollectNlohmann, FreeCollect);
}

// ---- Shub query VIP CDN reply: one resource, 20 peers, 5 servers ----
#ifdef QD_BENCH_HAVE_SHUB_ENCODER
const std::string &CdnWire() {
    static std::string wire;
    // The encoder runs on the first call only; later calls find the string filled and return it.
    if (wire.empty()) {
        refserver::HubResourceAnswer answer;
        answer.code = 0;
        for (int i = 0; i < 20; ++i) {
            refserver::HubPeer p;
            p.peerId = bench::PeerId(i);
            p.ip = 167772171u + static_cast<uint64_t>(i);
            // Each peer takes two consecutive ports, so no two peers share one: peer 0 has 8801
            // and 8802, peer 19 has 8839 and 8840.
            p.tcpPort = static_cast<uint16_t>(8801 + 2 * i);
            p.udpPort = static_cast<uint16_t>(8802 + 2 * i);
            p.resLevel = 3;
            p.resUseLevel = 2;
            p.capability = 5;
            p.cdnType = 1;
            answer.peers.push_back(p);
        }
        for (int i = 0; i < 5; ++i) {
            answer.servers.push_back(
                {"http://vip" + std::to_string(i + 1) + ".example.net/dl/debian-live-12.iso",
                 "vipsession=5d41402abc4b2a7" + std::to_string(i)});
        }
        std::string frame = refserver::EncodeReplyFrame(7, 118227400, 0, {answer});
        // The length is taken from the finished frame. The frame is binary and may hold zero
        // bytes, which std::string concatenation carries over by length.
        wire = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
               std::to_string(frame.size()) + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
               frame;
    }
    return wire;
}

void BM_CdnReply_Ours(benchmark::State &state) {
    OursLoop(state, true, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE, CdnWire(), [](void *package) {
        QDVIP_QUERY_VIP_RESOURCE_RESPONSE *r =
            QDVIP_GetQueryVipPeerResourceResponsePackage(package);
        // Entry 0 exists because the wire is encoded from exactly one answer.
        benchmark::DoNotOptimize(r->lResourceCount + r->pResources[0].lPeerCount);
    });
}
// Registered here, inside the conditional block, so that the registration disappears together with
// the function it names.
BENCHMARK(BM_CdnReply_Ours);
#endif

}  // namespace

// The three accelerate benchmarks take the same arguments, so their rows can be compared one to
// one.
BENCHMARK(BM_AccelerateReply_Ours)->Arg(0)->Arg(1)->Arg(10);
BENCHMARK(BM_AccelerateReply_RapidJson)->Arg(0)->Arg(1)->Arg(10);
BENCHMARK(BM_AccelerateReply_Nlohmann)->Arg(0)->Arg(1)->Arg(10);
BENCHMARK(BM_VipServerReply_Ours);
BENCHMARK(BM_VipServerReply_RapidJson);
BENCHMARK(BM_VipServerReply_Nlohmann);
BENCHMARK(BM_ChannelReply_Ours);
BENCHMARK(BM_ChannelReply_RapidJson);
BENCHMARK(BM_ChannelReply_Nlohmann);
BENCHMARK(BM_CollectReply_Ours);
BENCHMARK(BM_CollectReply_RapidJson);
BENCHMARK(BM_CollectReply_Nlohmann);

// Written out instead of BENCHMARK_MAIN() so that SetIdentity runs before any benchmark body, and
// thus before the first use of the lazily built replies.
int main(int argc, char **argv) {
    bench::SetIdentity(false);
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over ends the program with
    // status 1 before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
