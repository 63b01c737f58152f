// The commit collect task request: reports one resource with the page it
// was found on and the site's cookies, posted to
// "/high_speed_channel/commit_collect_resource". The task goes under "mt"
// as one object, not an array.
#include "protocol/RequestBody.h"
#include "qdvip_protocol.h"

namespace {

constexpr char kPath[] = "/high_speed_channel/commit_collect_resource";

const ResourceTaskItem *ItemOf(BasePackage *pPackage) {
    return &reinterpret_cast<SingleTaskPackage *>(pPackage)->stItem;
}

int32_t EncodeHeader(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer, int32_t lSize) {
    return RequestBody_EncodePostHeader(pPackage, kPath, lBodyLength, pBuffer, lSize);
}

// After the identity head: "mt" with the task members, then the referring
// page and the cookies inside it.
void WriteMembers(RequestBody *pBody, BasePackage *pPackage) {
    const ResourceTaskItem *item = ItemOf(pPackage);
    RequestBody_ObjectStart(pBody, "mt");
    RequestBody_TaskMembers(pBody, item);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "refer_url", item->pszReferUrl, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "cookies", item->pszCookies, REQUEST_DIGEST_FEED);
    RequestBody_ObjectEnd(pBody);
}

// 455 + 2T + P + 2U + 4N + 2R + 2C.
int64_t NeededFormula(BasePackage *pPackage) {
    const ResourceTaskItem *item = ItemOf(pPackage);
    return 455 + RequestBody_IdentityShare() + 2 * static_cast<int64_t>(item->sUrlLength) +
           4 * static_cast<int64_t>(item->sFileNameLength) +
           2 * static_cast<int64_t>(item->sReferUrlLength) +
           2 * static_cast<int64_t>(item->sCookiesLength);
}

int32_t EncodeBody(BasePackage *pPackage, char *pBuffer, int32_t lSize) {
    return RequestBody_Encode(pPackage, pBuffer, lSize, WriteMembers, NeededFormula(pPackage));
}

constexpr PackageKind kKind = PackageKind_Http(sizeof(SingleTaskPackage), SingleTaskPackage_Destroy,
                                               EncodeHeader, EncodeBody, RequestBody_DecodeNothing);

}  // namespace

extern "C" {

BasePackage *ProtocolHttpCommitCollectTask_Create(const char *pszHost,
                                                  const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return SingleTaskPackage_Create(&kKind, pszHost, pInfo, RESOURCE_TASK_ITEM_ALL_FIELDS);
}

}  // extern "C"
