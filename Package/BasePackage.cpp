// The root of every package: the reference count. Creators hold the first
// reference; the release that brings the count to zero runs the package's
// own destroy operation.
#include "qdvip_package.h"

extern "C" {

int32_t BasePackage_Init(BasePackage *pPackage) {
    pPackage->lRefCount = 1;
    return 1;
}

void BasePackage_Uninit(BasePackage *) {}

int32_t BasePackage_AddRef(BasePackage *pPackage) { return ++pPackage->lRefCount; }

int32_t BasePackage_Release(BasePackage *pPackage) {
    int32_t count = --pPackage->lRefCount;
    if (count == 0) pPackage->pfnDestroy(pPackage);
    return count;
}

}  // extern "C"
