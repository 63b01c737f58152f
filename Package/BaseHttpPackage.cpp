// The HTTP level of the package model: a package framed as one HTTP
// message. Init gives it one reference, the default encode length and
// encode operations and an owned copy of the host text; the kind's creator
// installs destroy, header, body and decode afterwards.
#include "Package/HttpRequest.h"
#include "platform/qd_mem.h"

extern "C" {

int32_t BaseHttpPackage_Init(BaseHttpPackage *pPackage, const char *pszHost) {
    int32_t result = BasePackage_Init(&pPackage->stBase);
    pPackage->stBase.pfnGetEncodeLength = HttpPackage_DefaultGetEncodeLength;
    pPackage->stBase.pfnEncode = HttpPackage_DefaultEncode;
    pPackage->lEncodeLengthValid = 0;
    pPackage->usEncodeLength = 0;
    // A copy that cannot be made leaves the host null and is reported with
    // 0: the package is still whole, so its creator can destroy it, rather
    // than send a request whose Host line lost its value.
    pPackage->pszHost = qd_strndup(pszHost, QDVIP_HTTP_MAX_HOST_LENGTH);
    if (pszHost != nullptr && pPackage->pszHost == nullptr) return 0;
    return result;
}

void BaseHttpPackage_Uninit(BaseHttpPackage *pPackage) {
    qd_free(pPackage->pszHost);
    pPackage->pszHost = nullptr;
    BasePackage_Uninit(&pPackage->stBase);
}

}  // extern "C"
