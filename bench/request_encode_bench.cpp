// Encode time of each VIP server request on realistic fixtures: the
// package's encode length and encode operations, as the transport calls
// them for one request. Next to it, the same commit accelerate body built
// the way a host might do it instead (nlohmann-json, OpenSSL MD5).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/qd_clock.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Turns on the hand-built comparison and its helpers only where the JSON header is installed; the
// package benchmarks do not depend on it.
#define QD_BENCH_HAVE_NLOHMANN 1
#endif

namespace {

// The first byte is zero, so this id has to be handled by pointer and length, never as a C string.
// In hex it keeps its leading "00".
const unsigned char kCid[20] = {0x00, 0x9F, 0xA0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xFE, 0xFF};
const unsigned char kGcid[20] = {0xDE, 0xAD, 0xBE, 0xEF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x11};
const char kUrl[] =
    "http://dl.example-cdn.com/files/2024/06/releases/"
    "ubuntu-24.04-desktop-amd64.iso?token=9f86d081884c7d65&expires=1718000000";
const char kReferUrl[] = "http://www.example.com/downloads/linux/ubuntu/index.html";
const char kCookies[] =
    "sessionid=38afes7a8; csrftoken=f0b1c2d3e4f5; lang=en-US; theme=dark; "
    "last_visit=\"2024-06-01T10:00:00Z\"; path=/";
const char kFileName[] = "ubuntu-24.04-desktop-amd64.iso";

// A constant time keeps the encoded timestamp the same in every run. The JSON variant calls it
// directly, so both sides write the same value.
int64_t FixedClock() { return 1718000000; }

void SetUp() {
    // The settings are process-wide, and the benchmark library may call a function several times
    // while it looks for an iteration count. The flag makes the later calls return at once.
    static bool done = false;
    if (done) return;
    done = true;
    qd_clock_set_hook(FixedClock);
    QDVIP_SetCorvaneVersion("7.12.3.456");
    QDVIP_SetPeerId(reinterpret_cast<const unsigned char *>("0123456789ABCDEF"));
    QDVIP_SetPartnerId("10020");
    QDVIP_SetUserAccessToken(
        "eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjEyMzQ1Njc4OSwiZXhwIjoxNzE4MDAwMDAwfQ.sig");
}

// The pointers refer to constants with static lifetime, so copies of this struct stay usable
// anywhere. Fields not set here are zero.
QDVIP_QUERY_RESOURCE_TASK_INFO Task() {
    QDVIP_QUERY_RESOURCE_TASK_INFO info{};
    info.pszUrl = kUrl;
    info.pszReferUrl = kReferUrl;
    info.pszCookies = kCookies;
    info.pszFileName = kFileName;
    info.pbCid = kCid;
    info.pbGcid = kGcid;
    info.ullFileSize = 6114656256ull;
    return info;
}

// One request as the transport encodes it: size, then encode.
void EncodeLoop(benchmark::State &state, void *handle) {
    // EncodeLoop takes over the handle and releases it once at the end, also after a failed
    // encode, so callers must not release it.
    BasePackage *package = static_cast<BasePackage *>(handle);
    // Allocated once, outside the timing. Every request must fit in it, because the limit given to
    // pfnEncode is the reported size and not the buffer's; a much larger task count needs a larger
    // buffer.
    std::vector<char> buffer(70000);
    int64_t bytes = 0;
    for (auto _ : state) {
        int32_t size = package->pfnGetEncodeLength(package, 0);
        int32_t n = package->pfnEncode(package, buffer.data(), size);
        benchmark::DoNotOptimize(buffer.data());
        // The reported length is an upper limit: a shorter encoding is accepted, while zero, a
        // negative result or more than size counts as failure.
        if (n <= 0 || n > size) {
            state.SkipWithError("encode failed");
            break;
        }
        // Adds what was really written, so the throughput does not depend on how generous the
        // reported length is.
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
    BasePackage_Release(package);
}

void BM_QueryFlux(benchmark::State &state) {
    SetUp();
    EncodeLoop(state, QDVIP_CreateQueryVipHighSpeedFluxPackage("vip.example.com"));
}

void BM_CommitAccelerate_Ours(benchmark::State &state) {
    SetUp();
    // The task array outlives the package, which EncodeLoop releases before this function returns.
    std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos(static_cast<size_t>(state.range(0)), Task());
    EncodeLoop(state, QDVIP_CreateCommitAcceleratePackage("vip.example.com", infos.data(),
                                                          static_cast<int32_t>(infos.size())));
}

void BM_EnterHighSpeedChannel(benchmark::State &state) {
    SetUp();
    QDVIP_QUERY_RESOURCE_TASK_INFO info = Task();
    EncodeLoop(state, QDVIP_CreateEnterHighSpeedChannelImmediatePackage("vip.example.com", &info));
}

void BM_QueryVipServer(benchmark::State &state) {
    SetUp();
    QDVIP_QUERY_RESOURCE_TASK_INFO info = Task();
    EncodeLoop(state, QDVIP_CreateQueryVipServerPackage("vip.example.com", &info));
}

void BM_CommitCollectTask(benchmark::State &state) {
    SetUp();
    QDVIP_QUERY_RESOURCE_TASK_INFO info = Task();
    EncodeLoop(state, QDVIP_CreateCommitCollectTaskPackage("vip.example.com", &info));
}

// The Shub request: binary body, frame encrypted with AES-128.
void BM_QueryVipCdn(benchmark::State &state) {
    SetUp();
    QDVIP_QUERY_RESOURCE_TASK_INFO info = Task();
    EncodeLoop(state, QDVIP_CreateQueryVipResourcePackage("hub.example.com", &info, 1));
}

#ifdef QD_BENCH_HAVE_NLOHMANN
// Writes two uppercase digits per byte, high half first: 0x9F becomes "9F", and a 20-byte id
// becomes 40 characters.
std::string Hex(const unsigned char *bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string NameBase64(const char *name) {
    std::string in(name);
    // Base64 turns every started group of three bytes into four characters, and EVP_EncodeBlock
    // adds a terminating zero. The 30-character file name needs 4 * 10 + 1 = 41 bytes, and n is
    // then 40, which leaves the zero out of the text.
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()));
    std::string text(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
    // Replaces the two non-alphanumeric Base64 symbols, '+' with '*' and '/' with '-'. Padding '='
    // stays as it is.
    for (char &c : text) c = c == '+' ? '*' : (c == '/' ? '-' : c);
    return text;
}

// The same commit accelerate request with a general JSON library: build
// the document, digest the values, dump it, put a header in front.
void BM_CommitAccelerate_Nlohmann(benchmark::State &state) {
    SetUp();
    const size_t count = static_cast<size_t>(state.range(0));
    int64_t bytes = 0;
    for (auto _ : state) {
        // The ordered variant keeps keys in insertion order; the default json type would sort them
        // by name and produce a different body.
        nlohmann::ordered_json body;
        std::string digest;
        // The identity is read from the globals, which is why SetUp has to come first.
        std::string token = g_szAccessToken, partner = g_szPartnerId, peer = g_szPeerId;
        std::string timestamp = std::to_string(FixedClock());
        body["access_token"] = token;
        body["partner_id"] = partner;
        body["peerid"] = peer;
        body["client_version"] = 118227400;
        body["timestamp"] = FixedClock();
        // The digest text joins bare values without separators, in body order. client_version is
        // in the body but not in the digest.
        digest += token + partner + peer + timestamp;
        body["mta"] = nlohmann::ordered_json::array();
        for (size_t i = 0; i < count; ++i) {
            std::string name = NameBase64(kFileName), gcid = Hex(kGcid, 20), cid = Hex(kCid, 20);
            nlohmann::ordered_json task;
            task["url"] = kUrl;
            task["name"] = name;
            task["res_type"] = 0;
            task["res_id"] = "";
            nlohmann::ordered_json sta;
            sta["gcid"] = gcid;
            sta["cid"] = cid;
            sta["filesize"] = 6114656256ull;
            sta["fileindex"] = 0;
            sta["filename"] = name;
            // array() forces a one-element list around the object; plain braces could be taken as
            // a copy of sta.
            task["sta"] = nlohmann::ordered_json::array({sta});
            body["mta"].push_back(task);
            // The order follows the task's fields: url, name, res_type, gcid, cid, filesize,
            // fileindex, filename. The empty res_id adds nothing. The numbers are repeated here as
            // text, so a changed file size must be changed in both places.
            digest += kUrl + name + "0" + gcid + cid + "6114656256" + "0" + name;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLength = 0;
        EVP_Digest(digest.data(), digest.size(), md, &mdLength, EVP_md5(), nullptr);
        // Added after the digest is taken, so the check value does not cover itself. MD5 gives 16
        // bytes, hence 32 digits.
        body["check"] = Hex(md, mdLength);
        std::string text = body.dump();
        char header[512];
        // The body is dumped first because the header states its length. The fixed text and one
        // number stay below 512 bytes, so h is the length actually written.
        int h = std::snprintf(header, sizeof header,
                              "POST /high_speed_channel/submit_flux HTTP/1.1\r\n"
                              "Content-Type: application/octet-stream\r\n"
                              "Connection: Keep-Alive\r\nAccept: */*\r\nUser-Agent: \r\n"
                              "Host: vip.example.com\r\nCookie: \r\nContent-Length: %zu\r\n\r\n",
                              text.size());
        std::string wire = std::string(header, static_cast<size_t>(h)) + text;
        benchmark::DoNotOptimize(wire.data());
        bytes += static_cast<int64_t>(wire.size());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CommitAccelerate_Nlohmann)->Arg(1)->Arg(10)->Arg(100);
#endif

}  // namespace

BENCHMARK(BM_QueryFlux);
// The argument is the task count, and it matches the JSON variant's 1, 10 and 100 so that the rows
// line up.
BENCHMARK(BM_CommitAccelerate_Ours)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_EnterHighSpeedChannel);
BENCHMARK(BM_QueryVipServer);
BENCHMARK(BM_CommitCollectTask);
BENCHMARK(BM_QueryVipCdn);
// The stock main does no setup of its own, so each benchmark function calls SetUp itself.
BENCHMARK_MAIN();
