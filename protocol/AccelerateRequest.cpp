// The accelerate package and its three requests: commit accelerate (an
// array of tasks), query high speed flux (no task) and enter high speed
// channel immediately (one task, the body wrapped with EnBase64). All three
// share the package record, the destroy operation and the JSON body laid
// out by Protocol_WrappHttpContent; they differ in the path they post to
// and, for the channel request, the wrapping of the body.
#include <cstring>

#include "Package/PackageKind.h"
#include "platform/qd_mem.h"
#include "protocol/RequestBody.h"
#include "qd_codec.h"
#include "qdvip_protocol.h"

namespace {

struct AcceleratePackage {
    BaseHttpPackage stHttp;
    int32_t lItemCount;
    ResourceTaskItem *pItems;  // owned; null without items
};

AcceleratePackage *AsAccelerate(BasePackage *pPackage) {
    return reinterpret_cast<AcceleratePackage *>(pPackage);
}

int32_t Destroy(BasePackage *pPackage) {
    AcceleratePackage *accelerate = AsAccelerate(pPackage);
    return ResourceTaskItem_DestroyPackage(pPackage, &accelerate->pItems, &accelerate->lItemCount);
}

int32_t EncodeSubmitFluxHeader(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer,
                               int32_t lSize) {
    return RequestBody_EncodePostHeader(pPackage, "/high_speed_channel/submit_flux", lBodyLength,
                                        pBuffer, lSize);
}

int32_t EncodeQueryFluxHeader(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer,
                              int32_t lSize) {
    return RequestBody_EncodePostHeader(pPackage, "/high_speed_channel/query_flux", lBodyLength,
                                        pBuffer, lSize);
}

int32_t EncodeUseSpeedupChannelHeader(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer,
                                      int32_t lSize) {
    return RequestBody_EncodePostHeader(pPackage, "/high_speed_channel/use_speedup_channel",
                                        lBodyLength, pBuffer, lSize);
}

// After the identity head: "mta" with one object per item, in item order.
void WriteMembers(RequestBody *pBody, BasePackage *pPackage) {
    const AcceleratePackage *accelerate = AsAccelerate(pPackage);
    RequestBody_ArrayStart(pBody, "mta");
    for (int32_t i = 0; i < accelerate->lItemCount; ++i) {
        if (i > 0) RequestBody_Separator(pBody);
        RequestBody_ItemObjectStart(pBody);
        RequestBody_TaskMembers(pBody, &accelerate->pItems[i]);
        RequestBody_ItemObjectEnd(pBody);
    }
    RequestBody_ArrayEnd(pBody);
}

// 170 + 2T + P, plus 259 + 2U + 4N per item and one per separator.
int64_t NeededFormula(BasePackage *pPackage) {
    const AcceleratePackage *accelerate = AsAccelerate(pPackage);
    int64_t length = 170 + RequestBody_IdentityShare();
    for (int32_t i = 0; i < accelerate->lItemCount; ++i) {
        const ResourceTaskItem *item = &accelerate->pItems[i];
        length += 259 + 2 * static_cast<int64_t>(item->sUrlLength) +
                  4 * static_cast<int64_t>(item->sFileNameLength);
    }
    if (accelerate->lItemCount > 0) length += accelerate->lItemCount - 1;
    return length;
}

// The enter-channel body: EnBase64 of the plain body, which is written into
// a work area of the plain needed length first. Needs twice the plain
// length, which covers the 4 / 3 growth with room to spare.
int32_t EncodeWrappedBody(BasePackage *pPackage, char *pBuffer, int32_t lSize) {
    int32_t plainNeeded = Protocol_WrappHttpContent(pPackage, nullptr, 0);
    if (plainNeeded < 0) return -1;
    if (pBuffer == nullptr) return 2 * plainNeeded;
    if (lSize <= 0) return -1;

    char *plain = static_cast<char *>(qd_malloc(static_cast<size_t>(plainNeeded)));
    if (plain == nullptr) return -1;
    std::memset(plain, 0, static_cast<size_t>(plainNeeded));
    std::memset(pBuffer, 0, static_cast<size_t>(lSize));
    int32_t result = -1;
    int32_t plainLength = Protocol_WrappHttpContent(pPackage, plain, plainNeeded);
    if (plainLength > 0) {
        result = EnBase64(reinterpret_cast<const unsigned char *>(plain), plainLength,
                          reinterpret_cast<unsigned char *>(pBuffer), lSize);
    }
    qd_free(plain);
    return result < 0 ? -1 : result;
}

// The three requests: one record, destroy and decode; their own path, and
// for the channel request the wrapped body.
constexpr PackageKind kSubmitFluxKind =
    PackageKind_Http(sizeof(AcceleratePackage), Destroy, EncodeSubmitFluxHeader,
                     Protocol_WrappHttpContent, RequestBody_DecodeNothing);
constexpr PackageKind kQueryFluxKind =
    PackageKind_Http(sizeof(AcceleratePackage), Destroy, EncodeQueryFluxHeader,
                     Protocol_WrappHttpContent, RequestBody_DecodeNothing);
constexpr PackageKind kChannelKind =
    PackageKind_Http(sizeof(AcceleratePackage), Destroy, EncodeUseSpeedupChannelHeader,
                     EncodeWrappedBody, RequestBody_DecodeNothing);

// A package of the kind holding copies of the lCount tasks (none when pInfo
// is null). All or nothing: on failure the array is already gone and the
// package holds no items.
BasePackage *Create(const PackageKind *pKind, const char *pszHost,
                    const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo, int32_t lCount) {
    BasePackage *pPackage = PackageKind_Create(pKind, pszHost);
    if (pPackage == nullptr || pInfo == nullptr) return pPackage;
    AcceleratePackage *accelerate = AsAccelerate(pPackage);
    if (lCount < 0 ||
        ResourceTaskItem_CopyArray(&accelerate->pItems, pInfo, lCount, RESOURCE_TASK_ITEM_UP_TO_URL,
                                   RESOURCE_TASK_ITEM_NAME_SENT) != RESOURCE_TASK_ITEM_OK) {
        Destroy(pPackage);
        return nullptr;
    }
    accelerate->lItemCount = lCount;
    return pPackage;
}

}  // namespace

extern "C" {

int32_t Protocol_WrappHttpContent(BasePackage *pPackage, char *pBuffer, int32_t lLength) {
    return RequestBody_Encode(pPackage, pBuffer, lLength, WriteMembers, NeededFormula(pPackage));
}

BasePackage *ProtocolHttpCommitAccelerate_Create(const char *pszHost,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                 int32_t lCount) {
    return Create(&kSubmitFluxKind, pszHost, pInfo, lCount);
}

BasePackage *ProtocolHttpQueryVipHighSpeedFlux_Create(const char *pszHost) {
    return Create(&kQueryFluxKind, pszHost, nullptr, 0);
}

BasePackage *ProtocolHttpEnterHighSpeedChannelImmediate_Create(
    const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return Create(&kChannelKind, pszHost, pInfo, 1);
}

}  // extern "C"
