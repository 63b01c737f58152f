// Query VIP CDN reply: per resource, the peers and servers of the high
// speed channel. The request is in protocol/QueryVipCdnRequest.cpp.
//
// The reply reader treats the body as hostile: every field is read through
// a cursor that refuses to pass the body's end, and every count is checked
// against the bytes left before anything is allocated for it, so a reply
// can only make the library allocate in proportion to its own size. Like
// the JSON replies, one reply carries at most REPLY_READER_MAX_ENTRIES
// resources, peers and servers (each counted over the whole reply); a reply
// past that is refused whole.
#include <string.h>

#include "Package/PackageKind.h"
#include "platform/qd_mem.h"
#include "protocol/ReplyReader.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_protocol.h"

namespace {

struct QueryVipCdnResponsePackage {
    BaseShubPackage stBase;
    QDVIP_QUERY_VIP_RESOURCE_RESPONSE stRecord;
};

// Smallest wire sizes, used to bound counts by the bytes that remain.
constexpr int32_t kMinResource = 16;  // length, code, peer count, server count
constexpr int32_t kMinPeer = 36;      // length, id length, address, ports, four levels
constexpr int32_t kMinServer = 12;    // length, URL length, cookie length
constexpr int32_t kMaxText = 65536;   // longest URL or cookie a byte array may hold

int32_t NoBody(BasePackage *, unsigned char *) { return 0; }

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
    // Entries of each kind read so far, for the per-reply cap, and whether an
    // allocation failed (the reply is then refused for want of memory).
    int32_t peers = 0;
    int32_t servers = 0;
    bool noMemory = false;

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

// A count of items of at least minSize bytes each that the rest of the
// body can hold, and that keeps the reply's total of them (*total, raised
// by it) within the cap.
bool PlausibleCount(int32_t count, int32_t minSize, const Cursor &cursor, int32_t *total) {
    // count > left / minSize, without a division.
    if (count < 0 || static_cast<int64_t>(count) * minSize > cursor.left()) return false;
    if (count > REPLY_READER_MAX_ENTRIES - *total) return false;
    *total += count;
    return true;
}

bool ReadPeer(Cursor *cursor, VipPeerEntry *peer) {
    uint32_t ignored = 0;
    int32_t idLength = 0;
    if (!cursor->U32(&ignored) || !cursor->I32(&idLength)) return false;
    if (idLength < 0 || idLength > 16) return false;
    return cursor->Bytes(peer->abPeerId, idLength) && cursor->U64(&peer->ullPeerIp) &&
           cursor->U16(&peer->usTcpPort) && cursor->U16(&peer->usUdpPort) &&
           cursor->U32(&peer->ulResLevel) && cursor->U32(&peer->ulResUseLevel) &&
           cursor->U32(&peer->ulCapability) && cursor->U32(&peer->ulCdnType);
}

// Reads one server into *server. Returns 1 when it was kept, 0 when it was
// dropped for an empty URL, -1 on a malformed server (nothing allocated).
int ReadServer(Cursor *cursor, VipServerEntry *server) {
    uint32_t ignored = 0;
    int32_t urlLength = 0;
    int32_t cookieLength = 0;
    if (!cursor->U32(&ignored) || !cursor->I32(&urlLength)) return -1;
    if (urlLength < 0 || urlLength > kMaxText) return -1;
    if (!cursor->PeekI32(urlLength, &cookieLength)) return -1;
    if (cookieLength < 0 || cookieLength > kMaxText ||
        cookieLength > cursor->left() - urlLength - 4)
        return -1;
    if (urlLength == 0) {  // dropped: step over it
        cursor->Skip(4);
        cursor->Skip(cookieLength);
        return 0;
    }
    // One allocation holds both texts; the cookie follows the URL's NUL.
    char *texts = static_cast<char *>(
        qd_malloc(static_cast<size_t>(urlLength) + static_cast<size_t>(cookieLength) + 2));
    if (texts == nullptr) {
        cursor->noMemory = true;
        return -1;
    }
    char *cookie = texts + urlLength + 1;
    cursor->Bytes(reinterpret_cast<unsigned char *>(texts), urlLength);
    texts[urlLength] = '\0';
    cursor->Skip(4);
    cursor->Bytes(reinterpret_cast<unsigned char *>(cookie), cookieLength);
    cookie[cookieLength] = '\0';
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
    if (!PlausibleCount(peers, kMinPeer, *cursor, &cursor->peers)) return false;
    if (peers > 0) {
        resource->pPeers = static_cast<VipPeerEntry *>(
            qd_calloc(static_cast<size_t>(peers), sizeof(VipPeerEntry)));
        if (resource->pPeers == nullptr) {
            cursor->noMemory = true;
            return false;
        }
        resource->lPeerCount = peers;
        for (int32_t p = 0; p < peers; ++p)
            if (!ReadPeer(cursor, &resource->pPeers[p])) return false;
    }

    int32_t servers = 0;
    if (!cursor->I32(&servers) || !PlausibleCount(servers, kMinServer, *cursor, &cursor->servers))
        return false;
    if (servers > 0) {
        resource->pServers = static_cast<VipServerEntry *>(
            qd_calloc(static_cast<size_t>(servers), sizeof(VipServerEntry)));
        if (resource->pServers == nullptr) {
            cursor->noMemory = true;
            return false;
        }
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

// The body into the record; bytes consumed, PACKAGE_DECODE_NO_MEMORY, or -1.
int32_t DecodeReplyBody(BasePackage *package, const unsigned char *data, int32_t length) {
    QDVIP_QUERY_VIP_RESOURCE_RESPONSE *record = RecordOf(package);
    Cursor cursor(data, length);
    int32_t resources = 0;
    if (!cursor.U16(&record->usResult) || !cursor.I32(&resources)) return -1;
    if (resources == 0) return cursor.position();
    int32_t resourceTotal = 0;
    if (!PlausibleCount(resources, kMinResource, cursor, &resourceTotal)) return -1;
    record->pResources = static_cast<VipResourceEntry *>(
        qd_calloc(static_cast<size_t>(resources), sizeof(VipResourceEntry)));
    if (record->pResources == nullptr) return PACKAGE_DECODE_NO_MEMORY;
    for (int32_t i = 0; i < resources; ++i) {
        record->lResourceCount = i + 1;
        if (!ReadResource(&cursor, &record->pResources[i]))
            return cursor.noMemory ? PACKAGE_DECODE_NO_MEMORY : -1;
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

constexpr PackageKind kKind =
    PackageKind_Shub(sizeof(QueryVipCdnResponsePackage), DestroyReply, NoBody, DecodeReplyBody,
                     QDVIP_CMD_QUERY_VIP_CDN_RESPONSE);

}  // namespace

extern "C" {

BasePackage *ProtocolShubQueryVipCdnResponse_Create(const char *pszHost, void *) {
    return PackageKind_Create(&kKind, pszHost);
}

QDVIP_QUERY_VIP_RESOURCE_RESPONSE *QDVIP_GetQueryVipPeerResourceResponsePackage(void *pPackage) {
    return RecordOf(static_cast<BasePackage *>(pPackage));
}

}  // extern "C"
