/*
 * Internal side of HTTP request encoding: the default encode length and
 * encode operations that BaseHttpPackage_Init installs in every HTTP and
 * Shub package, and the limits they work with.
 *
 * Sizing is two-pass. The encode length operation asks the package's body
 * operation for an upper bound of the body (null buffer), then its header
 * operation for an upper bound of the header for that body, and answers
 * header bound + body bound + QDVIP_HTTP_ENCODE_SLACK. The encode operation
 * writes the body into a work area of its own, then the header into the
 * caller's buffer, then copies the body behind the header if both fit.
 *
 * Contracts the package's operations must keep (see qdvip_package.h):
 *  - pfnEncodeBody(p, null, 0) returns an upper bound B of the body, or a
 *    negative value; pfnEncodeBody(p, buf, size) writes at most size bytes
 *    and returns the count written, or a negative value. Bodies that pad
 *    after sizing (the Shub frame adds up to 16 bytes of cipher padding)
 *    must stay below B + QDVIP_HTTP_ENCODE_SLACK.
 *  - pfnEncodeHeader(p, len, null, 0) returns an upper bound of the header
 *    for a body of len bytes; with a buffer it behaves like
 *    EncodeHttpRequestHeader: header length (< size, NUL written after it)
 *    or -1 when header and NUL do not fit.
 */
#ifndef QD_PACKAGE_HTTP_REQUEST_H
#define QD_PACKAGE_HTTP_REQUEST_H

#include "qdvip_package.h"

/* Bytes added to header bound + body bound for the buffer a caller
 * allocates, and the head room above the body bound in the encode work
 * area (covers the Shub frame's cipher padding). */
#define QDVIP_HTTP_ENCODE_SLACK 32

/* Largest header bound + body bound that the 16-bit encode length cache
 * (usEncodeLength) holds. A package above it is refused: its encode length
 * and encode operations return -1 instead of a wrapped, too small length. */
#define QDVIP_HTTP_MAX_ENCODE_LENGTH 65535

/* Most bytes of the host text a package keeps. A DNS name has at most 253
 * characters; a longer text cannot name a server and is cut. */
#define QDVIP_HTTP_MAX_HOST_LENGTH 255

/* EncodeHttpRequestHeader for "POST" to a path of lPathLength characters
 * with no user agent and no cookie: the same bound and the same bytes. */
int32_t HttpRequest_EncodePostHeader(const char *pszPath, int32_t lPathLength, const char *pszHost,
                                     int32_t lContentLength, char *pBuffer, int32_t lSize);

/* Default pfnGetEncodeLength: the buffer size to allocate for the encoded
 * package, from the cache when lUseCached is non-zero and the cache is
 * valid. -1 when an operation fails or the package is too large for the
 * cache (QDVIP_HTTP_MAX_ENCODE_LENGTH). A failed computation leaves the
 * cache invalid. */
int32_t HttpPackage_DefaultGetEncodeLength(BasePackage *pPackage, int32_t lUseCached);

/* Default pfnEncode: writes header then body into pBuffer, never more than
 * lSize bytes. Returns the encoded length when it fits; a larger value (the
 * full length; the buffer then holds only the header) when lSize was too
 * small for the body, in which case encoding again into that many bytes
 * succeeds; -1 for a null buffer, a negative size, a header that does not
 * fit, a failing or overlong body, a package too large for the encode
 * length cache, or no memory for the work area. The body is never cut. */
int32_t HttpPackage_DefaultEncode(BasePackage *pPackage, char *pBuffer, int32_t lSize);

#endif /* QD_PACKAGE_HTTP_REQUEST_H */
