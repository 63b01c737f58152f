// The Shub package base: an HTTP package whose body is one encrypted frame
// (the 20-byte header and the command's binary body), posted to "/" with
// "Connection: Close". The frame operations here call the command's own
// body writer and reader.
#include "Package/BaseShubPackage.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "Package/PackageKind.h"
#include "codec/qd_number.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"

namespace {

// Every Shub package made in this process takes the next number; the frame
// key derives from it, so no two frames share a key, also when threads make
// packages at once (the increment is one atomic step, without a lock).
std::atomic<uint32_t> g_ulShubSequence{1};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the Shub sequence must be lock-free");

// The longest Shub frame: its length must fit the 16-bit encode length of
// the HTTP base with room to spare.
constexpr int32_t kMaxPlainFrame = 65534;
constexpr int32_t kCipherSlack = 16;

// The request header around its two values, the host and Content-Length.
#define SHUB_BEFORE_HOST "POST / HTTP/1.1\r\nHost: "
#define SHUB_BEFORE_LENGTH "\r\nContent-Length: "
#define SHUB_AFTER_LENGTH "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n"
constexpr int32_t kHeaderFixed = static_cast<int32_t>(
    sizeof(SHUB_BEFORE_HOST) + sizeof(SHUB_BEFORE_LENGTH) + sizeof(SHUB_AFTER_LENGTH) - 3);
// The sizing bound (host and digits added to it) must cover the fixed
// bytes, a minus sign and the NUL.
constexpr int32_t kHeaderFixedBound = 109;
static_assert(kHeaderFixed == 104, "Shub request header fixed bytes changed");
static_assert(kHeaderFixed + 2 <= kHeaderFixedBound, "Shub header sizing bound too small");

BaseShubPackage *AsShub(BasePackage *package) {
    return reinterpret_cast<BaseShubPackage *>(package);
}

int32_t EncodeHeader(BasePackage *package, int32_t bodyLength, char *buffer, int32_t size) {
    const char *host = AsShub(package)->stHttp.pszHost;
    if (host == nullptr) host = "";
    if (buffer == nullptr)
        return static_cast<int32_t>(qd_strlen(host)) + kHeaderFixedBound +
               qd_decimal_length(qd_magnitude(bodyLength));
    if (size <= 0) return -1;
    int n = snprintf(buffer, static_cast<size_t>(size),
                     SHUB_BEFORE_HOST "%s" SHUB_BEFORE_LENGTH "%d" SHUB_AFTER_LENGTH, host,
                     static_cast<int>(bodyLength));
    if (n < 0 || n >= size) return -1;
    return n;
}

int32_t EncodeBody(BasePackage *package, char *buffer, int32_t size) {
    BaseShubPackage *shub = AsShub(package);
    int32_t body = shub->pfnEncodeShubBody(package, nullptr);
    if (body < 0 || body > INT32_MAX - SHUB_HEADER_SIZE - kCipherSlack) return -1;
    int32_t frame = body + SHUB_HEADER_SIZE;
    if (buffer == nullptr) return frame;
    if (frame > kMaxPlainFrame || size < frame + kCipherSlack) return -1;
    unsigned char *out = reinterpret_cast<unsigned char *>(buffer);
    int32_t written = shub->pfnEncodeShubBody(package, out + SHUB_HEADER_SIZE);
    if (written <= 0 || written != body) return -1;
    shub->stHeader.ulLength = static_cast<uint32_t>(written) + SHUB_HEADER_LENGTH_COUNTED;
    ShubHeader_Write(&shub->stHeader, out);
    int32_t length = written + SHUB_HEADER_SIZE;
    if (qd_aes_encrypt(out, &length) != 0) return -1;
    return length;
}

int32_t Decode(BasePackage *package, const unsigned char *frame, int32_t length) {
    if (frame == nullptr || length < SHUB_HEADER_SIZE) return -1;
    BaseShubPackage *shub = AsShub(package);
    ShubHeader_Read(&shub->stHeader, frame);
    int32_t used =
        shub->pfnDecodeShubBody(package, frame + SHUB_HEADER_SIZE, length - SHUB_HEADER_SIZE);
    if (used < 0) return used == PACKAGE_DECODE_NO_MEMORY ? PACKAGE_DECODE_NO_MEMORY : -1;
    return used + SHUB_HEADER_SIZE;
}

}  // namespace

bool BaseShubPackage_IsShub(const BasePackage *pPackage) {
    return reinterpret_cast<const BaseHttpPackage *>(pPackage)->pfnDecode == Decode;
}

void ShubHeader_Write(const ShubPackageHeader *pHeader, unsigned char *pbOut) {
    pbOut += ByteStream_WriteUInt(pHeader->ulProtocolVersion, pbOut);
    pbOut += ByteStream_WriteUInt(pHeader->ulSequence, pbOut);
    pbOut += ByteStream_WriteUInt(pHeader->ulLength, pbOut);
    pbOut += ByteStream_WriteUInt(pHeader->ulClientVersion, pbOut);
    pbOut += ByteStream_WriteUShort(pHeader->usReserved, pbOut);
    ByteStream_WriteUShort(pHeader->usCommandType, pbOut);
}

void ShubHeader_Read(ShubPackageHeader *pHeader, const unsigned char *pbIn) {
    pbIn += ByteStream_ReadUInt(&pHeader->ulProtocolVersion, pbIn);
    pbIn += ByteStream_ReadUInt(&pHeader->ulSequence, pbIn);
    pbIn += ByteStream_ReadUInt(&pHeader->ulLength, pbIn);
    pbIn += ByteStream_ReadUInt(&pHeader->ulClientVersion, pbIn);
    pbIn += ByteStream_ReadUShort(&pHeader->usReserved, pbIn);
    ByteStream_ReadUShort(&pHeader->usCommandType, pbIn);
}

extern "C" {

int32_t BaseShubPackage_Init(BaseShubPackage *pPackage, const char *pszHost) {
    const int32_t result = BaseHttpPackage_Init(&pPackage->stHttp, pszHost);
    pPackage->stHttp.pfnDecode = Decode;
    pPackage->stHttp.pfnEncodeHeader = EncodeHeader;
    pPackage->stHttp.pfnEncodeBody = EncodeBody;
    memset(&pPackage->stHeader, 0, sizeof(pPackage->stHeader));
    pPackage->stHeader.ulSequence = g_ulShubSequence.fetch_add(1, std::memory_order_relaxed);
    return result;  // 0: the host could not be copied
}

void BaseShubPackage_Uninit(BaseShubPackage *pPackage) {
    BaseHttpPackage_Uninit(&pPackage->stHttp);
}

}  // extern "C"
