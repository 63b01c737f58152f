/*
 * Internal parts of the JSON writer and reader: the escaper behind the
 * string writers, the limits of the two process-wide scratch buffers, and
 * hooks that let tests and leak checks see and drop those buffers.
 *
 * Nothing here is exported from the shared object.
 */
#ifndef QD_JSON_INTERNAL_H
#define QD_JSON_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Smallest capacity either scratch buffer is given, in characters; the
 * buffer itself holds one byte more for the NUL. */
#define QD_JSON_SCRATCH_FLOOR 4096

/* Deepest nesting of objects that default_parser steps over inside a
 * member without a table entry; one level deeper fails the parse. */
#define QD_JSON_MAX_SKIP_DEPTH 32

/* Escaped, NUL-terminated form of value inside the escape buffer, valid
 * until the next call; null for a null value, when the buffer cannot be
 * allocated, or when the worst-case length does not fit a 32-bit count. */
char *qd_json_escape_cstring(const char *value);

/* Current capacities in characters; -1 while no buffer exists. */
int32_t qd_json_escape_buffer_capacity(void);
int32_t qd_json_unescape_buffer_capacity(void);

/* Release a scratch buffer and return to the state at load (capacity -1).
 * The library never calls these; they let a test start from a known state
 * and let a leak check account for every allocation. */
void qd_json_escape_buffer_release(void);
void qd_json_unescape_buffer_release(void);

#ifdef __cplusplus
}
#endif

#endif /* QD_JSON_INTERNAL_H */
