// Valid replies of every kind the query client takes, written the way the
// tests build them: the JSON bodies of the reply decode tests, the channel's
// body-alphabet Base64, Shub frames from the shared Shub writer sealed with
// the library's own cipher, and the HTTP framing around them. Shared by the
// seed writer and by the query client target, which serves them (mutated)
// as a scripted server.
#ifndef QD_FUZZ_REPLY_FIXTURES_H
#define QD_FUZZ_REPLY_FIXTURES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qd_codec.h"
#include "qdvip_package.h"
#include "tests/support/shub_writer.h"

namespace qdseeds {

using Bytes = std::vector<uint8_t>;

inline Bytes Of(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frames and reply bodies from the shared Shub writer.
using Writer = qdtest::ShubWriter;
using qdtest::ShubPlainFrame;
using qdtest::ShubReplyBody;

inline Bytes Seal(const Bytes &plain) {
    Bytes frame = plain;
    frame.resize(plain.size() + 16);
    int32_t length = static_cast<int32_t>(plain.size());
    if (qd_aes_encrypt(frame.data(), &length) != 0) {
        std::fprintf(stderr, "cannot seal a frame\n");
        std::exit(1);
    }
    frame.resize(static_cast<size_t>(length));
    return frame;
}

inline Bytes Wrap(const std::string &plain) {
    Bytes out(4 * ((plain.size() + 2) / 3) + 1);
    int n = EnBase64(reinterpret_cast<const unsigned char *>(plain.data()),
                     static_cast<int>(plain.size()), out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline Bytes HttpReply(const Bytes &body, const char *connection = "Keep-Alive") {
    return Cat(Of("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: " + connection + "\r\nContent-Type: application/json\r\n\r\n"),
               body);
}

// A compact JSON text written again with white space: after each opening
// brace or bracket, before each closing one, after each colon and comma
// (nothing is inserted inside strings).
struct Spacing {
    const char *pszOpen, *pszClose, *pszColon, *pszComma;
};
inline const Spacing kPythonSpacing = {"", "", " ", " "};  // json.dumps' default
inline const Spacing kPrettySpacing = {"\r\n\t", "\n", "\t ", "\n  "};

inline std::string Spaced(const std::string &compact, const Spacing &spacing) {
    std::string out;
    bool inString = false, escaped = false;
    for (char c : compact) {
        if (inString) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '}' || c == ']') out += spacing.pszClose;
        out += c;
        if (c == '"') inString = true;
        if (c == '{' || c == '[') out += spacing.pszOpen;
        if (c == ':') out += spacing.pszColon;
        if (c == ',') out += spacing.pszComma;
    }
    return out;
}

// ---- Reply bodies of the reply decode tests ----
inline const std::string kPeer1 =
    R"({"peer_id":"0123456789abcdef","peer_ip":1099511627776,"tcp_port":65536,"udp_port":7,)"
    R"("res_level":1,"res_use_level":2,"capability":3,"cdn_type":4})";
inline const std::string kPeer2 =
    R"({"peer_id":"abcde","peer_ip":2,"tcp_port":80,"udp_port":7,"res_level":1,)"
    R"("res_use_level":2,"capability":3,"cdn_type":4})";

inline const std::vector<std::string> kAccelerateBodies = {
    R"({"result":-3,"token_error":2,"message":"ok \"quoted\" \\ /","capacity":1099511627776,)"
    R"("remain":5,"needed":9,"mtfa":[{"needed":5,"stfa":{"needed":7,"exist":257,"code":65537}},)"
    R"({"desc":"second"}]})",
    R"({"mtfa":{"needed":4}})",
    R"({"mtfa":[{"stfa":[{"needed":1},{"needed":2}]}]})",
    R"({"x":{"y":[1,"two",{"z":3}]},"mtfa":[{"needed":6,"w":"skip"}]})",
    R"({"message":"first","message":"second","result":1,"result":2})",
    R"({"result":0,"flux":1048576,"mtfa":[]})",
};
inline const std::vector<std::string> kCollectBodies = {
    R"({"result":0,"message":"recorded","token_error":0,"extra":[1]})",
};
inline const std::vector<std::string> kVipServerBodies = {
    R"({"url":"http://vip.example/a?b=1","cookie":"k=v; p=\"q\"","result":500})",
    R"({"result":0,"vip_url":"http://10.0.0.1/v","message":"\u0041\n\t"})",
};
inline const std::vector<std::string> kChannelBodies = {
    R"({"result":0,"token_error":0,"message":"welcome","capacity":100,"remain":60,"needed":1,)"
    R"("mtsca":{"desc":"task","stsca":[{"code":70000,"needed":5,"cdn":{"verify_info":"v1",)"
    R"("peerlist":[)" +
        kPeer1 + "," + kPeer2 +
        R"(],"serverlist":[{"vip_url":"http://s1","cookie":"c1"}]}},)"
        R"({"cdn":{"peerlist":[)" +
        kPeer2 + R"(],"serverlist":[{"vip_url":"http://s2"}]}}]}})",
    R"({"result":0,"mtsca":{"stsca":{"cdn":{"verify_info":"x"}}}})",
};

}  // namespace qdseeds

#endif  // QD_FUZZ_REPLY_FIXTURES_H
