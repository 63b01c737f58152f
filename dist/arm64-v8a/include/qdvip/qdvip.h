/* Everything the library exports: include this one header. */
#ifndef QDVIP_H
#define QDVIP_H

#include "qd_codec.h"
#include "qd_crypto.h"
#include "qdvip_types.h"
#include "qdvip_package.h"
#include "qdvip_protocol.h"
#include "qdvip_api.h"
#include "qdqvr.h"

#endif /* QDVIP_H */
