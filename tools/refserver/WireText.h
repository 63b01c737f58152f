// Text encodings of the wire, written on OpenSSL and the standard library:
// the body alphabet's Base64 that wraps the channel request and its reply,
// the file-name Base64 with '*' and '-', upper-case hex, MD5, the
// keyed tag that stands for an access token and masked cookie values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace refserver {

// Base64 with the body alphabet and '=' padding, no line breaks.
std::string BodyBase64Encode(const std::string &bytes);
// Strict inverse of BodyBase64Encode: a non-empty text whose length is a
// multiple of 4, only alphabet characters except one or two final '=',
// and no stray bits, so that encoding the result gives the text back.
std::optional<std::string> BodyBase64Decode(const std::string &text);

// The file-name Base64 (standard order, '*' for 62 and '-' for 63, '='
// padding); strict like BodyBase64Decode, but the empty text decodes to
// the empty name.
std::optional<std::string> NameBase64Decode(const std::string &text);
std::string NameBase64Encode(const std::string &bytes);

std::string HexUpper(const std::string &bytes);
// True for exactly 40 characters 0-9 and A-F.
bool IsIdHex(const std::string &text);
// 40 hex digits (either case) to 20 bytes.
std::optional<std::string> IdFromHex(const std::string &text);

// The 16 raw digest bytes.
std::string Md5(const std::string &bytes);
std::string Md5HexUpper(const std::string &bytes);

// What the log and the collect reports show instead of a token: "tok:" and
// 8 hex digits of its HMAC-MD5 under a key drawn at random when the server
// starts. Lines of one user match within a run, but a log gives no way to
// confirm a guessed token (with a plain digest, anyone could).
class TokenTagger {
public:
    TokenTagger();  // a random 16-byte key
    explicit TokenTagger(std::string key);
    std::string Tag(const std::string &token) const;

private:
    std::string key_;
};

// A cookie text with every value replaced by "***" and the names kept:
// "sid=abc; lang=en" becomes "sid=***; lang=***". A part without "=" is
// masked whole; an empty value stays empty.
std::string MaskCookieValues(const std::string &cookies);

// The offset of the first byte of text that is not part of well-formed
// UTF-8 (overlong forms, surrogates and values above U+10FFFF are not), or
// nullopt when all of it is.
std::optional<size_t> NotUtf8At(const std::string &text);

// Little-endian fields.
void PutU16(std::string &out, uint16_t v);
void PutU32(std::string &out, uint32_t v);
void PutU64(std::string &out, uint64_t v);
uint16_t GetU16(const unsigned char *p);
uint32_t GetU32(const unsigned char *p);
uint64_t GetU64(const unsigned char *p);

}  // namespace refserver
