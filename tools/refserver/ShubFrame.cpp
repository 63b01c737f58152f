// Shub frame codec of the CDN hub (see ShubFrame.h). Every length in a
// request is checked against the bytes that arrived before it is used.
#include "ShubFrame.h"

#include <openssl/evp.h>

#include <memory>

#include "WireText.h"

namespace refserver {
namespace {

// A bounded little-endian reader over the plain body.
class Reader {
public:
    explicit Reader(const std::string &data) : data_(data) {}
    // Each read must follow a successful Has for the same count; pos_ then stays within the data
    // and this subtraction cannot wrap. Testing pos_ + n instead could overflow for a huge length
    // taken from the wire.
    bool Has(size_t n) const { return data_.size() - pos_ >= n; }
    size_t Left() const { return data_.size() - pos_; }
    uint32_t U32() { return GetU32(Take(4)); }
    uint64_t U64() { return GetU64(Take(8)); }
    std::string Bytes(size_t n) {
        const unsigned char *p = Take(n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }

private:
    const unsigned char *Take(size_t n) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(data_.data()) + pos_;
        pos_ += n;
        return p;
    }
    const std::string &data_;
    size_t pos_ = 0;
};

Refusal Body(const std::string &message) { return {kHubBadBody, message}; }

// The first 8 bytes, protocol version and sequence, travel clear, so the same key comes out of a
// plain frame when encrypting and of a wire frame when decrypting.
std::string FrameKey(const std::string &frame) { return Md5(frame.substr(0, 8)); }

// A byte array: 32-bit length, then the bytes. The length must be one of
// the allowed ones.
bool ReadArray(Reader &r, std::initializer_list<uint32_t> allowed, std::string &out,
               uint32_t &length) {
    if (!r.Has(4)) return false;
    // length is set even when the array is then refused, while out changes on success alone.
    length = r.U32();
    bool ok = false;
    for (uint32_t a : allowed) ok = ok || a == length;
    if (!ok || !r.Has(length)) return false;
    out = r.Bytes(length);
    return true;
}

std::variant<HubQuery, Refusal> DecodeBody(const std::string &body, HubQuery query,
                                           size_t maxResources) {
    Reader r(body);
    uint32_t length = 0;
    // The test for 8 bytes must stand first, as U64 both reads and advances. The fields before the
    // first resource take 8 + (4 + 16) + 4 + 4 = 36 bytes, which is also the shortest body
    // accepted, with a count of 0.
    if (!r.Has(8) || r.U64() != 0) return Body("body does not start with a 64-bit zero");
    if (!ReadArray(r, {16}, query.peerId, length)) return Body("peer id is not a 16-byte array");
    std::string empty;
    if (!ReadArray(r, {0}, empty, length)) return Body("third field is not an empty byte array");
    if (!r.Has(4)) return Body("resource count missing");
    const int32_t count = static_cast<int32_t>(r.U32());
    // A resource takes at least 24 bytes, so a count beyond that is a lie.
    if (count < 0 || static_cast<size_t>(count) > maxResources ||
        static_cast<size_t>(count) > r.Left() / 24) {
        return Body("resource count " + std::to_string(count) + " does not fit the body");
    }
    for (int32_t i = 0; i < count; ++i) {
        const std::string where = "resource " + std::to_string(i);
        if (!r.Has(4)) return Body(where + ": length missing");
        const uint32_t resourceLength = r.U32();
        HubResourceQuery res;
        uint32_t gl = 0, cl = 0;
        if (!ReadArray(r, {0, 20}, res.gcid, gl))
            return Body(where + ": gcid is not a 0- or 20-byte array");
        if (!ReadArray(r, {0, 20}, res.cid, cl))
            return Body(where + ": cid is not a 0- or 20-byte array");
        if (!r.Has(8)) return Body(where + ": file size missing");
        res.fileSize = r.U64();
        // The 16 stands for the two 4-byte array lengths and the 8-byte file size; the length
        // field does not count itself. With both ids present the expected value is 16 + 20 + 20 =
        // 56.
        if (resourceLength != 16 + gl + cl) {
            return Body(where + ": length field " + std::to_string(resourceLength) + ", expected " +
                        std::to_string(16 + gl + cl));
        }
        query.resources.push_back(std::move(res));
    }
    // The body must be used up exactly, so a count lower than the resources really sent is refused
    // instead of the rest being ignored.
    if (r.Left() != 0) return Body(std::to_string(r.Left()) + " bytes after the last resource");
    return query;
}

}  // namespace

// Returns an empty string on failure, which looks the same as the result for empty data;
// DecodeQueryFrame therefore rules out empty ciphertext first. The key must hold at least 16
// bytes, because OpenSSL reads that many from the pointer without being told a length.
std::string AesEcb(const std::string &key, const std::string &data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::string out(data.size() + 16, '\0');
    int n = 0, tail = 0;
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    auto *o = reinterpret_cast<unsigned char *>(&out[0]);
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    // With padding off, the final call fails unless the data fills whole 16-byte blocks. Adding
    // and checking the padding is left to the callers, which lets DecodeQueryFrame tell bad
    // padding from a failed decryption.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), o, &n, in, static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
        return std::string();
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

std::string EncryptFrame(const std::string &plain) {
    std::string tail = plain.substr(12);
    // pad runs from 1 to 16 and is never 0: a tail of 14 bytes gets 2 bytes of value 2, one of 32
    // bytes gets a whole block of 16s. The last byte is thus a pad length in every case.
    const size_t pad = 16 - tail.size() % 16;
    tail.append(pad, static_cast<char>(pad));
    const std::string cipher = AesEcb(FrameKey(plain), tail, true);
    std::string wire = plain.substr(0, 8);
    PutU32(wire, static_cast<uint32_t>(cipher.size()));
    return wire + cipher;
}

std::variant<HubQuery, Refusal> DecodeQueryFrame(const std::string &wire, size_t maxResources) {
    if (wire.size() < 12) {
        return Refusal{kHubBadFrame,
                       "frame of " + std::to_string(wire.size()) + " bytes, at least 28 expected"};
    }
    const auto *p = reinterpret_cast<const unsigned char *>(wire.data());
    const uint32_t cipherLength = GetU32(p + 8);
    if (cipherLength != wire.size() - 12) {
        return Refusal{kHubBadFrame, "length field " + std::to_string(cipherLength) + ", but " +
                                         std::to_string(wire.size() - 12) + " bytes follow it"};
    }
    if (cipherLength == 0 || cipherLength % 16 != 0) {
        return Refusal{kHubBadFrame, "ciphertext of " + std::to_string(cipherLength) +
                                         " bytes is not a positive multiple of 16"};
    }
    std::string plain = AesEcb(FrameKey(wire), wire.substr(12), false);
    if (plain.size() != cipherLength) return Refusal{kHubBadFrame, "decryption failed"};
    const unsigned char pad = static_cast<unsigned char>(plain.back());
    // The decrypted text is at least 16 bytes long, so once pad is between 1 and 16 the loop and
    // the resize below cannot reach before its start.
    if (pad == 0 || pad > 16) {
        return Refusal{kHubBadPadding,
                       "last plain byte " + std::to_string(pad) + " is not a pad length"};
    }
    for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != pad) {
            return Refusal{kHubBadPadding,
                           "padding bytes differ from the pad length " + std::to_string(pad)};
        }
    }
    plain.resize(plain.size() - pad);
    // Eight of the header's 20 bytes are inside the ciphertext. One block with pad 8 leaves
    // exactly those and is then refused for its empty body; pad 9 leaves 7 and is refused here.
    if (plain.size() < 8)
        return Refusal{kHubBadFrame, "plain frame shorter than its 20-byte header"};

    HubQuery query;
    ShubHeader &h = query.header;
    // Version and sequence come from the clear bytes, the rest from the decrypted ones. They are
    // judged only after decryption, so a frame with both a wrong version and bad padding is
    // refused for its padding.
    h.protocolVersion = GetU32(p);
    h.sequence = GetU32(p + 4);
    h.length = cipherLength;
    const auto *q = reinterpret_cast<const unsigned char *>(plain.data());
    h.clientVersion = GetU32(q);
    h.reserved = GetU16(q + 4);
    h.commandType = GetU16(q + 6);
    if (h.protocolVersion != kShubProtocolVersion) {
        return Refusal{kHubBadHeader,
                       "protocol version " + std::to_string(h.protocolVersion) + ", expected 2012"};
    }
    if (h.reserved != 0)
        return Refusal{kHubBadHeader,
                       "reserved field " + std::to_string(h.reserved) + ", expected 0"};
    if (h.commandType != kShubQueryVipCdn) {
        return Refusal{kHubBadHeader,
                       "command type " + std::to_string(h.commandType) + ", expected 1003"};
    }
    return DecodeBody(plain.substr(8), std::move(query), maxResources);
}

// Each length comes before what it measures, so every peer, server and resource is built in its
// own string and then appended. A peer with a 16-byte id takes 4 + 16 + 8 + 2 + 2 + 4 * 4 = 48
// bytes; an answer without peers or servers takes 12.
std::string EncodeReplyBody(uint16_t result, const std::vector<HubResourceAnswer> &answers) {
    std::string body;
    PutU16(body, result);
    PutU32(body, static_cast<uint32_t>(answers.size()));
    for (const HubResourceAnswer &a : answers) {
        std::string res;
        PutU32(res, a.code);
        PutU32(res, static_cast<uint32_t>(a.peers.size()));
        for (const HubPeer &peer : a.peers) {
            std::string p;
            PutU32(p, static_cast<uint32_t>(peer.peerId.size()));
            p += peer.peerId;
            PutU64(p, peer.ip);
            PutU16(p, peer.tcpPort);
            PutU16(p, peer.udpPort);
            PutU32(p, peer.resLevel);
            PutU32(p, peer.resUseLevel);
            PutU32(p, peer.capability);
            PutU32(p, peer.cdnType);
            PutU32(res, static_cast<uint32_t>(p.size()));
            res += p;
        }
        PutU32(res, static_cast<uint32_t>(a.servers.size()));
        for (const HubServer &server : a.servers) {
            std::string s;
            PutU32(s, static_cast<uint32_t>(server.vipUrl.size()));
            s += server.vipUrl;
            PutU32(s, static_cast<uint32_t>(server.cookie.size()));
            s += server.cookie;
            PutU32(res, static_cast<uint32_t>(s.size()));
            res += s;
        }
        PutU32(body, static_cast<uint32_t>(res.size()));
        body += res;
    }
    return body;
}

std::string EncodeReplyFrame(uint32_t sequence, uint32_t clientVersion, uint16_t result,
                             const std::vector<HubResourceAnswer> &answers) {
    const std::string body = EncodeReplyBody(result, answers);
    std::string plain;
    PutU32(plain, kShubProtocolVersion);
    PutU32(plain, sequence);
    // The 8 counts client version, reserved field and command type. EncryptFrame drops this value
    // and writes the ciphertext length in its place: with no answers the body is 6 bytes, the
    // value here 14, the wire field 16 and the whole frame 28 bytes.
    PutU32(plain, static_cast<uint32_t>(8 + body.size()));
    PutU32(plain, clientVersion);
    PutU16(plain, 0);
    PutU16(plain, kShubQueryVipCdnResponse);
    return EncryptFrame(plain + body);
}

}  // namespace refserver
