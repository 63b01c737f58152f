// The two process-wide package factories: each maps a command type to the
// creator of its package kind, called with no host and no task, so that a
// parser can make the empty reply package it decodes into. A factory can
// also say which types it knows (a null package for a known type means no
// memory).
#include "Package/PackageKind.h"
#include "qdvip_protocol.h"

namespace {

// Each factory's kinds, listed once: the type and the expression that makes
// its empty package. Expanded into switches rather than kept as a table of
// creator pointers, which would cost a relocation each in the shared object.
#define QD_HTTP_KINDS(X)                                                                      \
    X(QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE,                                  \
      ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(nullptr, nullptr))            \
    X(QDVIP_CMD_COMMIT_COLLECT_TASK, ProtocolHttpCommitCollectTask_Create(nullptr, nullptr))  \
    X(QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE,                                                 \
      ProtocolHttpCommitCollectTaskResponse_Create(nullptr))                                  \
    X(QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX, ProtocolHttpQueryVipHighSpeedFlux_Create(nullptr)) \
    X(QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE,                                           \
      ProtocolHttpCommitAccelerateResponse_Create(nullptr, nullptr))                          \
    X(QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE,                                                   \
      ProtocolHttpCommitAccelerateResponse_Create(nullptr, nullptr))                          \
    X(QDVIP_CMD_COMMIT_ACCELERATE, ProtocolHttpCommitAccelerate_Create(nullptr, nullptr, 0))  \
    X(QDVIP_CMD_QUERY_VIP_SERVER, ProtocolHttpQueryVipServer_Create(nullptr, nullptr))        \
    X(QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE,                                                    \
      ProtocolHttpQueryVipServerResponse_Create(nullptr, nullptr))

// The Shub request (1003) is not among them: its creator needs the tasks,
// so the factory has no empty request to give.
#define QD_SHUB_KINDS(X) \
    X(QDVIP_CMD_QUERY_VIP_CDN_RESPONSE, ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr))

#define QD_KIND_CREATE(type, create) \
    case type:                       \
        return create;
#define QD_KIND_KNOWN(type, create) \
    case type:                      \
        return true;

BasePackage *CreateHttpPackage(const HttpPackageFactory *, QDVIP_COMMAND_TYPE eType) {
    switch (eType) {
        QD_HTTP_KINDS(QD_KIND_CREATE)
        default:
            return nullptr;
    }
}

BasePackage *CreateShubPackage(const ProtocolShubPackageFactory *, QDVIP_COMMAND_TYPE eType) {
    switch (eType) {
        QD_SHUB_KINDS(QD_KIND_CREATE)
        default:
            return nullptr;
    }
}

bool HttpKnows(QDVIP_COMMAND_TYPE eType) {
    switch (eType) {
        QD_HTTP_KINDS(QD_KIND_KNOWN)
        default:
            return false;
    }
}

bool ShubKnows(QDVIP_COMMAND_TYPE eType) {
    switch (eType) {
        QD_SHUB_KINDS(QD_KIND_KNOWN)
        default:
            return false;
    }
}

#undef QD_KIND_CREATE
#undef QD_KIND_KNOWN
#undef QD_HTTP_KINDS
#undef QD_SHUB_KINDS

constexpr HttpPackageFactory kHttpFactory = {CreateHttpPackage};
constexpr ProtocolShubPackageFactory kShubFactory = {CreateShubPackage};

}  // namespace

bool PackageFactory_HasKind(const HttpPackageFactory *pFactory, QDVIP_COMMAND_TYPE eType) {
    if (pFactory == &kHttpFactory) return HttpKnows(eType);
    if (pFactory == &kShubFactory) return ShubKnows(eType);
    return false;
}

extern "C" {

const HttpPackageFactory *ProtocolHttpPackageFactory_GetInstance(void) { return &kHttpFactory; }

const ProtocolShubPackageFactory *ProtocolShubPackageFactory_GetInstance(void) {
    return &kShubFactory;
}

}  // extern "C"
