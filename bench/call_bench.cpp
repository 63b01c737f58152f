// One whole query high speed flux call on a kept-alive loopback connection
// to the reference server, three ways:
//  - Ours: QDQVR_QueryVipHighSpeedFlux, result record destroyed each call;
//  - Floor: the same request bytes (encoded once by the library) sent over
//    a raw socket, the reply read with the least work that frames it;
//  - Curl: what a host team would write without the library: libcurl with
//    a kept easy handle, the body built with nlohmann-json and signed with
//    OpenSSL's MD5, the reply parsed with nlohmann-json into the same
//    result fields.
//
// The reference server runs in this process on its own threads. Client CPU
// is the benchmark thread's own user + system time (getrusage with
// RUSAGE_THREAD): the server's work runs on its threads and is not counted,
// while the kernel's loopback delivery done inside the client's own send
// and receive calls is, alike for all three. Counters: calls_per_s (wall
// time), cpu_us_per_call, user_us_per_call, sys_us_per_call.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5(): the one-call form a host would use
#include <openssl/md5.h>

#include "bench_fixtures.h"
#include "bench_server.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

#include "qdqvr.h"

namespace {

int VipPort() { return bench::Server().VipPort(); }

// ---- CPU accounting ----

struct ThreadCpu {
    double user = 0, sys = 0;  // microseconds
    static ThreadCpu Now() {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        ThreadCpu t;
        t.user = u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec;
        t.sys = u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
        return t;
    }
};

// Runs one call per iteration and reports the counters; call returns false
// on a failed call.
template <typename Call>
void Measure(benchmark::State &state, Call call) {
    ThreadCpu start = ThreadCpu::Now();
    for (auto _ : state) {
        if (!call()) {
            state.SkipWithError("call failed");
            return;
        }
    }
    ThreadCpu end = ThreadCpu::Now();
    double n = static_cast<double>(state.iterations());
    state.counters["calls_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["user_us_per_call"] = (end.user - start.user) / n;
    state.counters["sys_us_per_call"] = (end.sys - start.sys) / n;
    state.counters["cpu_us_per_call"] = (end.user - start.user + end.sys - start.sys) / n;
}

// ---- Floor: raw socket ----

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The request the library sends for this call, encoded once.
std::string FluxRequestBytes() {
    void *package = QDVIP_CreateQueryVipHighSpeedFluxPackage("127.0.0.1");
    std::string bytes(static_cast<size_t>(QDVIP_GetPackageEncodeLength(package)), '\0');
    int32_t n = QDVIP_EncodePackage(package, &bytes[0], static_cast<int32_t>(bytes.size()));
    QDVIP_PackageRelease(package);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// Reads one reply: the header up to its empty line, then Content-Length
// bytes. Returns the reply length (0 on failure); bytes beyond it are not
// expected on a request-reply connection.
size_t ReadReply(int fd, char *buffer, size_t size) {
    size_t have = 0, need = 0;
    for (;;) {
        ssize_t r = recv(fd, buffer + have, size - have, 0);
        if (r <= 0) return 0;
        have += static_cast<size_t>(r);
        if (need == 0) {
            const char *end = static_cast<const char *>(memmem(buffer, have, "\r\n\r\n", 4));
            if (end == nullptr) continue;
            const char *cl = static_cast<const char *>(memmem(buffer, end - buffer, "Content-Length:", 15));
            if (cl == nullptr) return 0;
            need = static_cast<size_t>(end + 4 - buffer) + std::strtoul(cl + 15, nullptr, 10);
        }
        if (have >= need) return need;
    }
}

void BM_FluxCall_Floor(benchmark::State &state) {
    bench::SetIdentity(false);
    int fd = Connect(VipPort());
    std::string request = FluxRequestBytes();
    char reply[4096];
    // The first exchange proves the bytes are right.
    if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        ReadReply(fd, reply, sizeof reply) == 0 || std::strncmp(reply + 9, "200", 3) != 0 ||
        memmem(reply, sizeof reply, "\"result\":0", 10) == nullptr) {
        state.SkipWithError("floor exchange refused");
        if (fd >= 0) close(fd);
        return;
    }
    Measure(state, [&] {
        return send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size()) &&
               ReadReply(fd, reply, sizeof reply) != 0;
    });
    close(fd);
}

// ---- Baseline: libcurl + nlohmann-json + OpenSSL MD5 ----

struct FluxResult {  // the fields QUERY_VIP_HIGH_SPEED_FLUX_RESULT carries
    int32_t lResult, lTokenError;
    char *pszMessage;
    int64_t llCapacity, llRemain;
};

std::string HexUpper(const unsigned char *bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

size_t Collect(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

class CurlClient {
public:
    explicit CurlClient(int port)
        : url_("http://127.0.0.1:" + std::to_string(port) + "/high_speed_channel/query_flux"),
          lines_("Accept: */*\r\nUser-Agent: \r\nHost: 127.0.0.1\r\nCookie: ") {
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
        if (std::getenv("QD_BENCH_DEBUG")) curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
        // The server compares the header byte for byte: exactly its eight
        // lines in order. libcurl puts Host right behind the request line
        // and drops custom lines with an empty value, so its own Host line
        // is switched off and "User-Agent: ", "Host: ..." and "Cookie: "
        // ride behind "Accept: */*"; libcurl adds Content-Length itself,
        // last.
        headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");
        headers_ = curl_slist_append(headers_, "Connection: Keep-Alive");
        headers_ = curl_slist_append(headers_, lines_.c_str());
        headers_ = curl_slist_append(headers_, "Host:");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    }
    ~CurlClient() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }

    // Builds, signs and sends the request; parses the reply into *out.
    bool Call(FluxResult *out) {
        const std::string token = g_szAccessToken, partner = g_szPartnerId;
        const std::string peer(g_szPeerId, strnlen(g_szPeerId, 16));
        const long long timestamp = static_cast<long long>(time(nullptr));
        nlohmann::ordered_json body;
        body["access_token"] = token;
        body["partner_id"] = partner;
        body["peerid"] = peer;
        body["client_version"] = version_;
        body["timestamp"] = timestamp;
        body["mta"] = nlohmann::ordered_json::array();
        std::string digest = token + partner + peer + std::to_string(timestamp);
        unsigned char md[MD5_DIGEST_LENGTH];
        MD5(reinterpret_cast<const unsigned char *>(digest.data()), digest.size(), md);
        body["check"] = HexUpper(md, sizeof md);
        const std::string text = body.dump();

        reply_.clear();
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, text.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        if (curl_easy_perform(curl_) != CURLE_OK) return false;
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return false;
        if (std::getenv("QD_BENCH_DEBUG")) std::fprintf(stderr, "%s\n", reply_.c_str());
        nlohmann::json reply = nlohmann::json::parse(reply_, nullptr, false);
        if (!reply.is_object()) return false;
        *out = FluxResult{};
        auto integer = [&](const char *key, auto *field) {
            auto it = reply.find(key);
            if (it != reply.end() && it->is_number_integer())
                *field = static_cast<std::remove_pointer_t<decltype(field)>>(it->get<int64_t>());
        };
        integer("result", &out->lResult);
        integer("token_error", &out->lTokenError);
        integer("capacity", &out->llCapacity);
        integer("remain", &out->llRemain);
        auto message = reply.find("message");
        if (message != reply.end() && message->is_string())
            out->pszMessage = strdup(message->get_ref<const std::string &>().c_str());
        return true;
    }

private:
    CURL *curl_ = nullptr;
    curl_slist *headers_ = nullptr;
    std::string url_, lines_, reply_;
    long version_ = qd_corvane_version_to_long(bench::kVersion);
};

void BM_FluxCall_Curl(benchmark::State &state) {
    bench::SetIdentity(false);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        CurlClient client(VipPort());
        FluxResult r{};
        if (!client.Call(&r) || r.lResult != 0) {
            state.SkipWithError("baseline call refused");
            free(r.pszMessage);
            return;
        }
        free(r.pszMessage);
        Measure(state, [&] {
            FluxResult result{};
            bool ok = client.Call(&result) && result.lResult == 0;
            benchmark::DoNotOptimize(result.llRemain);
            free(result.pszMessage);
            return ok;
        });
    }
    curl_global_cleanup();
}

// ---- Ours ----
void BM_FluxCall_Ours(benchmark::State &state) {
    QDQVR_SetCorvaneVersion(bench::kVersion);
    QDQVR_SetPeerId(bench::kPeerId);
    QDQVR_SetPartnerId(bench::kPartnerId);
    QDQVR_SetUserAccessToken(bench::kToken);
    // The hub is not called here; it gets the same address.
    QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", static_cast<uint16_t>(VipPort())};
    int32_t connected = 0;
    if (QDQVR_ConnectVipHub(&vip, &vip, &connected) != 0) {
        state.SkipWithError("connect refused");
        return;
    }
    auto call = [] {
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
        int32_t status = 0;
        bool ok = QDQVR_QueryVipHighSpeedFlux(&result, &status) == 0 && result != nullptr &&
                  result->lResult == 0;
        if (result != nullptr) {
            benchmark::DoNotOptimize(result->llRemain);
            QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
        }
        return ok;
    };
    if (!call()) {
        state.SkipWithError("library call refused");
    } else {
        Measure(state, call);
    }
    QDQVR_DisconnectVipHub(connected);
}
BENCHMARK(BM_FluxCall_Ours)->UseRealTime();

}  // namespace

BENCHMARK(BM_FluxCall_Floor)->UseRealTime();
BENCHMARK(BM_FluxCall_Curl)->UseRealTime();
BENCHMARK_MAIN();
