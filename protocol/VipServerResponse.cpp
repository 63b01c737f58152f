// Reply to query VIP server: the VIP URL and cookie of one resource.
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

Record *RecordOf(void *context) { return static_cast<Record *>(context); }

int Cookie(const char *text, int length, void *context) {
    return qd::ReadText(text, length, &RecordOf(context)->pszCookie);
}
int Message(const char *text, int length, void *context) {
    return qd::ReadText(text, length, &RecordOf(context)->pszMessage);
}
int Result(const char *text, int length, void *context) {
    return qd::ReadIntegerInto(text, length, &RecordOf(context)->lResult);
}
int TokenError(const char *text, int length, void *context) {
    return qd::ReadIntegerInto(text, length, &RecordOf(context)->lTokenError);
}
int Url(const char *text, int length, void *context) {
    return qd::ReadText(text, length, &RecordOf(context)->pszVipUrl);
}

constexpr qd_json_value_parser kTable[] = {
    {"cookie", Cookie}, {"message", Message}, {"result", Result},
    {"token_error", TokenError}, {"url", Url},
};

int32_t Decode(BasePackage *package, const unsigned char *data, int32_t length) {
    Record *record = &reinterpret_cast<VipServerResponsePackage *>(package)->stRecord;
    return qd_json_parse(kTable, 5, reinterpret_cast<const char *>(data), length, record);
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
