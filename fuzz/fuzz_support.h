// Shared pieces of the fuzz targets: a failed invariant aborts (so libFuzzer
// keeps the input), a reader for the control bytes at the front of an
// input, the leak check through the allocation seam, and walkers that
// read every field of a reply record, check its shape and digest it.
#ifndef QD_FUZZ_SUPPORT_H
#define QD_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/qd_json_internal.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_package.h"
#include "qdvip_protocol.h"

#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

namespace qdfuzz {

// Control bytes taken from the front of an input; past its end they read
// as zero. The rest of the input stays exactly at the end of libFuzzer's
// allocation, so a read past it is caught.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t U8() {
        if (pos_ >= size_) return 0;
        return data_[pos_++];
    }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16() | (static_cast<uint32_t>(U16()) << 16)); }
    const uint8_t *rest() const { return data_ + pos_; }
    size_t left() const { return size_ - pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// The JSON writer's and reader's scratch buffers live for the process;
// making them exist first keeps them out of the per-input leak count.
inline void WarmScratchBuffers() {
    qd_json_escape_cstring("");
    int capacity = 0;
    qd_json_read_string("\"\"", 2, nullptr, &capacity);
}

// Every allocation an input made through the seam is released by its end.
class LeakCheck {
public:
    LeakCheck() : start_(qd_alloc_live()) {}
    void Verify() const { FUZZ_CHECK(qd_alloc_live() == start_); }

private:
    int64_t start_;
};

// FNV-1a over the fields a walker reads.
class Digest {
public:
    void Bytes(const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 1099511628211ull;
    }
    template <typename T>
    void Value(T v) {
        Bytes(&v, sizeof v);
    }
    // A text: null and empty differ; reading it to its NUL lets ASan check
    // that the NUL lies inside the allocation.
    void Text(const char *s) {
        if (s == nullptr) {
            Value<uint8_t>(0xFF);
            return;
        }
        size_t n = std::strlen(s);
        Value(n);
        Bytes(s, n);
    }
    uint64_t value() const { return h_; }

private:
    uint64_t h_ = 14695981039346656037ull;
};

// An entry array of count entries: within the reply cap, and present
// exactly when there are entries.
template <typename T>
void CheckArray(const T *array, int32_t count, int32_t max) {
    FUZZ_CHECK(count >= 0 && count <= max);
    FUZZ_CHECK((count == 0) == (array == nullptr));
}

constexpr int32_t kMaxEntries = 4096;  // the reply readers' cap on entries

inline void WalkPeer(const VipPeerEntry &p, Digest *d) {
    d->Bytes(p.abPeerId, sizeof p.abPeerId);
    d->Value(p.ullPeerIp);
    d->Value(p.usTcpPort);
    d->Value(p.usUdpPort);
    d->Value(p.ulResLevel);
    d->Value(p.ulResUseLevel);
    d->Value(p.ulCapability);
    d->Value(p.ulCdnType);
}

inline uint64_t WalkAccelerate(const QDVIP_COMMIT_ACCELERATE_RESPONSE *r) {
    Digest d;
    d.Value(r->lResult);
    d.Value(r->lTokenError);
    d.Text(r->pszMessage);
    d.Value(r->llCapacity);
    d.Value(r->llRemain);
    d.Value(r->llNeeded);
    FUZZ_CHECK(r->wReserved == 0);
    CheckArray(r->pTasks, r->lTaskCount, kMaxEntries);
    for (int32_t i = 0; i < r->lTaskCount; ++i) {
        d.Value(r->pTasks[i].llNeeded);
        d.Value(r->pTasks[i].byExist);
        d.Value(r->pTasks[i].wCode);
        d.Text(r->pTasks[i].pszDesc);
    }
    return d.value();
}

inline uint64_t WalkVipServer(const QDVIP_QUERY_VIP_SERVER_RESPONSE *r) {
    Digest d;
    d.Value(r->lResult);
    d.Text(r->pszMessage);
    d.Value(r->lTokenError);
    d.Text(r->pszVipUrl);
    d.Text(r->pszCookie);
    return d.value();
}

inline uint64_t WalkChannel(const QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r) {
    Digest d;
    d.Value(r->lResult);
    d.Value(r->lTokenError);
    d.Value(r->wCode);
    d.Text(r->pszMessage);
    d.Text(r->pszVerifyInfo);
    d.Value(r->llCapacity);
    d.Value(r->llRemain);
    d.Value(r->llNeeded);
    CheckArray(r->pPeers, r->lPeerCount, kMaxEntries);
    for (int32_t i = 0; i < r->lPeerCount; ++i) WalkPeer(r->pPeers[i], &d);
    CheckArray(r->pServers, r->lServerCount, kMaxEntries);
    for (int32_t i = 0; i < r->lServerCount; ++i) {
        d.Text(r->pServers[i].pszVipUrl);
        d.Text(r->pServers[i].pszCookie);
    }
    return d.value();
}

// A Shub reply: counts are bounded by what the frame could hold; every
// kept server has a URL, and its cookie follows the URL's NUL in the same
// allocation (the URL's bytes may hold a NUL of their own before it).
inline uint64_t WalkResources(const QDVIP_QUERY_VIP_RESOURCE_RESPONSE *r, int32_t frame_length) {
    Digest d;
    d.Value(r->usResult);
    CheckArray(r->pResources, r->lResourceCount, frame_length / 16 + 1);
    for (int32_t i = 0; i < r->lResourceCount; ++i) {
        const VipResourceEntry &res = r->pResources[i];
        d.Value(res.ulCode);
        CheckArray(res.pPeers, res.lPeerCount, frame_length / 36 + 1);
        for (int32_t p = 0; p < res.lPeerCount; ++p) WalkPeer(res.pPeers[p], &d);
        FUZZ_CHECK(res.lServerCount >= 0 && res.lServerCount <= frame_length / 12 + 1);
        FUZZ_CHECK(res.lServerCount == 0 || res.pServers != nullptr);
        for (int32_t s = 0; s < res.lServerCount; ++s) {
            const VipServerEntry &server = res.pServers[s];
            FUZZ_CHECK(server.pszVipUrl != nullptr);
            FUZZ_CHECK(server.pszCookie > server.pszVipUrl + std::strlen(server.pszVipUrl));
            d.Text(server.pszVipUrl);
            d.Text(server.pszCookie);
        }
    }
    return d.value();
}

// The reply package kinds by command type; -4 and -6 share one.
constexpr QDVIP_COMMAND_TYPE kReplyTypes[] = {
    QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE,
    QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE,
    QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE,
    QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE,
    QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE,
    QDVIP_CMD_QUERY_VIP_CDN_RESPONSE,
};
constexpr int kReplyTypeCount = static_cast<int>(sizeof kReplyTypes / sizeof kReplyTypes[0]);

// Checks and digests the record of a reply package of the given type (the
// collect acknowledgement carries no record).
inline uint64_t WalkReply(void *package, QDVIP_COMMAND_TYPE type, int32_t frame_length) {
    switch (type) {
        case QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE:
            return WalkVipServer(QDVIP_GetQueryVipServerResponsePackage(package));
        case QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE:
        case QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE:
            return WalkAccelerate(QDVIP_GetCommitAccelerateResponsePackage(package));
        case QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE:
            return WalkChannel(QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(package));
        case QDVIP_CMD_QUERY_VIP_CDN_RESPONSE:
            return WalkResources(QDVIP_GetQueryVipPeerResourceResponsePackage(package),
                                 frame_length);
        default:
            return 0;
    }
}

// A new reply package of the given type, made by its own creator.
inline BasePackage *CreateReply(QDVIP_COMMAND_TYPE type) {
    switch (type) {
        case QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE:
            return ProtocolHttpQueryVipServerResponse_Create(nullptr, nullptr);
        case QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE:
        case QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE:
            return ProtocolHttpCommitAccelerateResponse_Create(nullptr, nullptr);
        case QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE:
            return ProtocolHttpCommitCollectTaskResponse_Create(nullptr);
        case QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE:
            return ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(nullptr, nullptr);
        case QDVIP_CMD_QUERY_VIP_CDN_RESPONSE:
            return ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr);
        default:
            return nullptr;
    }
}

inline int32_t Decode(BasePackage *package, const uint8_t *data, size_t size) {
    BaseHttpPackage *http = reinterpret_cast<BaseHttpPackage *>(package);
    return http->pfnDecode(package, data, static_cast<int32_t>(size));
}

}  // namespace qdfuzz

#endif  // QD_FUZZ_SUPPORT_H
