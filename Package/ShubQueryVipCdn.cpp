// Query VIP CDN, the one Shub command: the request names resources by gcid,
// cid and size together with the client's peer id; the reply gives, per
// resource, the peers and servers of the high speed channel.
//
// The reply reader treats the body as hostile: every field is read through
// a cursor that refuses to pass the body's end, and every count is checked
// against the bytes left before anything is allocated for it, so a reply
// can only make the library allocate in proportion to its own size.
#include <string.h>

#include "Package/BaseShubPackage.h"
#include "Package/ResourceTaskItem.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_protocol.h"

namespace {

struct QueryVipCdnPackage {
    BaseShubPackage stBase;
    int32_t lItemCount;
    ResourceTaskItem *pItems;
};

struct QueryVipCdnResponsePackage {
    BaseShubPackage stBase;
    QDVIP_QUERY_VIP_RESOURCE_RESPONSE stRecord;
};

// Smallest wire sizes, used to bound counts by the bytes that remain.
constexpr int32_t kMinResource = 16;  // length, code, peer count, server count
constexpr int32_t kMinPeer = 36;      // length, id length, address, ports, four levels
constexpr int32_t kMinServer = 12;    // length, URL length, cookie length
constexpr int32_t kMaxText = 65536;   // longest URL or cookie a byte array may hold

void SetShubHeader(BaseShubPackage *package, uint16_t command) {
    package->stHeader.ulProtocolVersion = qd::kShubProtocolVersion;
    package->stHeader.ulClientVersion =
        static_cast<uint32_t>(qd_corvane_version_to_long(g_szCorvaneVersion));
    package->stHeader.usReserved = 0;
    package->stHeader.usCommandType = command;
}

int32_t NoBody(BasePackage *, unsigned char *) { return 0; }
int32_t NoBodyReader(BasePackage *, const unsigned char *, int32_t) { return 0; }

// ---- Request ----

QueryVipCdnPackage *AsRequest(BasePackage *package) {
    return reinterpret_cast<QueryVipCdnPackage *>(package);
}

int32_t EncodeRequestBody(BasePackage *package, unsigned char *out) {
    QueryVipCdnPackage *request = AsRequest(package);
    int32_t length = 36;
    for (int32_t i = 0; i < request->lItemCount; ++i)
        length += 20 + request->pItems[i].sGcidLength + request->pItems[i].sCidLength;
    if (out == nullptr) return length;

    unsigned char *at = out;
    at += ByteStream_WriteUInt64(0, at);
    at += ByteStream_WriteByteArray(reinterpret_cast<const unsigned char *>(g_szPeerId), 16, at);
    at += ByteStream_WriteByteArray(reinterpret_cast<const unsigned char *>(""), 0, at);
    at += ByteStream_WriteInt(request->lItemCount, at);
    for (int32_t i = 0; i < request->lItemCount; ++i) {
        const ResourceTaskItem &item = request->pItems[i];
        at += ByteStream_WriteUInt(static_cast<uint32_t>(16 + item.sGcidLength + item.sCidLength),
                                   at);
        at +=
            ByteStream_WriteByteArray(item.abGcid, static_cast<unsigned int>(item.sGcidLength), at);
        at += ByteStream_WriteByteArray(item.abCid, static_cast<unsigned int>(item.sCidLength), at);
        at += ByteStream_WriteUInt64(item.ullFileSize, at);
    }
    return static_cast<int32_t>(at - out);
}

int32_t DestroyRequest(BasePackage *package) {
    QueryVipCdnPackage *request = AsRequest(package);
    ResourceTaskItem_FreeArray(request->pItems, request->lItemCount);
    request->pItems = nullptr;
    request->lItemCount = 0;
    BaseShubPackage_Uninit(&request->stBase);
    qd_free(request);
    return 0;
}

// ---- Reply ----

// A bounded cursor over the reply body.
class Cursor {
public:
    Cursor(const unsigned char *data, int32_t length) : data_(data), length_(length) {}

    int32_t position() const { return position_; }
    int32_t left() const { return length_ - position_; }

    bool U16(uint16_t *value) {
        if (left() < 2) return false;
        position_ += ByteStream_ReadUShort(value, data_ + position_);
        return true;
    }
    bool U32(uint32_t *value) {
        if (left() < 4) return false;
        position_ += ByteStream_ReadUInt(value, data_ + position_);
        return true;
    }
    bool I32(int32_t *value) {
        if (left() < 4) return false;
        position_ += ByteStream_ReadInt(value, data_ + position_);
        return true;
    }
    bool U64(uint64_t *value) {
        if (left() < 8) return false;
        position_ += ByteStream_ReadUInt64(value, data_ + position_);
        return true;
    }
    bool Bytes(unsigned char *out, int32_t count) {
        if (count < 0 || ByteStream_ReadByteArray(out, static_cast<unsigned int>(count),
                                                  data_ + position_, left()) != count)
            return false;
        position_ += count;
        return true;
    }
    bool Skip(int32_t count) {
        if (count < 0 || count > left()) return false;
        position_ += count;
        return true;
    }
    // The 32-bit field count bytes ahead, without moving.
    bool PeekI32(int32_t ahead, int32_t *value) const {
        if (ahead < 0 || ahead > left() - 4) return false;
        ByteStream_ReadInt(value, data_ + position_ + ahead);
        return true;
    }

private:
    const unsigned char *data_;
    int32_t length_;
    int32_t position_ = 0;
};

// A count of items of at least min_size bytes each that the rest of the
// body can hold.
bool PlausibleCount(int32_t count, int32_t min_size, const Cursor &cursor) {
    return count >= 0 && count <= cursor.left() / min_size;
}

bool ReadPeer(Cursor *cursor, VipPeerEntry *peer) {
    uint32_t ignored = 0;
    int32_t id_length = 0;
    if (!cursor->U32(&ignored) || !cursor->I32(&id_length)) return false;
    if (id_length < 0 || id_length > 16) return false;
    return cursor->Bytes(peer->abPeerId, id_length) && cursor->U64(&peer->ullPeerIp) &&
           cursor->U16(&peer->usTcpPort) && cursor->U16(&peer->usUdpPort) &&
           cursor->U32(&peer->ulResLevel) && cursor->U32(&peer->ulResUseLevel) &&
           cursor->U32(&peer->ulCapability) && cursor->U32(&peer->ulCdnType);
}

// Reads one server into *server. Returns 1 when it was kept, 0 when it was
// dropped for an empty URL, -1 on a malformed server (nothing allocated).
int ReadServer(Cursor *cursor, VipServerEntry *server) {
    uint32_t ignored = 0;
    int32_t url_length = 0;
    int32_t cookie_length = 0;
    if (!cursor->U32(&ignored) || !cursor->I32(&url_length)) return -1;
    if (url_length < 0 || url_length > kMaxText) return -1;
    if (!cursor->PeekI32(url_length, &cookie_length)) return -1;
    if (cookie_length < 0 || cookie_length > kMaxText ||
        cookie_length > cursor->left() - url_length - 4)
        return -1;
    if (url_length == 0) {  // dropped: step over it
        cursor->Skip(4);
        cursor->Skip(cookie_length);
        return 0;
    }
    // One allocation holds both texts; the cookie follows the URL's NUL.
    char *texts = static_cast<char *>(
        qd_malloc(static_cast<size_t>(url_length) + static_cast<size_t>(cookie_length) + 2));
    if (texts == nullptr) return -1;
    char *cookie = texts + url_length + 1;
    cursor->Bytes(reinterpret_cast<unsigned char *>(texts), url_length);
    texts[url_length] = '\0';
    cursor->Skip(4);
    cursor->Bytes(reinterpret_cast<unsigned char *>(cookie), cookie_length);
    cookie[cookie_length] = '\0';
    server->pszVipUrl = texts;
    server->pszCookie = cookie;
    return 1;
}

// Reads one resource into *resource, whose counts always cover exactly what
// was allocated, also on failure.
bool ReadResource(Cursor *cursor, VipResourceEntry *resource) {
    uint32_t ignored = 0;
    int32_t peers = 0;
    if (!cursor->U32(&ignored) || !cursor->U32(&resource->ulCode) || !cursor->I32(&peers))
        return false;
    if (!PlausibleCount(peers, kMinPeer, *cursor)) return false;
    if (peers > 0) {
        resource->pPeers = static_cast<VipPeerEntry *>(
            qd_calloc(static_cast<size_t>(peers), sizeof(VipPeerEntry)));
        if (resource->pPeers == nullptr) return false;
        resource->lPeerCount = peers;
        for (int32_t p = 0; p < peers; ++p)
            if (!ReadPeer(cursor, &resource->pPeers[p])) return false;
    }

    int32_t servers = 0;
    if (!cursor->I32(&servers) || !PlausibleCount(servers, kMinServer, *cursor)) return false;
    if (servers > 0) {
        resource->pServers = static_cast<VipServerEntry *>(
            qd_calloc(static_cast<size_t>(servers), sizeof(VipServerEntry)));
        if (resource->pServers == nullptr) return false;
        for (int32_t s = 0; s < servers; ++s) {
            int kept = ReadServer(cursor, &resource->pServers[resource->lServerCount]);
            if (kept < 0) return false;
            resource->lServerCount += kept;
        }
    }
    return true;
}

QDVIP_QUERY_VIP_RESOURCE_RESPONSE *RecordOf(BasePackage *package) {
    return &reinterpret_cast<QueryVipCdnResponsePackage *>(package)->stRecord;
}

int32_t DecodeReplyBody(BasePackage *package, const unsigned char *data, int32_t length) {
    QDVIP_QUERY_VIP_RESOURCE_RESPONSE *record = RecordOf(package);
    Cursor cursor(data, length);
    int32_t resources = 0;
    if (!cursor.U16(&record->usResult) || !cursor.I32(&resources)) return -1;
    if (resources == 0) return cursor.position();
    if (!PlausibleCount(resources, kMinResource, cursor)) return -1;
    record->pResources = static_cast<VipResourceEntry *>(
        qd_calloc(static_cast<size_t>(resources), sizeof(VipResourceEntry)));
    if (record->pResources == nullptr) return -1;
    for (int32_t i = 0; i < resources; ++i) {
        record->lResourceCount = i + 1;
        if (!ReadResource(&cursor, &record->pResources[i])) return -1;
    }
    return cursor.position();
}

int32_t DestroyReply(BasePackage *package) {
    QDVIP_QUERY_VIP_RESOURCE_RESPONSE *record = RecordOf(package);
    for (int32_t i = 0; i < record->lResourceCount; ++i) {
        VipResourceEntry &resource = record->pResources[i];
        qd_free(resource.pPeers);
        for (int32_t s = 0; s < resource.lServerCount; ++s) qd_free(resource.pServers[s].pszVipUrl);
        qd_free(resource.pServers);
    }
    qd_free(record->pResources);
    BaseShubPackage_Uninit(reinterpret_cast<BaseShubPackage *>(package));
    qd_free(package);
    return 0;
}

}  // namespace

extern "C" {

BasePackage *ProtocolShubQueryVipCdn_Create(const char *pszHost,
                                            const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                            int32_t lCount) {
    if (pInfo == nullptr || lCount < 0) return nullptr;
    QueryVipCdnPackage *request =
        static_cast<QueryVipCdnPackage *>(qd_calloc(1, sizeof(QueryVipCdnPackage)));
    if (request == nullptr) return nullptr;
    const int32_t lInit = BaseShubPackage_Init(&request->stBase, pszHost);
    request->stBase.stHttp.stBase.pfnDestroy = DestroyRequest;
    request->stBase.pfnEncodeShubBody = EncodeRequestBody;
    request->stBase.pfnDecodeShubBody = NoBodyReader;
    SetShubHeader(&request->stBase, QDVIP_CMD_QUERY_VIP_CDN);
    // Fails when the host could not be copied, or the tasks.
    if (lInit == 0 || ResourceTaskItem_CopyArray(
                          &request->pItems, pInfo, lCount, RESOURCE_TASK_ITEM_UP_TO_FILE_NAME,
                          RESOURCE_TASK_ITEM_NAME_COPIED_ONLY) != RESOURCE_TASK_ITEM_OK) {
        DestroyRequest(&request->stBase.stHttp.stBase);
        return nullptr;
    }
    request->lItemCount = lCount;
    return &request->stBase.stHttp.stBase;
}

BasePackage *ProtocolShubQueryVipCdnResponse_Create(const char *pszHost, void *) {
    QueryVipCdnResponsePackage *reply =
        static_cast<QueryVipCdnResponsePackage *>(qd_calloc(1, sizeof(QueryVipCdnResponsePackage)));
    if (reply == nullptr) return nullptr;
    const int32_t lInit = BaseShubPackage_Init(&reply->stBase, pszHost);
    reply->stBase.stHttp.stBase.pfnDestroy = DestroyReply;
    reply->stBase.pfnEncodeShubBody = NoBody;
    reply->stBase.pfnDecodeShubBody = DecodeReplyBody;
    SetShubHeader(&reply->stBase, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE);
    if (lInit == 0) {  // the host could not be copied
        DestroyReply(&reply->stBase.stHttp.stBase);
        return nullptr;
    }
    return &reply->stBase.stHttp.stBase;
}

void *QDVIP_CreateQueryVipResourcePackage(const char *pszHost,
                                          const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                          int32_t lCount) {
    return ProtocolShubQueryVipCdn_Create(pszHost, pInfo, lCount);
}

QDVIP_QUERY_VIP_RESOURCE_RESPONSE *QDVIP_GetQueryVipPeerResourceResponsePackage(void *pPackage) {
    return RecordOf(static_cast<BasePackage *>(pPackage));
}

}  // extern "C"
