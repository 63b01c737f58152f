// One package kind described as data: its record size and the operations
// its creator installs. Every request and reply package is made by
// PackageKind_Create from such a description, so that allocation, base
// initialisation, the operations and the clean-up of a failed creation are
// written once.
#ifndef QD_PACKAGE_PACKAGE_KIND_H
#define QD_PACKAGE_PACKAGE_KIND_H

#include <stdint.h>

#include "qdvip_package.h"

// What a decode operation (pfnDecode, pfnDecodeShubBody) gives when it
// failed for want of memory rather than for the bytes it was given; any
// other negative result means the bytes do not decode. The parsers return
// their step's code for either and note the want of memory beside it.
#define PACKAGE_DECODE_NO_MEMORY QDVIP_PARSER_NO_MEMORY

typedef struct PackageKind {
    uint32_t ulRecordSize; /* bytes of the kind's record, its base first */
    int32_t (*pfnDestroy)(BasePackage *pPackage);
    /* HTTP kinds: header, body and decode operations. Shub kinds leave
     * them null: the frame's own are installed. */
    int32_t (*pfnEncodeHeader)(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer,
                               int32_t lSize);
    int32_t (*pfnEncodeBody)(BasePackage *pPackage, char *pBuffer, int32_t lSize);
    int32_t (*pfnDecode)(BasePackage *pPackage, const unsigned char *pbData, int32_t lLength);
    /* Shub kinds: the command's body operations and its type (0 for HTTP
     * kinds). */
    int32_t (*pfnEncodeShubBody)(BasePackage *pPackage, unsigned char *pbBuffer);
    int32_t (*pfnDecodeShubBody)(BasePackage *pPackage, const unsigned char *pbData,
                                 int32_t lLength);
    uint16_t usShubCommandType;
} PackageKind;

// The description of an HTTP kind, and of a Shub kind.
constexpr PackageKind PackageKind_Http(uint32_t ulRecordSize, int32_t (*pfnDestroy)(BasePackage *),
                                       int32_t (*pfnEncodeHeader)(BasePackage *, int32_t, char *,
                                                                  int32_t),
                                       int32_t (*pfnEncodeBody)(BasePackage *, char *, int32_t),
                                       int32_t (*pfnDecode)(BasePackage *, const unsigned char *,
                                                            int32_t)) {
    return PackageKind{ulRecordSize, pfnDestroy, pfnEncodeHeader, pfnEncodeBody,
                       pfnDecode,    nullptr,    nullptr,         0};
}
constexpr PackageKind PackageKind_Shub(uint32_t ulRecordSize, int32_t (*pfnDestroy)(BasePackage *),
                                       int32_t (*pfnEncodeShubBody)(BasePackage *, unsigned char *),
                                       int32_t (*pfnDecodeShubBody)(BasePackage *,
                                                                    const unsigned char *, int32_t),
                                       uint16_t usShubCommandType) {
    return PackageKind{ulRecordSize, pfnDestroy,        nullptr,           nullptr,
                       nullptr,      pfnEncodeShubBody, pfnDecodeShubBody, usShubCommandType};
}

// A new package of the kind with one reference: the record zeroed, its HTTP
// base (or Shub base, with protocol version, client version and command type
// in the header) initialised with the host, the kind's operations
// installed. Null when the record cannot be allocated or the host not be
// copied; the half-made package is then destroyed with the kind's destroy
// operation, which must accept a zeroed record.
BasePackage *PackageKind_Create(const PackageKind *pKind, const char *pszHost);

// Whether one of the library's two factories makes packages of this type (a
// null package from it then means no memory). False for any other factory.
bool PackageFactory_HasKind(const HttpPackageFactory *pFactory, QDVIP_COMMAND_TYPE eType);

#endif  // QD_PACKAGE_PACKAGE_KIND_H
