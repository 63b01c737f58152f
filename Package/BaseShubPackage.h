// Internal face of the Shub package base: the 20-byte header's byte form,
// shared by the frame operations, the Shub reply parser and the command
// packages.
#ifndef QD_PACKAGE_BASE_SHUB_PACKAGE_H
#define QD_PACKAGE_BASE_SHUB_PACKAGE_H

#include <stdint.h>

#include "qdvip_package.h"

// The header as the frame carries it, each offset derived from the widths
// of the fields before it (all little-endian).
enum {
    SHUB_HEADER_PROTOCOL_VERSION_OFFSET = 0,
    SHUB_HEADER_SEQUENCE_OFFSET = SHUB_HEADER_PROTOCOL_VERSION_OFFSET + 4,
    SHUB_HEADER_LENGTH_OFFSET = SHUB_HEADER_SEQUENCE_OFFSET + 4,
    SHUB_HEADER_CLIENT_VERSION_OFFSET = SHUB_HEADER_LENGTH_OFFSET + 4,
    SHUB_HEADER_RESERVED_OFFSET = SHUB_HEADER_CLIENT_VERSION_OFFSET + 4,
    SHUB_HEADER_COMMAND_TYPE_OFFSET = SHUB_HEADER_RESERVED_OFFSET + 2,
    SHUB_HEADER_SIZE = SHUB_HEADER_COMMAND_TYPE_OFFSET + 2,
    // The length field counts the frame's bytes after the first 12 (what
    // the cipher covers): in a plain frame, this much of the header and the
    // body.
    SHUB_HEADER_LENGTH_COUNTED = SHUB_HEADER_SIZE - SHUB_HEADER_CLIENT_VERSION_OFFSET
};
static_assert(SHUB_HEADER_SIZE == 20 && SHUB_HEADER_LENGTH_COUNTED == 8,
              "the Shub header is 20 bytes, 8 of them after the clear part");
static_assert(sizeof(ShubPackageHeader) == SHUB_HEADER_SIZE,
              "ShubPackageHeader is copied field by field to the frame's 20 bytes");

// Protocol version of every package made here.
#define SHUB_PROTOCOL_VERSION 2012u

// Whether a package is a Shub package (its record holds a ShubPackageHeader):
// every Shub package carries the frame decode operation its base installs.
bool BaseShubPackage_IsShub(const BasePackage *pPackage);

// Writes / reads the header as the frame carries it.
void ShubHeader_Write(const ShubPackageHeader *pHeader, unsigned char *pbOut);
void ShubHeader_Read(ShubPackageHeader *pHeader, const unsigned char *pbIn);

#endif  // QD_PACKAGE_BASE_SHUB_PACKAGE_H
