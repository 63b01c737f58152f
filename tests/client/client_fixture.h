// Shared fixture of the query client tests: identity, hooks on the socket
// layer and the pause (short receive time-outs, counted pauses), the two
// connection records pointed at scripted loopback servers, and builders for
// the replies those servers send: JSON bodies (nlohmann-json), the
// channel's body-alphabet Base64, and Shub frames encrypted with OpenSSL.
#ifndef QD_TEST_CLIENT_FIXTURE_H
#define QD_TEST_CLIENT_FIXTURE_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifdef QD_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef QD_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/md5.h>
#endif

#include "client/QueryingTask.h"
#include "platform/qd_clock.h"
#include "platform/qd_net.h"
#include "qdvip.h"
#include "support/script_server.h"
#include "support/test_support.h"

namespace clienttest {

using qdtest::HttpReply;
using qdtest::ScriptServer;
using qdtest::ServerRequest;
using qdtest::ServerStep;

inline const unsigned char kPeerId[16] = {'P', 'E', 'E', 'R', '0', '1', '2', '3',
                                          '4', '5', '6', '7', '8', '9', 'A', 'B'};
inline const unsigned char kCid[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x11,
                                       0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
inline const unsigned char kGcid[20] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E,
                                        0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4};

// ---- Hooks ----
inline int g_recvTimeoutMs = 200;  // receive time-out the tests give sockets; 0: as asked
inline unsigned g_askedSendSeconds = 0;
inline unsigned g_askedRecvSeconds = 0;
inline int g_pauses = 0;

inline void ShortTimeouts(int fd, unsigned sendSeconds, unsigned recvSeconds) {
    g_askedSendSeconds = sendSeconds;
    g_askedRecvSeconds = recvSeconds;
    if (g_recvTimeoutMs == 0) {
        qd_net_system_ops()->pfnSetTimeouts(fd, sendSeconds, recvSeconds);
        return;
    }
    timeval snd = {static_cast<time_t>(sendSeconds), 0};
    timeval rcv = {g_recvTimeoutMs / 1000, (g_recvTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof(rcv));
}

// Short time-outs as the fixture gives, and a send buffer as small as the
// system allows.
inline void SmallSendBuffer(int fd, unsigned sendSeconds, unsigned recvSeconds) {
    ShortTimeouts(fd, sendSeconds, recvSeconds);
    int small = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
}

// Fills a connection to a server that does not read up to what its buffers
// hold, until they stay full (what is in flight drains into the server's
// side for a while): a send after it must wait.
inline void FillSendPath(int fd) {
    static const std::string junk(4096, 'j');
    for (int quiet = 0, round = 0; quiet < 3 && round < 100; ++round) {
        bool took = false;
        while (send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) took = true;
        quiet = took ? 0 : quiet + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline void CountPause(unsigned int) { ++g_pauses; }

inline std::string Hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// ---- Servers ----
// A step answered or closed only after ms.
inline ServerStep Delayed(ServerStep step, int ms) {
    step.delayMs = ms;
    return step;
}

// A listener on 127.0.0.1 that accepts into its queue and never reads: its
// connections' receive buffers are as small as the system allows, so a
// large request blocks the send.
class DeafListener {
public:
    DeafListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int small = 1;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        listen(fd_, 8);
        socklen_t size = sizeof(sin);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &size);
        port_ = ntohs(sin.sin_port);
    }
    ~DeafListener() { close(fd_); }
    DeafListener(const DeafListener &) = delete;
    DeafListener &operator=(const DeafListener &) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listener on 127.0.0.1 whose accept queue is full: nobody accepts, and
// the queue (backlog 0) is filled by connections made here, so the system
// drops further connection attempts. Full() says whether a probe connect
// really hangs (false where the system answers anyway).
class FullListener {
public:
    FullListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        listen(fd_, 0);
        socklen_t size = sizeof(sin);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &size);
        port_ = ntohs(sin.sin_port);
        for (int i = 0; i < 8 && !full_; ++i) full_ = !Fill(sin);
    }
    ~FullListener() {
        for (int fd : fillers_) close(fd);
        close(fd_);
    }
    uint16_t port() const { return port_; }
    bool Full() const { return full_; }

private:
    // One more connection into the queue; false when it did not complete.
    bool Fill(const sockaddr_in &sin) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers_.push_back(fd);
        connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin));
        pollfd pfd = {fd, POLLOUT, 0};
        return poll(&pfd, 1, 300) == 1;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

// ---- The channel's Base64 form (body alphabet, "=" padding) ----
inline std::string BodyBase64Encode(const std::string &in) {
    static const char *alphabet = QDVIP_BODY_ALPHABET;
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned b0 = static_cast<unsigned char>(in[i]), b1 = static_cast<unsigned char>(in[i + 1]),
                 b2 = static_cast<unsigned char>(in[i + 2]);
        out += alphabet[b0 >> 2];
        out += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += alphabet[((b1 & 15) << 2) | (b2 >> 6)];
        out += alphabet[b2 & 63];
    }
    if (in.size() - i == 1) {
        unsigned b0 = static_cast<unsigned char>(in[i]);
        out += alphabet[b0 >> 2];
        out += alphabet[(b0 & 3) << 4];
        out += "==";
    } else if (in.size() - i == 2) {
        unsigned b0 = static_cast<unsigned char>(in[i]), b1 = static_cast<unsigned char>(in[i + 1]);
        out += alphabet[b0 >> 2];
        out += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += alphabet[(b1 & 15) << 2];
        out += "=";
    }
    return out;
}

inline std::string BodyBase64Decode(const std::string &in) {
    static const std::string alphabet = QDVIP_BODY_ALPHABET;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        size_t v = alphabet.find(c);
        if (v == std::string::npos) return "<not body base64>";
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

inline std::string JsonReply(const std::string &body, const char *connection = "Keep-Alive") {
    return HttpReply(200, body, connection);
}

#ifdef QD_HAVE_NLOHMANN
using nlohmann::json;

// The JSON body of a VIP server request (the channel's unwrapped first).
inline json RequestJson(const ServerRequest &request) {
    std::string body = request.body;
    if (request.path == "/high_speed_channel/use_speedup_channel") body = BodyBase64Decode(body);
    return json::parse(body, nullptr, /*allow_exceptions=*/false);
}

inline std::string JsonReply(const json &body, const char *connection = "Keep-Alive") {
    return HttpReply(200, body.dump(), connection);
}

inline std::string ChannelReply(const json &body, const char *connection = "Keep-Alive") {
    return HttpReply(200, BodyBase64Encode(body.dump()), connection);
}

#endif  // QD_HAVE_NLOHMANN

// ---- Shub frames ----
inline void PutLe(std::string &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline uint64_t GetLe(const std::string &in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

#ifdef QD_HAVE_OPENSSL
inline std::string Md5Key(const std::string &frame) {
    unsigned char key[MD5_DIGEST_LENGTH];
    EVP_Digest(frame.data(), 8, key, nullptr, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(key), sizeof(key));
}

// AES-128-ECB over the bytes after offset 12, padded with p bytes of value
// p (which is PKCS#7), the ciphertext length written at offset 8.
inline std::string ShubEncrypt(const std::string &plain) {
    const std::string key = Md5Key(plain);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                       reinterpret_cast<const unsigned char *>(key.data()), nullptr);
    std::string out(plain.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&out[12]), &n1,
                      reinterpret_cast<const unsigned char *>(plain.data()) + 12,
                      static_cast<int>(plain.size() - 12));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[12]) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(12 + static_cast<size_t>(n1 + n2));
    std::memcpy(&out[0], plain.data(), 8);
    std::string length;
    PutLe(length, static_cast<uint64_t>(n1 + n2), 4);
    std::memcpy(&out[8], length.data(), 4);
    return out;
}

// The plain frame of a wire frame, or "" when it does not decrypt.
inline std::string ShubDecrypt(const std::string &wire) {
    if (wire.size() < 28 || (wire.size() - 12) % 16 != 0) return "";
    const std::string key = Md5Key(wire);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                       reinterpret_cast<const unsigned char *>(key.data()), nullptr);
    std::string out(wire.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(&out[12]), &n1,
                      reinterpret_cast<const unsigned char *>(wire.data()) + 12,
                      static_cast<int>(wire.size() - 12));
    int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[12]) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1) return "";
    out.resize(12 + static_cast<size_t>(n1 + n2));
    std::memcpy(&out[0], wire.data(), 12);
    return out;
}

#endif  // QD_HAVE_OPENSSL

struct CdnPeer {
    std::string id;
    uint64_t ip;
    uint16_t tcp;
    uint16_t udp;
    uint32_t level, useLevel, capability, cdnType;
};

// The query VIP CDN reply body: result, then per resource its peers (and
// no servers).
inline std::string CdnReplyBody(uint16_t result,
                                const std::vector<std::vector<CdnPeer>> &resources) {
    std::string body;
    PutLe(body, result, 2);
    PutLe(body, resources.size(), 4);
    for (const auto &peers : resources) {
        std::string res;
        PutLe(res, 0, 4);  // resource code
        PutLe(res, peers.size(), 4);
        for (const CdnPeer &p : peers) {
            std::string peer;
            PutLe(peer, p.id.size(), 4);
            peer += p.id;
            PutLe(peer, p.ip, 8);
            PutLe(peer, p.tcp, 2);
            PutLe(peer, p.udp, 2);
            PutLe(peer, p.level, 4);
            PutLe(peer, p.useLevel, 4);
            PutLe(peer, p.capability, 4);
            PutLe(peer, p.cdnType, 4);
            PutLe(res, peer.size(), 4);
            res += peer;
        }
        PutLe(res, 0, 4);  // no servers
        PutLe(body, res.size(), 4);
        body += res;
    }
    return body;
}

#ifdef QD_HAVE_OPENSSL
// An HTTP reply carrying the encrypted 1004 frame of body.
inline std::string ShubReply(const std::string &body, uint32_t sequence = 77) {
    std::string frame;
    PutLe(frame, 2012, 4);
    PutLe(frame, sequence, 4);
    PutLe(frame, 8 + body.size(), 4);
    PutLe(frame, 0x01020003, 4);
    PutLe(frame, 0, 2);
    PutLe(frame, 1004, 2);
    frame += body;
    return HttpReply(200, ShubEncrypt(frame), "Close");
}
#endif  // QD_HAVE_OPENSSL

// ---- The fixture ----
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_ulEnvFlag = 0;
        g_lErrorNo = 0;
        ASSERT_EQ(QDQVR_SetCorvaneVersion("7.12.3.456"), 0);
        ASSERT_EQ(QDQVR_SetPeerId(kPeerId), 0);
        ASSERT_EQ(QDQVR_SetPartnerId("partner-1"), 0);
        ASSERT_EQ(QDQVR_SetUserAccessToken("token-xyz"), 0);
        g_recvTimeoutMs = 200;
        g_pauses = 0;
        qd_net_ops ops = *qd_net_system_ops();
        ops.pfnSetTimeouts = ShortTimeouts;
        qd_net_set_ops(&ops);
        qd_sleep_set_hook(CountPause);
        // The JSON writer's and reader's scratch buffers live for the
        // process; make them exist before the leak accounting starts.
        char text[8];
        qd_json_convert_cstring_to_jsonstring("w", text, sizeof(text));
        int capacity = 0;
        qd_json_read_string("\"w\"", 3, nullptr, &capacity);
        live_ = qd_alloc_live();
    }

    void TearDown() override {
        for (void *task : tasks_) QDQVR_DestoryQueryingTask(task);
        tasks_.clear();
        QDQVR_DisconnectVipHub(1);
        qd_net_set_ops(nullptr);
        qd_sleep_set_hook(nullptr);
        EXPECT_EQ(qd_alloc_live(), live_) << "allocations left behind";
    }

    // Points the records at loopback servers (null: that one not given).
    void Connect(const ScriptServer *vip, const ScriptServer *hub = nullptr) {
        QDQVR_SERVER_ADDRESS vipAddress = {"127.0.0.1", vip != nullptr ? vip->port() : uint16_t(0)};
        QDQVR_SERVER_ADDRESS hubAddress = {"127.0.0.1", hub != nullptr ? hub->port() : uint16_t(0)};
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(hub != nullptr ? &hubAddress : nullptr,
                                      vip != nullptr ? &vipAddress : nullptr, &connected),
                  0);
        ASSERT_EQ(connected, 1);
    }

    QueryingTask *Task(const char *url = "http://example.test/a/file.bin",
                       const char *name = "file.bin") {
        void *task = nullptr;
        EXPECT_EQ(QDQVR_CreateQueryingTask(0, url, name, kCid, 1, kGcid, 1, 1048576,
                                           "http://example.test/", "sid=1", &task),
                  0);
        tasks_.push_back(task);
        return static_cast<QueryingTask *>(task);
    }

    std::vector<void *> tasks_;
    int64_t live_ = 0;
};

}  // namespace clienttest

#endif  // QD_TEST_CLIENT_FIXTURE_H
