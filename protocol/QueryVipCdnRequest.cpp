// Query VIP CDN request, the one Shub command: it names resources by gcid,
// cid and size together with the client's peer id. The reply is in
// protocol/QueryVipCdnResponse.cpp.
#include "Package/PackageKind.h"
#include "Package/ResourceTaskItem.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_protocol.h"

namespace {

// The body's layout: a head, then one resource per item.
constexpr int32_t kReservedSize = 8;                            // unsigned 64-bit 0
constexpr int32_t kPeerIdSize = 16;                             // bytes of g_szPeerId sent
constexpr int32_t kArrayLengthSize = 4;                         // length field of a byte array
constexpr int32_t kHeadSize = kReservedSize +                   // reserved
                              kArrayLengthSize + kPeerIdSize +  // peer id
                              kArrayLengthSize +                // an empty byte array
                              4;                                // resource count
// A resource: its length field, then gcid and cid as byte arrays and the
// file size; the length field counts the bytes after it.
constexpr int32_t kResourceLengthSize = 4;
constexpr int32_t kResourceCounted = kArrayLengthSize + kArrayLengthSize + 8;  // + gcid + cid
constexpr int32_t kResourceFixed = kResourceLengthSize + kResourceCounted;
static_assert(kHeadSize == 36 && kResourceFixed == 20 && kResourceCounted == 16,
              "query VIP CDN request layout changed");

struct QueryVipCdnPackage {
    BaseShubPackage stBase;
    int32_t lItemCount;
    ResourceTaskItem *pItems;
};

QueryVipCdnPackage *AsRequest(BasePackage *package) {
    return reinterpret_cast<QueryVipCdnPackage *>(package);
}

int32_t EncodeBody(BasePackage *package, unsigned char *out) {
    QueryVipCdnPackage *request = AsRequest(package);
    int32_t length = kHeadSize;
    for (int32_t i = 0; i < request->lItemCount; ++i)
        length += kResourceFixed + request->pItems[i].sGcidLength + request->pItems[i].sCidLength;
    if (out == nullptr) return length;

    unsigned char *at = out;
    at += ByteStream_WriteUInt64(0, at);
    at += ByteStream_WriteByteArray(reinterpret_cast<const unsigned char *>(g_szPeerId),
                                    kPeerIdSize, at);
    at += ByteStream_WriteByteArray(reinterpret_cast<const unsigned char *>(""), 0, at);
    at += ByteStream_WriteInt(request->lItemCount, at);
    for (int32_t i = 0; i < request->lItemCount; ++i) {
        const ResourceTaskItem &item = request->pItems[i];
        at += ByteStream_WriteUInt(
            static_cast<uint32_t>(kResourceCounted + item.sGcidLength + item.sCidLength), at);
        at +=
            ByteStream_WriteByteArray(item.abGcid, static_cast<unsigned int>(item.sGcidLength), at);
        at += ByteStream_WriteByteArray(item.abCid, static_cast<unsigned int>(item.sCidLength), at);
        at += ByteStream_WriteUInt64(item.ullFileSize, at);
    }
    return static_cast<int32_t>(at - out);
}

int32_t NoBodyReader(BasePackage *, const unsigned char *, int32_t) { return 0; }

int32_t Destroy(BasePackage *package) {
    QueryVipCdnPackage *request = AsRequest(package);
    return ResourceTaskItem_DestroyPackage(package, &request->pItems, &request->lItemCount);
}

constexpr PackageKind kKind = PackageKind_Shub(sizeof(QueryVipCdnPackage), Destroy, EncodeBody,
                                               NoBodyReader, QDVIP_CMD_QUERY_VIP_CDN);

}  // namespace

extern "C" {

BasePackage *ProtocolShubQueryVipCdn_Create(const char *pszHost,
                                            const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                            int32_t lCount) {
    if (pInfo == nullptr || lCount < 0) return nullptr;
    BasePackage *package = PackageKind_Create(&kKind, pszHost);
    if (package == nullptr) return nullptr;
    QueryVipCdnPackage *request = AsRequest(package);
    if (ResourceTaskItem_CopyArray(&request->pItems, pInfo, lCount,
                                   RESOURCE_TASK_ITEM_UP_TO_FILE_NAME,
                                   RESOURCE_TASK_ITEM_NAME_COPIED_ONLY) != RESOURCE_TASK_ITEM_OK) {
        Destroy(package);
        return nullptr;
    }
    request->lItemCount = lCount;
    return package;
}

void *QDVIP_CreateQueryVipResourcePackage(const char *pszHost,
                                          const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                          int32_t lCount) {
    return ProtocolShubQueryVipCdn_Create(pszHost, pInfo, lCount);
}

}  // extern "C"
