// Internal face of the Shub package base: the 20-byte header's byte form,
// shared by the frame operations and the command packages.
#ifndef QD_PACKAGE_BASE_SHUB_PACKAGE_H
#define QD_PACKAGE_BASE_SHUB_PACKAGE_H

#include "qdvip_package.h"

namespace qd {

constexpr int32_t kShubHeaderSize = 20;
constexpr uint32_t kShubProtocolVersion = 2012;

// Whether a package is a Shub package (its record holds a ShubPackageHeader):
// every Shub package carries the frame decode operation its base installs.
bool IsShubPackage(const BasePackage *package);

// Writes / reads the header as the frame carries it (little-endian).
void ShubHeader_Write(const ShubPackageHeader *header, unsigned char *out);
void ShubHeader_Read(ShubPackageHeader *header, const unsigned char *in);

}  // namespace qd

#endif  // QD_PACKAGE_BASE_SHUB_PACKAGE_H
