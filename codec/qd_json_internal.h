/*
 * Internal parts of the JSON writer and reader: the escape set both use,
 * the escaper behind the string writers, the growth and limits of the two
 * process-wide scratch buffers, and hooks that let tests and leak checks see
 * and drop those buffers.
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

/* One pair of the escape set: a character the writer escapes and the
 * letter after its backslash (the reader maps the letter back). */
typedef struct JsonEscapePair {
    char cCharacter;
    char cLetter;
} JsonEscapePair;

/* Characters value takes once escaped by the writer: two for each byte of
 * the escape set, one for any other. */
int64_t qd_json_escaped_length(const char *value);

/* Makes a scratch buffer hold at least need characters and a NUL. It only
 * grows: a larger need frees the old buffer and allocates need characters
 * (at least QD_JSON_SCRATCH_FLOOR) plus one; the contents are not kept.
 * 0, or -1 when the allocation fails (buffer null, capacity -1). */
int qd_json_scratch_reserve(char **buffer, int32_t *capacity, int32_t need);

/* Escaped, NUL-terminated form of value inside the escape buffer, valid
 * until the next call; null for a null value, when the buffer cannot be
 * allocated, or when the worst-case length does not fit a 32-bit count. */
char *qd_json_escape_cstring(const char *value);

/* Makes the unescape buffer hold at least need characters (as a string
 * read would): 0, or -1 when it cannot be allocated. */
int qd_json_unescape_buffer_reserve(int32_t need);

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

/* The escape set, in one place: quotation mark, backslash, solidus and the
 * five control characters with a letter. */
constexpr JsonEscapePair QD_JSON_ESCAPES[] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {8, 'b'},
                                              {12, 'f'},  {10, 'n'},    {13, 'r'},  {9, 't'}};

/* The escape set as a byte map: the writer's (each character to its
 * letter) or the reader's (each letter to its character); 0 elsewhere. */
struct JsonEscapeMap {
    char at[256];
    constexpr explicit JsonEscapeMap(bool bLetterToCharacter) : at() {
        for (const JsonEscapePair &pair : QD_JSON_ESCAPES) {
            char from = bLetterToCharacter ? pair.cLetter : pair.cCharacter;
            at[static_cast<unsigned char>(from)] =
                bLetterToCharacter ? pair.cCharacter : pair.cLetter;
        }
    }
};
#endif

#endif /* QD_JSON_INTERNAL_H */
