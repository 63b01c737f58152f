// One whole query high speed flux call on a kept-alive loopback connection
// to the reference server, four ways:
//  - Ours: QDQVR_QueryVipHighSpeedFlux, result record destroyed each call;
//  - Floor: the same request bytes (encoded once by the library) sent over
//    a raw socket, the reply read with the least work that frames it;
//  - Curl: what a host team would write without the library: libcurl with
//    a kept easy handle, the body built with nlohmann-json and signed with
//    OpenSSL's MD5, the reply parsed with nlohmann-json into the same
//    result fields;
//  - Object: the call as a call object (QDQVR_StartCall), driven with poll
//    on the benchmark thread, its connection taken from the pool.
//
// BM_FluxCall runs the four in turn, in blocks of kBlock calls, for the
// whole run, each on its own kept-alive connection, so that all four meet
// the same machine conditions (load from other processes moves the figures
// of separate runs by more than the differences measured here). Per
// variant it reports wall time per call, calls per second, and the client
// CPU time per call: the benchmark thread's own CPU time
// (CLOCK_THREAD_CPUTIME_ID, user + system), split into user and system by
// getrusage(RUSAGE_THREAD). The reference server runs in this process on
// its own threads; their CPU time is not counted. The kernel's loopback
// delivery done inside the client's own send and receive calls is, alike
// for all four.
//
// BM_FluxCall_LibraryOnly is the library's own share of one call: the same
// call with the socket layer replaced by one that hands back the recorded
// reply (no system calls), in a tight loop, so with warm caches.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5(): the one-call form a host would use
#include <openssl/md5.h>

#include "bench_fixtures.h"
#include "bench_server.h"
#include "platform/qd_net.h"
#include "qd_codec.h"
#include "qdqvr.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

namespace {

int VipPort() { return bench::Server().VipPort(); }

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
            const char *cl =
                static_cast<const char *>(memmem(buffer, end - buffer, "Content-Length:", 15));
            if (cl == nullptr) return 0;
            need = static_cast<size_t>(end + 4 - buffer) + std::strtoul(cl + 15, nullptr, 10);
        }
        if (have >= need) return need;
    }
}

class FloorClient {
public:
    FloorClient() : fd_(Connect(VipPort())), request_(FluxRequestBytes()) {}
    ~FloorClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool Call() {
        return send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request_.size()) &&
               ReadReply(fd_, reply_, sizeof reply_) != 0;
    }
    // The first exchange proves the bytes are right.
    bool Check() {
        return fd_ >= 0 && Call() && std::strncmp(reply_ + 9, "200", 3) == 0 &&
               memmem(reply_, sizeof reply_, "\"result\":0", 10) != nullptr;
    }

private:
    int fd_;
    std::string request_;
    char reply_[4096];
};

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
    CurlClient()
        : url_("http://127.0.0.1:" + std::to_string(VipPort()) + "/high_speed_channel/query_flux"),
          lines_("Accept: */*\r\nUser-Agent: \r\nHost: 127.0.0.1\r\nCookie: ") {
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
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
    bool Call() {
        FluxResult result{};
        bool ok = Call(&result) && result.lResult == 0;
        benchmark::DoNotOptimize(result.llRemain);
        free(result.pszMessage);
        return ok;
    }

private:
    CURL *curl_ = nullptr;
    curl_slist *headers_ = nullptr;
    std::string url_, lines_, reply_;
    long version_ = qd_corvane_version_to_long(bench::kVersion);
};

// ---- Ours ----

void SetClientIdentity() {
    QDQVR_SetCorvaneVersion(bench::kVersion);
    QDQVR_SetPeerId(bench::kPeerId);
    QDQVR_SetPartnerId(bench::kPartnerId);
    QDQVR_SetUserAccessToken(bench::kToken);
}

bool OursCall() {
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    int32_t status = 0;
    bool ok = QDQVR_QueryVipHighSpeedFlux(&result, &status) == 0 && result != nullptr &&
              result->lResult == 0;
    if (result != nullptr) {
        benchmark::DoNotOptimize(result->llRemain);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    }
    return ok;
}

// A call object of the same call, driven to its end with poll on this
// thread: after the first, it takes its kept-alive connection from the pool.
bool ObjectCall() {
    void *call = nullptr;
    if (QDQVR_StartCall(QDQVR_CALL_QUERY_FLUX, nullptr, &call) != 0) return false;
    int events = 0;
    int rc;
    while ((rc = QDQVR_DriveCall(call, events)) == QDQVR_CALL_PENDING) {
        QDQVR_CALL_WAIT wait{};
        rc = QDQVR_GetCallWait(call, &wait);
        if (rc != QDQVR_CALL_PENDING) break;
        pollfd p{wait.lFd, 0, 0};
        if ((wait.lEvents & QDQVR_WAIT_READ) != 0) p.events |= POLLIN;
        if ((wait.lEvents & QDQVR_WAIT_WRITE) != 0) p.events |= POLLOUT;
        const int n = poll(wait.lFd >= 0 ? &p : nullptr, wait.lFd >= 0 ? 1 : 0,
                           static_cast<int>(wait.ulTimeoutMs));
        events = 0;
        if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) events |= QDQVR_WAIT_READ;
        if (n > 0 && (p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) events |= QDQVR_WAIT_WRITE;
    }
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    QDQVR_TakeCallResult(call, &result, nullptr);
    bool ok = rc == 0 && result != nullptr && result->lResult == 0;
    if (result != nullptr) {
        benchmark::DoNotOptimize(result->llRemain);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    }
    QDQVR_DestroyCall(call);
    return ok;
}

// ---- The paired run ----

double ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}
double WallNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}
double UserSysUs(bool user) {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    const timeval &t = user ? u.ru_utime : u.ru_stime;
    return t.tv_sec * 1e6 + t.tv_usec;
}

struct Variant {
    const char *name;
    std::function<bool()> call;
    double cpuNs = 0, wallNs = 0, userUs = 0, sysUs = 0;
    double calls = 0;
};

// Calls per block. The first calls after another client's block are
// slower (caches and the heap hold the other client's state); blocks this
// long make that a small share of each block, as it is of separate runs.
constexpr int kBlock = 500;

void BM_FluxCall(benchmark::State &state) {
    bench::SetIdentity(false);
    SetClientIdentity();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", static_cast<uint16_t>(VipPort())};
        int32_t connected = 0;
        // The hub is not called here; it gets the same address.
        QDQVR_ConnectVipHub(&vip, &vip, &connected);
        FloorClient floor;
        CurlClient curl;
        if (!floor.Check() || !curl.Call() || !OursCall() || !ObjectCall()) {
            state.SkipWithError("a client's first call was refused");
        } else {
            std::vector<Variant> variants = {{"Ours", OursCall},
                                             {"Floor", [&] { return floor.Call(); }},
                                             {"Curl", [&] { return curl.Call(); }},
                                             {"Object", ObjectCall}};
            for (auto _ : state) {
                for (Variant &v : variants) {
                    double cpu = ThreadCpuNs(), wall = WallNs();
                    double user = UserSysUs(true), sys = UserSysUs(false);
                    bool ok = true;
                    for (int k = 0; k < kBlock && ok; ++k) ok = v.call();
                    v.wallNs += WallNs() - wall;
                    v.cpuNs += ThreadCpuNs() - cpu;
                    v.userUs += UserSysUs(true) - user;
                    v.sysUs += UserSysUs(false) - sys;
                    v.calls += kBlock;
                    if (!ok) {
                        state.SkipWithError(v.name);
                        break;
                    }
                }
            }
            for (const Variant &v : variants) {
                const std::string n = v.name;
                state.counters[n + "_calls_per_s"] = v.calls / (v.wallNs / 1e9);
                state.counters[n + "_wall_us_per_call"] = v.wallNs / 1e3 / v.calls;
                state.counters[n + "_cpu_us_per_call"] = v.cpuNs / 1e3 / v.calls;
                state.counters[n + "_user_us_per_call"] = v.userUs / v.calls;
                state.counters[n + "_sys_us_per_call"] = v.sysUs / v.calls;
            }
        }
        QDQVR_DisconnectVipHub(connected);
    }
    curl_global_cleanup();
}

// ---- The library's own share ----

// A socket layer that answers every request with the reply recorded from
// the reference server, header and body in two pieces as the server
// writes them.
struct CannedReply {
    std::string head, body;
    size_t at = 0;
} g_canned;

int CannedResolve(const char *, uint32_t *addr) {
    *addr = htonl(INADDR_LOOPBACK);
    return QD_NET_RESOLVED;
}
int CannedSocket() { return 1000; }
void CannedTimeouts(int, unsigned int, unsigned int) {}
int CannedConnect(int, uint32_t, uint16_t) { return 0; }
int32_t CannedSend(int, const void *, int32_t n) {
    g_canned.at = 0;
    return n;
}
int32_t CannedRecv(int, void *data, int32_t size) {
    const size_t headSize = g_canned.head.size();
    const bool inHead = g_canned.at < headSize;
    const char *from = inHead ? g_canned.head.data() + g_canned.at
                              : g_canned.body.data() + (g_canned.at - headSize);
    size_t left = inHead ? headSize - g_canned.at : headSize + g_canned.body.size() - g_canned.at;
    size_t k = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
    std::memcpy(data, from, k);
    g_canned.at += k;
    return static_cast<int32_t>(k);
}
int CannedClose(int) { return 0; }

void BM_FluxCall_LibraryOnly(benchmark::State &state) {
    // Record one real reply.
    int fd = Connect(VipPort());
    bench::SetIdentity(false);
    std::string request = FluxRequestBytes();
    char reply[4096];
    size_t n = 0;
    if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)
        n = ReadReply(fd, reply, sizeof reply);
    if (fd >= 0) close(fd);
    std::string wire(reply, n);
    size_t head = wire.find("\r\n\r\n");
    if (n == 0 || head == std::string::npos) {
        state.SkipWithError("no reply recorded");
        return;
    }
    g_canned.head = wire.substr(0, head + 4);
    g_canned.body = wire.substr(head + 4);

    const qd_net_ops canned = {CannedResolve, CannedSocket, CannedTimeouts, CannedConnect,
                               CannedSend,    CannedRecv,   CannedClose,    nullptr,
                               nullptr,       nullptr,      nullptr};
    qd_net_set_ops(&canned);
    SetClientIdentity();
    QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", static_cast<uint16_t>(VipPort())};
    int32_t connected = 0;
    QDQVR_ConnectVipHub(&vip, &vip, &connected);
    for (auto _ : state) {
        if (!OursCall()) {
            state.SkipWithError("library call refused");
            break;
        }
    }
    QDQVR_DisconnectVipHub(connected);
    qd_net_set_ops(nullptr);
}

}  // namespace

BENCHMARK(BM_FluxCall)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FluxCall_LibraryOnly);
BENCHMARK_MAIN();
