// Reply to query VIP server: the VIP URL and cookie of one resource.
#include "codec/qd_json_table.h"
#include "platform/qd_mem.h"
#include "protocol/ReplyReader.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_protocol.h"

namespace {

struct VipServerResponsePackage {
    BaseHttpPackage stBase;
    QDVIP_QUERY_VIP_SERVER_RESPONSE stRecord;
};

using Record = QDVIP_QUERY_VIP_SERVER_RESPONSE;

constexpr qd_json_value_parser kTable[] = {
    {"cookie", qd::TextMember<Record, &Record::pszCookie>},
    {"message", qd::TextMember<Record, &Record::pszMessage>},
    {"result", qd::IntegerMember<Record, &Record::lResult>},
    {"token_error", qd::IntegerMember<Record, &Record::lTokenError>},
    {"url", qd::TextMember<Record, &Record::pszVipUrl>},
};

int32_t Decode(BasePackage *package, const unsigned char *data, int32_t length) {
    Record *record = &reinterpret_cast<VipServerResponsePackage *>(package)->stRecord;
    return qd_json_parse_table<kTable>(reinterpret_cast<const char *>(data), length, record);
}

int32_t Destroy(BasePackage *package) {
    Record *record = &reinterpret_cast<VipServerResponsePackage *>(package)->stRecord;
    qd_free(record->pszMessage);
    qd_free(record->pszVipUrl);
    qd_free(record->pszCookie);
    return qd::DestroyReplyPackage(reinterpret_cast<BaseHttpPackage *>(package));
}

}  // namespace

extern "C" {

BasePackage *ProtocolHttpQueryVipServerResponse_Create(const char *pszHost, void *) {
    BaseHttpPackage *package =
        qd::CreateReplyPackage(sizeof(VipServerResponsePackage), pszHost, Destroy, Decode);
    return package == nullptr ? nullptr : &package->stBase;
}

QDVIP_QUERY_VIP_SERVER_RESPONSE *QDVIP_GetQueryVipServerResponsePackage(void *pPackage) {
    return &static_cast<VipServerResponsePackage *>(pPackage)->stRecord;
}

}  // extern "C"
