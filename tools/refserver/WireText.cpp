// Text encodings of the wire (see WireText.h). The body alphabet is the one
// setting shared with the library, taken from its public header.
#include "WireText.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <random>

#include "qd_codec.h"

namespace refserver {
namespace {

// Converts between raw bytes and the text forms of the wire. One Encode and Decode pair serves
// both Base64 variants, and the public functions choose the alphabet. Decode runs Encode over its
// own result to check the text, so a change to one must be matched in the other. Digests and keyed
// tags come from OpenSSL as raw bytes and pass through HexUpper where text is wanted. Apart from
// the key inside a TokenTagger, the functions depend on their arguments alone.
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-";
constexpr char kBodyAlphabet[] = QDVIP_BODY_ALPHABET;
// 65 counts the terminating NUL. A shorter alphabet would let a 6-bit index run past its
// characters.
static_assert(sizeof(kBodyAlphabet) == 65, "the body alphabet has 64 characters");

// Takes three bytes as one 24-bit number and cuts it into four 6-bit indexes: "Man" is 0x4D616E,
// which gives 19, 22, 5, 46 and so "TWFu" in the name alphabet.
std::string Encode(const char *alphabet, const std::string &bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The step through unsigned char keeps bytes from 0x80 up from being sign-extended over
        // their neighbours.
        const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One left-over byte gives two characters and "==", two give three and "=". "M" becomes
        // 0x4D0000, indexes 19 and 16, so "TQ==". The unused low bits are zero, which Decode's
        // final comparison relies on.
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> Decode(const char *alphabet, const std::string &text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Characters outside the alphabet keep -1. In the name alphabet that includes '=', so padding
    // anywhere but at the end is refused.
    std::array<int, 256> rev;
    rev.fill(-1);
    for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(alphabet[i])] = i;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        int pad = 0;
        // Padding counts in the last group only. In "A=B=" just the final '=' is taken as padding,
        // and the one at index 1 then fails the digit lookup.
        if (last && text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int d = rev[static_cast<unsigned char>(text[g + k])];
            if (d < 0) return std::nullopt;
            v |= static_cast<uint32_t>(d) << (18 - 6 * k);
        }
        out += static_cast<char>(v >> 16 & 0xFF);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    // Stray bits in a padded group would decode to the same bytes as the
    // canonical text; refuse them so that one text stands for one value.
    if (Encode(alphabet, out) != text) return std::nullopt;
    return out;
}

}  // namespace

std::string BodyBase64Encode(const std::string &bytes) { return Encode(kBodyAlphabet, bytes); }

std::optional<std::string> BodyBase64Decode(const std::string &text) {
    // Decode accepts empty text and returns empty bytes; this check makes the body variant refuse
    // it.
    if (text.empty()) return std::nullopt;
    return Decode(kBodyAlphabet, text);
}

std::optional<std::string> NameBase64Decode(const std::string &text) {
    return Decode(kNameAlphabet, text);
}

std::string NameBase64Encode(const std::string &bytes) { return Encode(kNameAlphabet, bytes); }

std::optional<size_t> NotUtf8At(const std::string &text) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    for (size_t i = 0; i < text.size();) {
        const unsigned char b0 = byte(i);
        size_t n = 0;
        uint32_t v = 0, min = 0;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            n = 2, v = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            n = 3, v = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            n = 4, v = b0 & 0x07, min = 0x10000;
        } else {
            return i;
        }
        if (i + n > text.size()) return i;
        for (size_t k = 1; k < n; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return i;
            v = v << 6 | (byte(i + k) & 0x3F);
        }
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return i;
        i += n;
    }
    return std::nullopt;
}

std::string HexUpper(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Stricter than IdFromHex, which also takes a to f, so a text that converts there may still fail
// here.
bool IsIdHex(const std::string &text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::optional<std::string> IdFromHex(const std::string &text) {
    if (text.size() != 40) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < 40; i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte, high half first: "4A" is 4 << 4 | 10, or 0x4A. Both were
        // checked for -1 before the shift.
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string Md5(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    // The digest is binary and may hold zero bytes, so the length is passed explicitly.
    return std::string(reinterpret_cast<char *>(digest), length);
}

std::string Md5HexUpper(const std::string &bytes) { return HexUpper(Md5(bytes)); }

TokenTagger::TokenTagger() {
    unsigned char key[16];
    // RAND_bytes reports success with 1; otherwise each key byte is the low 8 bits of one
    // random_device draw.
    if (RAND_bytes(key, sizeof key) != 1) {
        std::random_device device;
        for (unsigned char &b : key) b = static_cast<unsigned char>(device());
    }
    key_.assign(reinterpret_cast<const char *>(key), sizeof key);
    // A plain memset on a local about to die could be optimised away. key_ keeps its own copy.
    OPENSSL_cleanse(key, sizeof key);
}

// With a given key the tags are repeatable from one instance to the next.
TokenTagger::TokenTagger(std::string key) : key_(std::move(key)) {}

std::string TokenTagger::Tag(const std::string &token) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_md5(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char *>(token.data()), token.size(), mac, &n);
    // Of the 32 hex digits 8 remain, which is 32 bits, so two tokens can share a tag and it must
    // not serve as a unique key.
    return "tok:" + HexUpper(std::string(reinterpret_cast<const char *>(mac), n)).substr(0, 8);
}

std::string MaskCookieValues(const std::string &cookies) {
    std::string out;
    size_t pos = 0;
    while (pos < cookies.size()) {
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        const std::string part = cookies.substr(pos, end - pos);
        const size_t lead = part.find_first_not_of(' ');
        // The first '=' ends the name, so "a=b=c" becomes "a=***" and no piece of the value
        // remains.
        const size_t eq = part.find('=');
        // Empty or all-space parts are copied as they are, which keeps the spacing of the text.
        if (lead == std::string::npos) {
            out += part;
        } else if (eq == std::string::npos) {
            out += part.substr(0, lead) + "***";
        } else {
            out += part.substr(0, eq + 1) + (eq + 1 < part.size() ? "***" : "");
        }
        // The separator is written only if one was found, so "a=1;" gives "a=***;" and "a=1" gains
        // none.
        if (end < cookies.size()) out += ';';
        pos = end + 1;
    }
    return out;
}

void PutU16(std::string &out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void PutU32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

void PutU64(std::string &out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

uint16_t GetU16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t GetU32(const unsigned char *p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // int. The caller must supply four readable bytes; alignment does not matter.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t GetU64(const unsigned char *p) {
    return static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32;
}

}  // namespace refserver
