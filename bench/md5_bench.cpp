// MD5 throughput: ours next to OpenSSL's, same inputs, one process.
// The low-level MD5 calls are deprecated in OpenSSL 3 but remain its
// fastest path (no EVP dispatch), which is the fair comparison.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <vector>

#include "qd_crypto.h"

namespace {

std::vector<unsigned char> Input(size_t n) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    return data;
}

void BM_Md5_Ours(benchmark::State &state) {
    std::vector<unsigned char> data = Input(static_cast<size_t>(state.range(0)));
    unsigned char digest[16];
    for (auto _ : state) {
        qd_md5_context ctx;
        qd_md5_initialize(&ctx);
        qd_md5_update(&ctx, data.data(), static_cast<unsigned int>(data.size()));
        qd_md5_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5_OpenSSL(benchmark::State &state) {
    std::vector<unsigned char> data = Input(static_cast<size_t>(state.range(0)));
    unsigned char digest[16];
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data.data(), data.size());
        MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Md5_Ours)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Md5_OpenSSL)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK_MAIN();
