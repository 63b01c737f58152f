// The Shub package base: an HTTP package whose body is one encrypted frame
// (the 20-byte header and the command's binary body), posted to "/" with
// "Connection: Close". The frame operations here call the command's own
// body writer and reader.
#include "Package/BaseShubPackage.h"

#include <stdio.h>
#include <string.h>

#include "codec/qd_number.h"
#include "qd_codec.h"

namespace {

// Every Shub package made in this process takes the next number; the frame
// key derives from it, so no two frames share a key.
uint32_t g_ulShubSequence = 1;

// The longest Shub frame: its length must fit the 16-bit encode length of
// the HTTP base with room to spare.
constexpr int32_t kMaxPlainFrame = 65534;
constexpr int32_t kCipherSlack = 16;

BaseShubPackage *AsShub(BasePackage *package) {
    return reinterpret_cast<BaseShubPackage *>(package);
}

int32_t EncodeHeader(BasePackage *package, int32_t body_length, char *buffer, int32_t size) {
    const char *host = AsShub(package)->stHttp.pszHost;
    if (host == nullptr) host = "";
    if (buffer == nullptr)
        return static_cast<int32_t>(strlen(host)) + 109 +
               qd_decimal_length(qd_magnitude(body_length));
    if (size <= 0) return -1;
    int n = snprintf(buffer, static_cast<size_t>(size),
                     "POST / HTTP/1.1\r\n"
                     "Host: %s\r\n"
                     "Content-Length: %d\r\n"
                     "Content-Type: application/octet-stream\r\n"
                     "Connection: Close\r\n"
                     "\r\n",
                     host, static_cast<int>(body_length));
    if (n < 0 || n >= size) return -1;
    return n;
}

int32_t EncodeBody(BasePackage *package, char *buffer, int32_t size) {
    BaseShubPackage *shub = AsShub(package);
    int32_t body = shub->pfnEncodeShubBody(package, nullptr);
    if (body < 0 || body > INT32_MAX - qd::kShubHeaderSize - kCipherSlack) return -1;
    int32_t frame = body + qd::kShubHeaderSize;
    if (buffer == nullptr) return frame;
    if (frame > kMaxPlainFrame || size < frame + kCipherSlack) return -1;
    unsigned char *out = reinterpret_cast<unsigned char *>(buffer);
    int32_t written = shub->pfnEncodeShubBody(package, out + qd::kShubHeaderSize);
    if (written <= 0 || written != body) return -1;
    shub->stHeader.ulLength = static_cast<uint32_t>(written) + 8;
    qd::ShubHeader_Write(&shub->stHeader, out);
    int32_t length = written + qd::kShubHeaderSize;
    if (qd_aes_encrypt(out, &length) != 0) return -1;
    return length;
}

int32_t Decode(BasePackage *package, const unsigned char *frame, int32_t length) {
    if (frame == nullptr || length < qd::kShubHeaderSize) return -1;
    BaseShubPackage *shub = AsShub(package);
    qd::ShubHeader_Read(&shub->stHeader, frame);
    int32_t used =
        shub->pfnDecodeShubBody(package, frame + qd::kShubHeaderSize, length - qd::kShubHeaderSize);
    if (used < 0) return -1;
    return used + qd::kShubHeaderSize;
}

}  // namespace

namespace qd {

bool IsShubPackage(const BasePackage *package) {
    return reinterpret_cast<const BaseHttpPackage *>(package)->pfnDecode == Decode;
}

void ShubHeader_Write(const ShubPackageHeader *header, unsigned char *out) {
    out += ByteStream_WriteUInt(header->ulProtocolVersion, out);
    out += ByteStream_WriteUInt(header->ulSequence, out);
    out += ByteStream_WriteUInt(header->ulLength, out);
    out += ByteStream_WriteUInt(header->ulClientVersion, out);
    out += ByteStream_WriteUShort(header->usReserved, out);
    ByteStream_WriteUShort(header->usCommandType, out);
}

void ShubHeader_Read(ShubPackageHeader *header, const unsigned char *in) {
    in += ByteStream_ReadUInt(&header->ulProtocolVersion, in);
    in += ByteStream_ReadUInt(&header->ulSequence, in);
    in += ByteStream_ReadUInt(&header->ulLength, in);
    in += ByteStream_ReadUInt(&header->ulClientVersion, in);
    in += ByteStream_ReadUShort(&header->usReserved, in);
    ByteStream_ReadUShort(&header->usCommandType, in);
}

}  // namespace qd

extern "C" {

int32_t BaseShubPackage_Init(BaseShubPackage *pPackage, const char *pszHost) {
    const int32_t lResult = BaseHttpPackage_Init(&pPackage->stHttp, pszHost);
    pPackage->stHttp.pfnDecode = Decode;
    pPackage->stHttp.pfnEncodeHeader = EncodeHeader;
    pPackage->stHttp.pfnEncodeBody = EncodeBody;
    memset(&pPackage->stHeader, 0, sizeof(pPackage->stHeader));
    pPackage->stHeader.ulSequence = g_ulShubSequence++;
    return lResult;  // 0: the host could not be copied
}

void BaseShubPackage_Uninit(BaseShubPackage *pPackage) {
    BaseHttpPackage_Uninit(&pPackage->stHttp);
}

}  // extern "C"
