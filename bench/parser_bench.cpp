// Reply parser throughput: a commit accelerate reply of about 1 KiB and
// one of about 64 KiB, pushed whole, in 128-byte pieces (as the query
// client's receive loop does) and one byte at a time, each until the reply
// package is complete and popped. The counter ns_per_byte is what the
// per-byte cost goal reads: byte by byte it must not grow with the size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "bench_fixtures.h"
#include "qdvip_api.h"

namespace {

// The commit reply with as many tasks as bring it closest to the size.
std::string ReplyOfSize(size_t size) {
    int tasks = 0;
    while (bench::HttpReply(bench::CommitBody(tasks + 1)).size() <= size) ++tasks;
    return bench::HttpReply(bench::CommitBody(tasks));
}

const std::string &Reply(int64_t size) {
    static const std::string small = ReplyOfSize(1024), large = ReplyOfSize(65536);
    return size <= 1024 ? small : large;
}

// Args: reply size (1024 or 65536), piece size (0 = whole).
void BM_ParserPush(benchmark::State &state) {
    const std::string &wire = Reply(state.range(0));
    const int32_t piece = state.range(1) == 0 ? static_cast<int32_t>(wire.size())
                                              : static_cast<int32_t>(state.range(1));
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(wire.data());
    const int32_t total = static_cast<int32_t>(wire.size());
    void *parser = QDVIP_CreateHttpPackageParser();
    for (auto _ : state) {
        QDVIP_PackageParserSetExpectCommandType(parser, QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE);
        int32_t r = 0;
        for (int32_t at = 0; at < total && r >= 0; at += piece)
            r = QDVIP_PushPackageData(parser, bytes + at, std::min(piece, total - at));
        void *package = QDVIP_PopPackage(parser);
        if (r < 0 || package == nullptr) {
            state.SkipWithError("reply refused");
            break;
        }
        QDVIP_PackageRelease(package);
    }
    QDVIP_DestroyPackageParser(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
    state.counters["reply_bytes"] = total;
    // Bytes counted in billions, as a rate, inverted: nanoseconds per byte.
    state.counters["ns_per_byte"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * total / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ParserPush)->ArgsProduct({{1024, 65536}, {0, 128, 1}});
BENCHMARK_MAIN();
