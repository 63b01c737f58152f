// Internal face of the HTTP reply parser: building a parser around another
// create operation (the Shub parser is the HTTP parser with its own create
// operation), and the limits the parser keeps.
#ifndef QD_PACKAGE_HTTP_PACKAGE_PARSER_H
#define QD_PACKAGE_HTTP_PACKAGE_PARSER_H

#include "qdvip_package.h"

// Makes the reply package from one complete body: bytes consumed, or a
// negative code that push hands to its caller unchanged.
typedef int32_t (*HttpPackageParserCreateOperation)(HttpPackageParser *pParser,
                                                    const unsigned char *pbBody, int32_t lLength);

// A new parser (null when it cannot be allocated) that makes its packages
// with the given create operation and frees itself with pfnDestroy.
HttpPackageParser *HttpPackageParser_CreateWith(const HttpPackageFactory *pFactory,
                                                HttpPackageParserCreateOperation pfnCreate);

#endif  // QD_PACKAGE_HTTP_PACKAGE_PARSER_H
