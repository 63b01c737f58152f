// The two process-wide package factories: each maps a command type to the
// creator of its package kind, called with no host and no task, so that a
// parser can make the empty reply package it decodes into. The kinds are
// tables, so that a factory can also say which types it knows (a null
// package for a known type means no memory).
#include "Package/PackageKind.h"
#include "qdvip_protocol.h"

namespace {

struct FactoryKind {
    QDVIP_COMMAND_TYPE eType;
    BasePackage *(*pfnCreate)(void);
};

constexpr FactoryKind kHttpKinds[] = {
    {QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE,
     [] { return ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(nullptr, nullptr); }},
    {QDVIP_CMD_COMMIT_COLLECT_TASK,
     [] { return ProtocolHttpCommitCollectTask_Create(nullptr, nullptr); }},
    {QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE,
     [] { return ProtocolHttpCommitCollectTaskResponse_Create(nullptr); }},
    {QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX,
     [] { return ProtocolHttpQueryVipHighSpeedFlux_Create(nullptr); }},
    {QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE,
     [] { return ProtocolHttpCommitAccelerateResponse_Create(nullptr, nullptr); }},
    {QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE,
     [] { return ProtocolHttpCommitAccelerateResponse_Create(nullptr, nullptr); }},
    {QDVIP_CMD_COMMIT_ACCELERATE,
     [] { return ProtocolHttpCommitAccelerate_Create(nullptr, nullptr, 0); }},
    {QDVIP_CMD_QUERY_VIP_SERVER,
     [] { return ProtocolHttpQueryVipServer_Create(nullptr, nullptr); }},
    {QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE,
     [] { return ProtocolHttpQueryVipServerResponse_Create(nullptr, nullptr); }},
};

// The Shub request (1003) is not among them: its creator needs the tasks,
// so the factory has no empty request to give.
constexpr FactoryKind kShubKinds[] = {
    {QDVIP_CMD_QUERY_VIP_CDN_RESPONSE,
     [] { return ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr); }},
};

template <size_t N>
const FactoryKind *Find(const FactoryKind (&kinds)[N], QDVIP_COMMAND_TYPE eType) {
    for (const FactoryKind &kind : kinds) {
        if (kind.eType == eType) return &kind;
    }
    return nullptr;
}

BasePackage *CreateHttpPackage(const HttpPackageFactory *, QDVIP_COMMAND_TYPE eType) {
    const FactoryKind *kind = Find(kHttpKinds, eType);
    return kind != nullptr ? kind->pfnCreate() : nullptr;
}

BasePackage *CreateShubPackage(const ProtocolShubPackageFactory *, QDVIP_COMMAND_TYPE eType) {
    const FactoryKind *kind = Find(kShubKinds, eType);
    return kind != nullptr ? kind->pfnCreate() : nullptr;
}

constexpr HttpPackageFactory kHttpFactory = {CreateHttpPackage};
constexpr ProtocolShubPackageFactory kShubFactory = {CreateShubPackage};

}  // namespace

bool PackageFactory_HasKind(const HttpPackageFactory *pFactory, QDVIP_COMMAND_TYPE eType) {
    if (pFactory == &kHttpFactory) return Find(kHttpKinds, eType) != nullptr;
    if (pFactory == &kShubFactory) return Find(kShubKinds, eType) != nullptr;
    return false;
}

extern "C" {

const HttpPackageFactory *ProtocolHttpPackageFactory_GetInstance(void) { return &kHttpFactory; }

const ProtocolShubPackageFactory *ProtocolShubPackageFactory_GetInstance(void) {
    return &kShubFactory;
}

}  // extern "C"
