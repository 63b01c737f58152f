// The query VIP server request: one task, flat in the body (no task array),
// posted to "/high_speed_channel/get_vip_url". The server answers with the
// task's VIP URL and cookie (decoded by the query VIP server reply).
#include "protocol/RequestBody.h"
#include "qdvip_protocol.h"

namespace {

constexpr char kPath[] = "/high_speed_channel/get_vip_url";

const ResourceTaskItem *ItemOf(BasePackage *pPackage) {
    return &reinterpret_cast<SingleTaskPackage *>(pPackage)->stItem;
}

int32_t EncodeHeader(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer, int32_t lSize) {
    return RequestBody_EncodePostHeader(pPackage, kPath, lBodyLength, pBuffer, lSize);
}

// After the identity head: res_type, res_id, gcid, cid, filesize, filename.
void WriteMembers(RequestBody *pBody, BasePackage *pPackage) {
    const ResourceTaskItem *item = ItemOf(pPackage);
    const char *name = RequestBody_FileNameBase64(pBody, item);
    RequestBody_Int64(pBody, "res_type", 0, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "res_id", "", REQUEST_DIGEST_SKIP);
    RequestBody_Separator(pBody);
    RequestBody_IdsAndSize(pBody, item);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "filename", name, REQUEST_DIGEST_FEED);
}

// 361 + 2T + P + 2N.
int64_t NeededFormula(BasePackage *pPackage) {
    return 361 + RequestBody_IdentityShare() +
           2 * static_cast<int64_t>(ItemOf(pPackage)->sFileNameLength);
}

int32_t EncodeBody(BasePackage *pPackage, char *pBuffer, int32_t lSize) {
    return RequestBody_Encode(pPackage, pBuffer, lSize, WriteMembers, NeededFormula(pPackage));
}

constexpr PackageKind kKind = PackageKind_Http(sizeof(SingleTaskPackage), SingleTaskPackage_Destroy,
                                               EncodeHeader, EncodeBody, RequestBody_DecodeNothing);

}  // namespace

extern "C" {

BasePackage *ProtocolHttpQueryVipServer_Create(const char *pszHost,
                                               const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return SingleTaskPackage_Create(&kKind, pszHost, pInfo, RESOURCE_TASK_ITEM_UP_TO_FILE_NAME);
}

}  // extern "C"
