// Realistic inputs shared by the benchmarks: the client identity, one task,
// and reply bodies of every kind shaped like the reference server's (same
// members in the same order, default data set figures), wrapped in the HTTP
// framing that cpp-httplib puts around a kept-alive reply.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qd_clock.h"
#include "qd_codec.h"
#include "qdvip_api.h"

namespace bench {

inline const unsigned char kCid[20] = {0x7E, 0x6D, 0x5C, 0x4B, 0x3A, 0x29, 0x18, 0x17, 0x06, 0xF5,
                                       0xE4, 0xD3, 0xC2, 0xB1, 0xA0, 0x9F, 0x8E, 0x7D, 0x6C, 0x5B};
inline const unsigned char kGcid[20] = {0x1F, 0x0C, 0x5E, 0x3A, 0x9B, 0x7D, 0x24, 0x68, 0x8A, 0x1C,
                                        0x3E, 0x5F, 0x70, 0x92, 0xB4, 0xD6, 0xE8, 0xF0, 0xA2, 0xC4};
// The expires figure equals the time the fixed clock returns in SetIdentity.
inline const char kUrl[] =
    "http://dl.example-cdn.com/files/2024/06/releases/"
    "debian-live-12.iso?token=9f86d081884c7d65&expires=1718000000";
inline const char kReferUrl[] = "http://www.example.com/downloads/linux/debian/index.html";
inline const char kCookies[] =
    "sessionid=38afes7a8; csrftoken=f0b1c2d3e4f5; lang=en-US; theme=dark; path=/";
inline const char kFileName[] = "debian-live-12.iso";
inline const char kToken[] = "demo-token";
inline const char kPartnerId[] = "10020";
// Sixteen raw bytes with no terminator: QDVIP_SetPeerId copies exactly that many and adds the zero
// itself.
inline const unsigned char kPeerId[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                          '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
inline const char kVersion[] = "7.12.3.456";

// Identity of every request; the clock is left alone unless fixed is set
// (the reference server checks timestamps, encoders need not).
inline void SetIdentity(bool fixedClock) {
    // The hook stays installed after this returns, and a later call with fixedClock false does not
    // remove it.
    if (fixedClock) qd_clock_set_hook([]() -> int64_t { return 1718000000; });
    QDVIP_SetCorvaneVersion(kVersion);
    QDVIP_SetPeerId(kPeerId);
    QDVIP_SetPartnerId(kPartnerId);
    QDVIP_SetUserAccessToken(kToken);
}

// Members not assigned here are zero from the value initialisation. The pointers lead to this
// header's constants, which live as long as the program, so the result can be copied and kept
// freely.
inline QDVIP_QUERY_RESOURCE_TASK_INFO Task() {
    QDVIP_QUERY_RESOURCE_TASK_INFO info{};
    info.pszUrl = kUrl;
    info.pszReferUrl = kReferUrl;
    info.pszCookies = kCookies;
    info.pszFileName = kFileName;
    info.pbCid = kCid;
    info.pbGcid = kGcid;
    // Exactly 3 GiB, which is beyond a signed 32-bit integer. CommitBody reports the same figure
    // as needed for each task.
    info.ullFileSize = 3221225472ull;
    return info;
}

// ---- Reply bodies ----

inline std::string Figures(int64_t needed) {
    // A fragment without braces or outer commas, so callers supply both. Capacity is 10 GiB and
    // remain 7 GiB, a difference of one 3 GiB task.
    return "\"capacity\":10737418240,\"remain\":7516192768,\"needed\":" + std::to_string(needed);
}

inline std::string FluxBody() {
    return "{\"result\":0,\"message\":\"ok\",\"token_error\":0," + Figures(0) + ",\"mtfa\":[]}";
}

// Commit accelerate accepted for n tasks.
inline std::string CommitBody(int tasks) {
    // The total grows with the task count, in 64-bit arithmetic: two tasks need 6442450944. With
    // zero tasks the total is 0 and the mtfa array stays empty.
    std::string body = "{\"result\":0,\"message\":\"accelerate accepted\",\"token_error\":0," +
                       Figures(3221225472ll * tasks) + ",\"mtfa\":[";
    for (int i = 0; i < tasks; ++i) {
        // The comma goes before every element but the first, so none trails the last one, which
        // JSON would not allow.
        if (i) body += ',';
        body +=
            "{\"desc\":\"debian-live-12.iso\",\"needed\":3221225472,\"stfa\":{\"code\":0,"
            "\"desc\":\"accepted\",\"exist\":1,\"needed\":3221225472}}";
    }
    return body + "]}";
}

inline std::string VipServerBody() {
    return "{\"result\":0,\"message\":\"ok\",\"token_error\":0,"
           "\"url\":\"http://vip1.example.net/dl/debian-live-12.iso\","
           "\"cookie\":\"vipsession=5d41402abc4b2a76\"}";
}

inline std::string CollectBody() {
    return "{\"result\":0,\"message\":\"report recorded\",\"token_error\":0}";
}

inline std::string PeerId(int i) {
    char id[17];
    // Four letters and twelve zero-padded digits make 16 characters, which with the terminator
    // fill the buffer exactly. For i = 0 the result is PEER000000100000.
    std::snprintf(id, sizeof id, "PEER%012d", 100000 + i);
    return id;
}

// The channel reply's JSON before wrapping: peers and servers in one cdn.
inline std::string ChannelJson(int peers, int servers) {
    // Opens four nested objects, the root, mtsca, stsca and cdn, which the closing text at the end
    // must match brace for brace.
    std::string body = "{\"result\":0,\"message\":\"ok\",\"token_error\":0," + Figures(0) +
                       ",\"mtsca\":{\"desc\":\"debian-live-12.iso\",\"needed\":0,\"stsca\":{"
                       "\"code\":0,\"desc\":\"resource on the channel\",\"exist\":1,\"needed\":0,"
                       "\"cdn\":{\"peerlist\":[";
    for (int i = 0; i < peers; ++i) {
        if (i) body += ',';
        // Each peer takes two consecutive ports, so none repeats: peer 0 has 8801 and 8802, peer 1
        // has 8803 and 8804. They stay within 16 bits up to i = 28366.
        body += "{\"peer_id\":\"" + PeerId(i) +
                "\",\"peer_ip\":" + std::to_string(167772171ll + i) +
                ",\"tcp_port\":" + std::to_string(8801 + 2 * i) +
                ",\"udp_port\":" + std::to_string(8802 + 2 * i) +
                ",\"res_level\":3,\"res_use_level\":2,\"capability\":5,\"cdn_type\":1}";
    }
    body += "],\"verify_info\":\"VFY-1F0C5E3A-01\",\"serverlist\":[";
    for (int i = 0; i < servers; ++i) {
        if (i) body += ',';
        // URLs count from 1 while the cookie ends in the index from 0, so each server's pair is
        // distinct. From the eleventh server on the cookie is one character longer.
        body += "{\"vip_url\":\"http://vip" + std::to_string(i + 1) +
                ".example.net/dl/debian-live-12.iso\",\"cookie\":\"vipsession=5d41402abc4b2a7" +
                std::to_string(i) + "\"}";
    }
    return body + "]}}}}";
}

// Base64 with the body alphabet and '=' padding, written independently of
// the library's encoder.
inline std::string BodyBase64(const std::string &plain) {
    static const char kAlphabet[] = QDVIP_BODY_ALPHABET;
    std::string out;
    size_t i = 0;
    // Unsigned bytes are needed here: a negative char would spread its sign bits over the whole
    // group when widened.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(plain.data());
    for (; i + 3 <= plain.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes from the top. The channel JSON's
        // first bytes, 7B 22 72, give 30, 50, 9 and 50. The first index needs no mask because
        // nothing lies above bit 23.
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // After the loop zero, one or two bytes are left, and zero needs no padding. One byte spreads
    // over two characters, the second ending in four zero bits: 7D gives indexes 31 and 16, then
    // two padding signs.
    if (plain.size() - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (plain.size() - i == 2) {
        // Two bytes fill 16 of the 18 bits in three characters, so the third index ends in two
        // zero bits and one padding sign completes the group.
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The channel reply is the one body here that is wrapped in Base64; the other builders return
// plain JSON.
inline std::string ChannelBody(int peers, int servers) {
    return BodyBase64(ChannelJson(peers, servers));
}

// A kept-alive 200 reply as cpp-httplib frames it.
inline std::string HttpReply(const std::string &body, const char *type = "application/json") {
    // The length counts the body as sent, so for a channel reply it is the Base64 size.
    // CollectBody gives 56. The empty line after the last header marks where those bytes start.
    return "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nContent-Type: " + type +
           "\r\nKeep-Alive: timeout=10, max=100000\r\n\r\n" + body;
}

}  // namespace bench
