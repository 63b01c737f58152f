// The two process-wide package factories: they map a command type to the
// creator of its package kind, called with no host and no task, so that a
// parser can make the empty reply package it decodes into.
#include "qdvip_package.h"
#include "qdvip_protocol.h"

namespace {

BasePackage *CreateHttpPackage(const HttpPackageFactory *, QDVIP_COMMAND_TYPE eType) {
    switch (eType) {
        case QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE:
            return ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(nullptr, nullptr);
        case QDVIP_CMD_COMMIT_COLLECT_TASK:
            return ProtocolHttpCommitCollectTask_Create(nullptr, nullptr);
        case QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE:
            return ProtocolHttpCommitCollectTaskResponse_Create(nullptr);
        case QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX:
            return ProtocolHttpQueryVipHighSpeedFlux_Create(nullptr);
        case QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE:
        case QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE:
            return ProtocolHttpCommitAccelerateResponse_Create(nullptr, nullptr);
        case QDVIP_CMD_COMMIT_ACCELERATE:
            return ProtocolHttpCommitAccelerate_Create(nullptr, nullptr, 0);
        case QDVIP_CMD_QUERY_VIP_SERVER:
            return ProtocolHttpQueryVipServer_Create(nullptr, nullptr);
        case QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE:
            return ProtocolHttpQueryVipServerResponse_Create(nullptr, nullptr);
        default:
            return nullptr;
    }
}

BasePackage *CreateShubPackage(const ProtocolShubPackageFactory *, QDVIP_COMMAND_TYPE eType) {
    switch (eType) {
        case QDVIP_CMD_QUERY_VIP_CDN:
            return ProtocolShubQueryVipCdn_Create(nullptr, nullptr, 0);
        case QDVIP_CMD_QUERY_VIP_CDN_RESPONSE:
            return ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr);
        default:
            return nullptr;
    }
}

constexpr HttpPackageFactory kHttpFactory = {CreateHttpPackage};
constexpr ProtocolShubPackageFactory kShubFactory = {CreateShubPackage};

}  // namespace

extern "C" {

const HttpPackageFactory *ProtocolHttpPackageFactory_GetInstance(void) { return &kHttpFactory; }

const ProtocolShubPackageFactory *ProtocolShubPackageFactory_GetInstance(void) {
    return &kShubFactory;
}

}  // extern "C"
