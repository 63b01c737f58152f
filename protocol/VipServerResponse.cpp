// Reply to query VIP server: the VIP URL and cookie of one resource.
#include "platform/qd_mem.h"
#include "protocol/ReplyReader.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_protocol.h"

namespace {

// Decodes the JSON reply into a record embedded in the package. The kind's table routes creation,
// decoding and destruction here; callers then read the record through the getter, which points
// into the package and so must not be used after its destruction.
struct VipServerResponsePackage {
    // Must stay first: the casts from BasePackage and BaseHttpPackage pointers rely on offset
    // zero.
    BaseHttpPackage stBase;
    QDVIP_QUERY_VIP_SERVER_RESPONSE stRecord;
};

using Record = QDVIP_QUERY_VIP_SERVER_RESPONSE;

// Binds each JSON key to a record field; a text member added here also needs a qd_free in Destroy.
constexpr qd_json_value_parser kTable[] = {
    {"cookie", ReplyReader_TextMember<Record, &Record::pszCookie>},
    {"message", ReplyReader_TextMember<Record, &Record::pszMessage>},
    {"result", ReplyReader_IntegerMember<Record, &Record::lResult>},
    {"token_error", ReplyReader_IntegerMember<Record, &Record::lTokenError>},
    {"url", ReplyReader_TextMember<Record, &Record::pszVipUrl>},
};

int32_t Decode(BasePackage *package, const unsigned char *data, int32_t length) {
    Record *record = &reinterpret_cast<VipServerResponsePackage *>(package)->stRecord;
    return ReplyReader_Decode<kTable>(record, reinterpret_cast<const char *>(data), length);
}

int32_t Destroy(BasePackage *package) {
    Record *record = &reinterpret_cast<VipServerResponsePackage *>(package)->stRecord;
    // Texts go first, while the record holding their pointers still exists.
    qd_free(record->pszMessage);
    qd_free(record->pszVipUrl);
    qd_free(record->pszCookie);
    return ReplyReader_DestroyPackage(reinterpret_cast<BaseHttpPackage *>(package));
}

constexpr PackageKind kKind =
    PackageKind_Http(sizeof(VipServerResponsePackage), Destroy, ReplyReader_EncodeNoHeader,
                     ReplyReader_EncodeNoBody, Decode);

}  // namespace

extern "C" {

// The second argument is ignored.
BasePackage *ProtocolHttpQueryVipServerResponse_Create(const char *pszHost, void *) {
    return PackageKind_Create(&kKind, pszHost);
}

QDVIP_QUERY_VIP_SERVER_RESPONSE *QDVIP_GetQueryVipServerResponsePackage(void *pPackage) {
    return &static_cast<VipServerResponsePackage *>(pPackage)->stRecord;
}

}  // extern "C"
