// The Shub reply parser: the HTTP reply parser with its own create
// operation, which decrypts the body frame and makes the package of the
// command type the frame itself names.
#include <string.h>

#include "Package/BaseShubPackage.h"
#include "Package/HttpPackageParser/HttpPackageParser.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"

namespace {

// Slack behind the copy of the body: decryption works in place and never
// looks past it, and a short frame's header fields read as zeros.
constexpr int32_t kSlack = 32;

int32_t CreateShubPackage(HttpPackageParser *pParser, const unsigned char *pbBody,
                          int32_t lLength) {
    if (pParser->pPackage != nullptr) return 0;
    if (lLength < 0) return -1;
    unsigned char *frame =
        static_cast<unsigned char *>(qd_malloc(static_cast<size_t>(lLength) + kSlack));
    if (frame == nullptr) return -1;
    if (lLength > 0) memcpy(frame, pbBody, static_cast<size_t>(lLength));
    memset(frame + lLength, 0, kSlack);

    int32_t length = lLength;
    if (qd_aes_decrypt(frame, &length) != 0) {
        qd_free(frame);
        return -2;
    }
    // A frame without a whole header names no command.
    if (length < qd::kShubHeaderSize) {
        qd_free(frame);
        return -4;
    }
    uint16_t command = 0;
    ByteStream_ReadUShort(&command, frame + 18);
    BasePackage *package = pParser->pFactory->pfnCreate(pParser->pFactory, command);
    if (package == nullptr) {
        qd_free(frame);
        return -3;
    }
    BaseHttpPackage *http = reinterpret_cast<BaseHttpPackage *>(package);
    int32_t used = http->pfnDecode(package, frame, length);
    qd_free(frame);
    if (used <= 0) {
        BasePackage_Release(package);
        return -4;
    }
    pParser->pPackage = package;
    return lLength;
}

}  // namespace

extern "C" {

ShubPackageParser *ShubPackageParser_Create(const ProtocolShubPackageFactory *pFactory) {
    return HttpPackageParser_CreateWith(pFactory, CreateShubPackage);
}

}  // extern "C"
