// The package API's package and parser operations: flat exported functions
// over untyped handles, each forwarding to one operation stored in the
// package or parser record.
#include "qdvip_api.h"
#include "qdvip_package.h"
#include "Package/BaseShubPackage.h"

namespace {

// The cast checks nothing, so the handle must have been made from a BasePackage pointer. A
// package's base record sits at its very start, which lets one handle serve as both the base and
// the larger record.
BasePackage *AsPackage(void *handle) { return static_cast<BasePackage *>(handle); }
HttpPackageParser *AsParser(void *handle) { return static_cast<HttpPackageParser *>(handle); }

}  // namespace

extern "C" {

int32_t QDVIP_PackageAddRef(void *pPackage) { return BasePackage_AddRef(AsPackage(pPackage)); }

int32_t QDVIP_PackageRelease(void *pPackage) { return BasePackage_Release(AsPackage(pPackage)); }

// Calls through the package's own slot without a null test, so the handle must be a live package;
// QDVIP_EncodePackage has the same precondition.
int32_t QDVIP_GetPackageEncodeLength(void *pPackage) {
    BasePackage *package = AsPackage(pPackage);
    return package->pfnGetEncodeLength(package, 1);
}

int32_t QDVIP_EncodePackage(void *pPackage, char *pBuffer, int32_t lSize) {
    BasePackage *package = AsPackage(pPackage);
    return package->pfnEncode(package, pBuffer, lSize);
}

// Only a Shub package has a header; reading one from an HTTP package would
// read past its record.
ShubPackageHeader *QDVIP_GetPackageHeader(void *pPackage) {
    // The kind test has to come before the cast below. The pointer returned leads into the package
    // itself, so it is valid only while the package lives.
    if (!BaseShubPackage_IsShub(AsPackage(pPackage))) return nullptr;
    return &static_cast<BaseShubPackage *>(pPackage)->stHeader;
}

// Goes through QDVIP_GetPackageHeader, so an HTTP package yields QDVIP_CMD_NONE, while a query
// made by QDVIP_CreateQueryVipResourcePackage yields the QDVIP_CMD_QUERY_VIP_CDN its creator
// stored.
QDVIP_COMMAND_TYPE QDVIP_GetCommandType(void *pPackage) {
    ShubPackageHeader *header = QDVIP_GetPackageHeader(pPackage);
    if (header == nullptr) return QDVIP_CMD_NONE;
    return static_cast<QDVIP_COMMAND_TYPE>(header->usCommandType);
}

void *QDVIP_CreateShubPackageParser(void) {
    return ShubPackageParser_Create(ProtocolShubPackageFactory_GetInstance());
}

void *QDVIP_CreateHttpPackageParser(void) {
    return HttpPackageParser_Create(ProtocolHttpPackageFactory_GetInstance());
}

// Null is accepted here and does nothing, unlike in the reset, push and pop calls, which read the
// parser at once.
void QDVIP_DestroyPackageParser(void *pParser) {
    HttpPackageParser *parser = AsParser(pParser);
    if (parser != nullptr) parser->pfnDestroy(parser);
}

void QDVIP_ResetPackageParser(void *pParser) {
    HttpPackageParser *parser = AsParser(pParser);
    parser->pfnReset(parser);
}

// A plain store into the parser: no parser operation runs at this point.
void QDVIP_PackageParserSetExpectCommandType(void *pParser, QDVIP_COMMAND_TYPE eType) {
    AsParser(pParser)->eExpectCommandType = eType;
}

int32_t QDVIP_PushPackageData(void *pParser, const unsigned char *pbData, int32_t lLength) {
    HttpPackageParser *parser = AsParser(pParser);
    return parser->pfnPushData(parser, pbData, lLength);
}

int32_t QDVIP_IsHavePackage(void *pParser) {
    HttpPackageParser *parser = AsParser(pParser);
    return parser->pfnIsHavePackage(parser);
}

int32_t QDVIP_IsHaveData(void *pParser) {
    HttpPackageParser *parser = AsParser(pParser);
    return parser->pfnIsHaveData(parser);
}

void *QDVIP_PopPackage(void *pParser) {
    HttpPackageParser *parser = AsParser(pParser);
    return parser->pfnPopPackage(parser);
}

// A null parser gives -1; otherwise this is the field's current value, read without running the
// parser.
int32_t QDVIP_GetHttpResponseValue(void *pParser) {
    return pParser == nullptr ? -1 : AsParser(pParser)->lHttpResponseValue;
}

int32_t QDVIP_IsKeepAlive(void *pParser) {
    return pParser == nullptr ? -1 : AsParser(pParser)->lKeepAlive;
}

}  // extern "C"
