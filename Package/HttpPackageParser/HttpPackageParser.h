// Internal face of the HTTP reply parser: building a parser around another
// create operation (the Shub parser is the HTTP parser with its own create
// operation), and why a parser failed.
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

// For create operations: the failure about to be returned is for want of
// memory (kept by parsers made with HttpPackageParser_CreateWith).
void HttpPackageParser_NoteNoMemory(HttpPackageParser *pParser);

// Whether the parser's failure (its push keeps returning it until reset)
// came from an allocation refused while it took bytes in: its buffer, the
// cipher's work area, the reply package or what its decode keeps. False
// for a parser that has not failed, and for a parser record the caller
// allocated.
bool HttpPackageParser_FailedForMemory(const HttpPackageParser *pParser);

#endif  // QD_PACKAGE_HTTP_PACKAGE_PARSER_H
