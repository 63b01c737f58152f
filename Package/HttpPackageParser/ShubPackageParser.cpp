// The Shub reply parser: the HTTP reply parser with its own create
// operation, which decrypts the body frame and makes the package of the
// command type the frame itself names.
#include <string.h>

#include "Package/BaseShubPackage.h"
#include "Package/HttpPackageParser/HttpPackageParser.h"
#include "Package/PackageKind.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"

namespace {

// Slack behind the copy of the body: decryption works in place and never
// looks past it, and a short frame's header fields read as zeros.
constexpr int32_t kSlack = 32;

int32_t NoMemory(HttpPackageParser *pParser, int32_t lCode) {
    HttpPackageParser_NoteNoMemory(pParser);
    return lCode;
}

int32_t CreateShubPackage(HttpPackageParser *pParser, const unsigned char *pbBody,
                          int32_t lLength) {
    if (pParser->pPackage != nullptr) return 0;
    if (lLength < 0) return -1;
    // The numbers are the wire format's whatever the cause; an exhausted
    // heap is noted beside them.
    unsigned char *frame =
        static_cast<unsigned char *>(qd_malloc(static_cast<size_t>(lLength) + kSlack));
    if (frame == nullptr) return NoMemory(pParser, QDVIP_SHUB_PARSER_NO_MEMORY);
    if (lLength > 0) memcpy(frame, pbBody, static_cast<size_t>(lLength));
    memset(frame + lLength, 0, kSlack);

    int32_t length = lLength;
    const int32_t decrypted = qd_aes_decrypt(frame, &length);
    if (decrypted != 0) {
        qd_free(frame);
        // -3: the cipher's work area could not be allocated.
        return decrypted == -3 ? NoMemory(pParser, QDVIP_SHUB_PARSER_NOT_DECRYPTED)
                               : QDVIP_SHUB_PARSER_NOT_DECRYPTED;
    }
    // A frame without a whole header names no command.
    if (length < SHUB_HEADER_SIZE) {
        qd_free(frame);
        return QDVIP_SHUB_PARSER_UNDECODABLE;
    }
    uint16_t command = 0;
    ByteStream_ReadUShort(&command, frame + SHUB_HEADER_COMMAND_TYPE_OFFSET);
    BasePackage *package = pParser->pFactory->pfnCreate(pParser->pFactory, command);
    if (package == nullptr) {
        qd_free(frame);
        return PackageFactory_HasKind(pParser->pFactory, command)
                   ? NoMemory(pParser, QDVIP_SHUB_PARSER_NO_KIND)
                   : QDVIP_SHUB_PARSER_NO_KIND;
    }
    BaseHttpPackage *http = reinterpret_cast<BaseHttpPackage *>(package);
    int32_t used = http->pfnDecode(package, frame, length);
    qd_free(frame);
    if (used <= 0) {
        BasePackage_Release(package);
        return used == PACKAGE_DECODE_NO_MEMORY ? NoMemory(pParser, QDVIP_SHUB_PARSER_UNDECODABLE)
                                                : QDVIP_SHUB_PARSER_UNDECODABLE;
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
