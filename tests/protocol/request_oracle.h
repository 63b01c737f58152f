// Test-side oracle for the VIP server requests: sets the client identity and
// the clock, encodes a package through the package API and splits the wire
// bytes, and recomputes what a body must hold with code nobody here wrote:
// OpenSSL for MD5 and Base64, nlohmann-json for parsing (ordered_json keeps
// the member order so it can be checked).
#ifndef QD_TESTS_PROTOCOL_REQUEST_ORACLE_H
#define QD_TESTS_PROTOCOL_REQUEST_ORACLE_H

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/qd_clock.h"
#include "support/test_support.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_package.h"
#include "qdvip_protocol.h"

namespace oracle {

using Json = nlohmann::ordered_json;

// ---- Clock ----
inline int64_t &FixedNow() {
    static int64_t now = 0;
    return now;
}
inline int64_t FixedClock() { return FixedNow(); }
inline void FixClock(int64_t seconds) {
    FixedNow() = seconds;
    qd_clock_set_hook(FixedClock);
}

// ---- Identity ----
struct Identity {
    std::string version;
    std::string peerId;  // 16 bytes, zeros allowed
    std::string partnerId;
    std::string token;
};

inline void SetIdentity(const Identity &id) {
    QDVIP_SetCorvaneVersion(id.version.c_str());
    std::string peer = id.peerId;
    peer.resize(16, '\0');
    QDVIP_SetPeerId(reinterpret_cast<const unsigned char *>(peer.data()));
    QDVIP_SetPartnerId(id.partnerId.c_str());
    QDVIP_SetUserAccessToken(id.token.c_str());
}

// The peer id's text form: its bytes up to the first zero.
inline std::string PeerText(const Identity &id) {
    std::string peer = id.peerId.substr(0, 16);
    size_t zero = peer.find('\0');
    return zero == std::string::npos ? peer : peer.substr(0, zero);
}

// ---- Encodings computed independently ----
inline std::string Md5Hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02X", digest[i]);
        hex += two;
    }
    return hex;
}

inline std::string Hex(const unsigned char *bytes, size_t count) {
    std::string hex;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        hex += two;
    }
    return hex;
}

inline std::string StandardBase64(const std::string &data) {
    if (data.empty()) return "";
    std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(data.data()),
                            static_cast<int>(data.size()));
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
}

// File names travel as Base64 with '*' for 62 and '-' for 63.
inline std::string NameBase64(const std::string &name) {
    std::string text = StandardBase64(name);
    for (char &c : text) {
        if (c == '+')
            c = '*';
        else if (c == '/')
            c = '-';
    }
    return text;
}

// Decodes a text in the body alphabet by mapping it onto the standard one.
inline std::string BodyDeBase64(const std::string &text) {
    static const char kStandard[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *body = QDVIP_BODY_ALPHABET;
    std::string mapped = text;
    for (char &c : mapped) {
        if (c == '=') continue;
        const char *at = std::strchr(body, c);
        if (at == nullptr || c == '\0') return "<not in the body alphabet>";
        c = kStandard[at - body];
    }
    if (mapped.empty() || mapped.size() % 4 != 0) return "<bad length>";
    std::vector<unsigned char> out(mapped.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(mapped.data()),
                            static_cast<int>(mapped.size()));
    if (n < 0) return "<not Base64>";
    size_t pad = 0;
    if (mapped.size() >= 1 && mapped[mapped.size() - 1] == '=') ++pad;
    if (mapped.size() >= 2 && mapped[mapped.size() - 2] == '=') ++pad;
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n) - pad);
}

// ---- Encoding through the package API ----
struct Wire {
    int32_t result = -1;
    std::string header;  // up to and including the empty line
    std::string body;
};

// The package operations the package API forwards to.
inline BasePackage *Base(void *package) { return static_cast<BasePackage *>(package); }
inline int32_t EncodeLength(void *package) {
    return Base(package)->pfnGetEncodeLength(Base(package), 1);
}
inline int32_t EncodeInto(void *package, char *buffer, int32_t size) {
    return Base(package)->pfnEncode(Base(package), buffer, size);
}
inline void Release(void *package) { BasePackage_Release(Base(package)); }

// Encodes a package the way the transport does (encode length, then
// encode, again with the returned length when it was larger) and splits
// the bytes at the header's end.
inline Wire Encode(void *package) {
    Wire wire;
    int32_t size = EncodeLength(package);
    if (size < 0) return wire;
    std::vector<char> buffer(static_cast<size_t>(size));
    int32_t n = EncodeInto(package, buffer.data(), size);
    if (n > size) {
        buffer.assign(static_cast<size_t>(n), '\0');
        size = n;
        n = EncodeInto(package, buffer.data(), size);
    }
    wire.result = n;
    if (n < 0 || n > size) return wire;
    std::string bytes(buffer.data(), static_cast<size_t>(n));
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no header end in the encoded package";
        wire.result = -1;
        return wire;
    }
    wire.header = bytes.substr(0, end + 4);
    wire.body = bytes.substr(end + 4);
    return wire;
}

// Creates and encodes a package with allocation N failing, for every N:
// each run ends in a null package, an encode of -1, or a whole request
// whose body check accepts. Returns the allocation points covered; at
// least one run (the last) gets through.
template <typename Create, typename Check>
int EncodeUnderEveryAllocationFailure(Create create, Check check) {
    int completed = 0;
    int points = qdtest::ForEachAllocationFailure([&] {
        void *package = create();
        if (package == nullptr) return;
        Wire wire = Encode(package);
        Release(package);
        if (wire.result < 0) return;
        check(wire.body);
        ++completed;
    });
    EXPECT_GE(completed, 1);
    return points;
}

inline BaseHttpPackage *Http(void *package) { return static_cast<BaseHttpPackage *>(package); }

// The package's body operation called directly.
inline int32_t BodyNeeded(void *package) {
    return Http(package)->pfnEncodeBody(static_cast<BasePackage *>(package), nullptr, 0);
}
// Writes the body into a buffer of exactly size bytes (a real, non-null
// buffer even for size 0).
inline int32_t BodyInto(void *package, int32_t size, std::string *body = nullptr) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\x7f');
    int32_t n =
        Http(package)->pfnEncodeBody(static_cast<BasePackage *>(package), buffer.data(), size);
    EXPECT_EQ(buffer[static_cast<size_t>(size)], '\x7f') << "wrote past the buffer";
    if (body != nullptr) *body = n < 0 ? std::string() : std::string(buffer.data(), n);
    return n;
}

// The body written into a buffer of the length the body operation asks
// for; that length must hold it.
inline std::string BodyWithNeededBuffer(void *package) {
    int32_t needed = BodyNeeded(package);
    EXPECT_GT(needed, 0);
    std::string body;
    int32_t n = BodyInto(package, needed, &body);
    EXPECT_GE(n, 0) << "the needed length does not hold the body";
    EXPECT_LE(n, needed);
    return body;
}

// Every buffer shorter than the body is refused with -1: a body is never
// handed out cut. Sizes near the end are all tried, the rest with a stride.
inline void ExpectShortBuffersRefused(void *package, int32_t length, int32_t stride) {
    const int32_t tail = length > 64 ? length - 64 : 0;
    for (int32_t size = 0; size < tail; size += stride) {
        ASSERT_EQ(BodyInto(package, size), -1)
            << "buffer of " << size << " for a body of " << length;
    }
    for (int32_t size = tail; size < length; ++size) {
        ASSERT_EQ(BodyInto(package, size), -1)
            << "buffer of " << size << " for a body of " << length;
    }
}

inline std::string ExpectedHeader(const std::string &path, const std::string &host,
                                  size_t bodyLength) {
    return "POST " + path +
           " HTTP/1.1\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Connection: Keep-Alive\r\n"
           "Accept: */*\r\n"
           "User-Agent: \r\n"
           "Host: " +
           host +
           "\r\n"
           "Cookie: \r\n"
           "Content-Length: " +
           std::to_string(bodyLength) +
           "\r\n"
           "\r\n";
}

// ---- Body checks ----
inline std::vector<std::string> Keys(const Json &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Parses a body; a parse failure is a test failure and yields null.
inline Json Parse(const std::string &body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << "body is not JSON: " << body.substr(0, 400);
    return parsed;
}

inline bool IsSigned(const Json &value) { return value.is_number_integer(); }
inline bool IsUnsigned(const Json &value) { return value.is_number_unsigned(); }

// A task as the caller describes it, kept by the test to build the
// expected values.
struct Task {
    const char *url = nullptr;
    const char *referUrl = nullptr;
    const char *cookies = nullptr;
    const char *fileName = nullptr;
    const unsigned char *cid = nullptr;
    const unsigned char *gcid = nullptr;
    uint64_t fileSize = 0;

    QDVIP_QUERY_RESOURCE_TASK_INFO Info() const {
        QDVIP_QUERY_RESOURCE_TASK_INFO info{};
        info.pszUrl = url;
        info.pszReferUrl = referUrl;
        info.pszCookies = cookies;
        info.pszFileName = fileName;
        info.pbCid = cid;
        info.pbGcid = gcid;
        info.ullFileSize = fileSize;
        return info;
    }
    std::string Name64() const { return fileName ? NameBase64(fileName) : ""; }
    std::string CidHex() const { return cid ? Hex(cid, 20) : ""; }
    std::string GcidHex() const { return gcid ? Hex(gcid, 20) : ""; }
};

// Digest input of the identity head: token, partner id, peer id text and
// the timestamp's decimal text.
inline std::string HeadDigestInput(const Identity &id, int64_t timestamp) {
    return id.token + id.partnerId + PeerText(id) + std::to_string(timestamp);
}

// Digest input of the shared task members (url, name, "0", the ids, size,
// "0", name again).
inline std::string TaskDigestInput(const Task &task) {
    return std::string(task.url ? task.url : "") + task.Name64() + "0" + task.GcidHex() +
           task.CidHex() + std::to_string(task.fileSize) + "0" + task.Name64();
}

// Checks the identity head of a parsed body.
inline void ExpectHead(const Json &body, const Identity &id, int64_t timestamp,
                       int64_t clientVersion) {
    ASSERT_TRUE(body.is_object());
    EXPECT_TRUE(body["access_token"].is_string());
    EXPECT_EQ(body["access_token"], id.token);
    EXPECT_EQ(body["partner_id"], id.partnerId);
    EXPECT_EQ(body["peerid"], PeerText(id));
    EXPECT_TRUE(IsSigned(body["client_version"]));
    EXPECT_EQ(body["client_version"].get<int64_t>(), clientVersion);
    EXPECT_TRUE(IsSigned(body["timestamp"]));
    EXPECT_EQ(body["timestamp"].get<int64_t>(), timestamp);
    EXPECT_TRUE(body["check"].is_string());
}

// Checks one task object ("url", "name", "res_type", "res_id", "sta", and
// whatever follows them in extraKeys).
inline void ExpectTask(const Json &object, const Task &task,
                       const std::vector<std::string> &extraKeys = {}) {
    std::vector<std::string> keys = {"url", "name", "res_type", "res_id", "sta"};
    keys.insert(keys.end(), extraKeys.begin(), extraKeys.end());
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(Keys(object), keys);
    EXPECT_EQ(object["url"], task.url ? task.url : "");
    EXPECT_EQ(object["name"], task.Name64());
    EXPECT_TRUE(IsSigned(object["res_type"]));
    EXPECT_EQ(object["res_type"], 0);
    EXPECT_EQ(object["res_id"], "");
    ASSERT_TRUE(object["sta"].is_array());
    ASSERT_EQ(object["sta"].size(), 1u);
    const Json &sta = object["sta"][0];
    EXPECT_EQ(Keys(sta),
              (std::vector<std::string>{"gcid", "cid", "filesize", "fileindex", "filename"}));
    EXPECT_EQ(sta["gcid"], task.GcidHex());
    EXPECT_EQ(sta["cid"], task.CidHex());
    EXPECT_TRUE(IsUnsigned(sta["filesize"]));
    EXPECT_EQ(sta["filesize"].get<uint64_t>(), task.fileSize);
    EXPECT_EQ(sta["fileindex"], 0);
    EXPECT_EQ(sta["filename"], task.Name64());
}

}  // namespace oracle

#endif  // QD_TESTS_PROTOCOL_REQUEST_ORACLE_H
