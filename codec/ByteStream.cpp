// Little-endian field operations for the Shub bodies. There is no stream
// object: each call writes or reads one field at the caller's pointer and
// returns the bytes it occupies. Bytes are assembled one by one, so fields
// may sit at any alignment and the result is the same on every host.
//
// The length-prefixed readers face bytes from the network: they never look
// past the count of available bytes and write nothing on failure.
#include "qd_codec.h"

#include <cstring>

#include "codec/qd_number.h"
#include "platform/qd_mem.h"

namespace {

// Largest length-prefixed field a reader accepts.
constexpr uint32_t kMaxFieldLength = 65536;
constexpr int kLengthFieldSize = 4;

void PutLE(uint64_t value, int width, unsigned char *dst) {
    for (int i = 0; i < width; ++i) dst[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLE(int width, const unsigned char *src) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | src[i];
    return value;
}

int16_t ToInt16(uint64_t bits) { return qd_to_signed<int16_t>(static_cast<uint16_t>(bits)); }
int32_t ToInt32(uint64_t bits) { return qd_to_signed<int32_t>(static_cast<uint32_t>(bits)); }
int64_t ToInt64(uint64_t bits) { return qd_to_signed<int64_t>(bits); }

// Out of line: one copy for all its callers.
__attribute__((noinline)) size_t TextLength(const char *text) {
    return text == nullptr ? 0 : qd_strlen(text);
}

}  // namespace

extern "C" {

int ByteStream_WriteByte(uint8_t value, unsigned char *pbDst) {
    pbDst[0] = value;
    return 1;
}

int ByteStream_WriteShort(int16_t value, unsigned char *pbDst) {
    PutLE(static_cast<uint16_t>(value), 2, pbDst);
    return 2;
}

int ByteStream_WriteUShort(uint16_t value, unsigned char *pbDst) {
    PutLE(value, 2, pbDst);
    return 2;
}

int ByteStream_WriteInt(int32_t value, unsigned char *pbDst) {
    PutLE(static_cast<uint32_t>(value), 4, pbDst);
    return 4;
}

int ByteStream_WriteUInt(uint32_t value, unsigned char *pbDst) {
    PutLE(value, 4, pbDst);
    return 4;
}

int ByteStream_WriteInt64(int64_t value, unsigned char *pbDst) {
    PutLE(static_cast<uint64_t>(value), 8, pbDst);
    return 8;
}

int ByteStream_WriteUInt64(uint64_t value, unsigned char *pbDst) {
    PutLE(value, 8, pbDst);
    return 8;
}

// A null text is written as an empty string.
int ByteStream_WriteString(const char *pszText, unsigned char *pbDst) {
    size_t n = TextLength(pszText);
    PutLE(static_cast<uint32_t>(n), 4, pbDst);
    if (n > 0) std::memcpy(pbDst + kLengthFieldSize, pszText, n);
    return static_cast<int>(n + kLengthFieldSize);
}

int ByteStream_WriteByteArray(const unsigned char *pbBytes, unsigned int ulCount,
                              unsigned char *pbDst) {
    PutLE(ulCount, 4, pbDst);
    if (ulCount > 0) std::memcpy(pbDst + kLengthFieldSize, pbBytes, ulCount);
    return static_cast<int>(ulCount + kLengthFieldSize);
}

int ByteStream_ReadByte(uint8_t *pValue, const unsigned char *pbSrc) {
    *pValue = pbSrc[0];
    return 1;
}

int ByteStream_ReadShort(int16_t *pValue, const unsigned char *pbSrc) {
    *pValue = ToInt16(GetLE(2, pbSrc));
    return 2;
}

int ByteStream_ReadUShort(uint16_t *pValue, const unsigned char *pbSrc) {
    *pValue = static_cast<uint16_t>(GetLE(2, pbSrc));
    return 2;
}

int ByteStream_ReadInt(int32_t *pValue, const unsigned char *pbSrc) {
    *pValue = ToInt32(GetLE(4, pbSrc));
    return 4;
}

int ByteStream_ReadUInt(uint32_t *pValue, const unsigned char *pbSrc) {
    *pValue = static_cast<uint32_t>(GetLE(4, pbSrc));
    return 4;
}

int ByteStream_ReadInt64(int64_t *pValue, const unsigned char *pbSrc) {
    *pValue = ToInt64(GetLE(8, pbSrc));
    return 8;
}

int ByteStream_ReadUInt64(uint64_t *pValue, const unsigned char *pbSrc) {
    *pValue = GetLE(8, pbSrc);
    return 8;
}

int ByteStream_GetArraySize(const unsigned char *pbSrc) { return ToInt32(GetLE(4, pbSrc)); }

// The length field itself must lie within the available bytes before it is
// read, so a source shorter than 4 bytes is refused as short data (-3).
// An empty string needs room for its NUL like any other.
int ByteStream_ReadString(char *pszOut, int lCapacity, const unsigned char *pbSrc, int lAvailable) {
    if (pbSrc == nullptr || lAvailable < kLengthFieldSize) return -3;
    int32_t n = ToInt32(GetLE(4, pbSrc));
    if (n < 0) return -1;
    if (n == 0) {
        if (pszOut == nullptr || lCapacity < 1) return -4;
        pszOut[0] = '\0';
        return kLengthFieldSize;
    }
    if (n > lAvailable - kLengthFieldSize) return -3;
    if (static_cast<uint32_t>(n) > kMaxFieldLength) return -2;
    if (pszOut == nullptr || n >= lCapacity) return -4;

    // Stop at a NUL among the data and clear the rest, so the output holds
    // exactly the text before it.
    const unsigned char *data = pbSrc + kLengthFieldSize;
    const void *nul = std::memchr(data, 0, static_cast<size_t>(n));
    size_t copied = nul == nullptr
                        ? static_cast<size_t>(n)
                        : static_cast<size_t>(static_cast<const unsigned char *>(nul) - data);
    std::memcpy(pszOut, data, copied);
    std::memset(pszOut + copied, 0, static_cast<size_t>(n) - copied + 1);
    return n + kLengthFieldSize;
}

int ByteStream_ReadByteArray(unsigned char *pbOut, unsigned int ulCount, const unsigned char *pbSrc,
                             int lAvailable) {
    if (ulCount > kMaxFieldLength) return -2;
    uint32_t available = lAvailable < 0 ? 0u : static_cast<uint32_t>(lAvailable);
    if (ulCount > available) return -3;
    if (ulCount > 0) {
        if (pbOut == nullptr || pbSrc == nullptr) return -3;
        std::memcpy(pbOut, pbSrc, ulCount);
    }
    return static_cast<int>(ulCount);
}

int ByteStream_SizeOfString(const char *pszText) {
    return static_cast<int>(TextLength(pszText) + kLengthFieldSize);
}

}  // extern "C"
