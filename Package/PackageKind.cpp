// Creation of every package kind from its description.
#include "Package/PackageKind.h"

#include "Package/BaseShubPackage.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"
#include "qdvip_api.h"

// Turns a kind description into a live package in three steps: a zeroed record, the base
// initialiser chosen by the command type, then the kind's own operations on top.
BasePackage *PackageKind_Create(const PackageKind *pKind, const char *pszHost) {
    BaseHttpPackage *http = static_cast<BaseHttpPackage *>(qd_calloc(1, pKind->ulRecordSize));
    if (http == nullptr) return nullptr;
    int32_t init = 0;
    // A Shub kind described with command type 0 would take the HTTP branch, and its Shub body
    // operations would never be installed.
    if (pKind->usShubCommandType != 0) {
        BaseShubPackage *shub = reinterpret_cast<BaseShubPackage *>(http);
        init = BaseShubPackage_Init(shub, pszHost);
        shub->pfnEncodeShubBody = pKind->pfnEncodeShubBody;
        shub->pfnDecodeShubBody = pKind->pfnDecodeShubBody;
        shub->stHeader.ulProtocolVersion = SHUB_PROTOCOL_VERSION;
        shub->stHeader.ulClientVersion =
            static_cast<uint32_t>(qd_corvane_version_to_long(g_szCorvaneVersion));
        shub->stHeader.usCommandType = pKind->usShubCommandType;
    } else {
        init = BaseHttpPackage_Init(http, pszHost);
        http->pfnEncodeHeader = pKind->pfnEncodeHeader;
        http->pfnEncodeBody = pKind->pfnEncodeBody;
        http->pfnDecode = pKind->pfnDecode;
    }
    http->stBase.pfnDestroy = pKind->pfnDestroy;
    if (init == 0) {  // the host could not be copied
        // The kind's destroy has to free the record itself, since nothing here does so afterwards.
        pKind->pfnDestroy(&http->stBase);
        return nullptr;
    }
    return &http->stBase;
}
