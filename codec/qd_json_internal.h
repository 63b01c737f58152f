/*
 * Internal parts of the JSON writer and reader: the escape set both use,
 * the escaper behind the string writers, the growth and limits of the two
 * scratch buffers each thread has, and hooks that let tests and leak
 * checks see and drop those buffers.
 *
 * Nothing here is exported from the shared object.
 */
#ifndef QD_JSON_INTERNAL_H
#define QD_JSON_INTERNAL_H

#include <stddef.h>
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
 * the escape set, six for any other control byte (below 0x20, written
 * \u00XX), one for any other byte. */
int64_t qd_json_escaped_length(const char *value);

/* Writes value escaped as the writer escapes it at pDst (no NUL), storing
 * at most llRoom characters, and returns the escaped length; -1 when that
 * is more than llRoom (a cut text is then stored). A null pDst only counts
 * (llRoom is not looked at). The value's length in bytes goes to
 * *pRawLength unless it is null. */
int64_t qd_json_escape_into(const char *value, char *pDst, int64_t llRoom, size_t *pRawLength);

/* The two scratch buffers of each thread. */
#define QD_JSON_ESCAPE_SCRATCH 0   /* the writer's, behind qd_json_escape_cstring */
#define QD_JSON_UNESCAPE_SCRATCH 1 /* the reader's, behind qd_json_read_string */

/* The calling thread's scratch buffer, made to hold at least need
 * characters and a NUL. It only grows: a larger need frees the old buffer
 * and allocates need characters (at least QD_JSON_SCRATCH_FLOOR) plus one;
 * the contents are not kept. Null when the allocation fails (no buffer
 * remains, capacity -1). A thread's buffers are freed when it exits. */
char *qd_json_scratch_reserve(int lWhich, int32_t need);

/* Escaped, NUL-terminated form of value inside the thread's escape buffer,
 * valid until its next call on that thread; null for a null value, when
 * the buffer cannot be allocated, or when the length it needs (twice the
 * value's, or the escaped length when that is more) does not fit a 32-bit
 * count. */
char *qd_json_escape_cstring(const char *value);

/* Unescapes the raw characters of a string (between its quotation marks)
 * into dst and returns the length written with a NUL behind it, never more
 * than raw. A NUL byte, or a \u0000 escape, ends the text. An escape pair
 * becomes its character; \uXXXX its code point in UTF-8, a high and low
 * surrogate pair one four-byte sequence, a surrogate without its partner
 * U+FFFD. A pair the escape set does not name, and a \u without four
 * hexadecimal digits, is dropped (the characters after it are copied as
 * they are). */
int qd_json_unescape(const char *source, int raw, char *dst);
/* The code unit of a \uXXXX escape at p (before end), or -1 when p does not
 * start one: a backslash, a 'u' and four hexadecimal digits in either case.
 * The trace's token masking reads escapes with it too. */
int32_t qd_json_escaped_unit(const char *p, const char *end);
/* Writes the code point (up to 0x10FFFF) as UTF-8, one to four bytes, and
 * returns the end. */
char *qd_json_put_utf8(char *dst, uint32_t point);

/* The calling thread's capacity in characters; -1 while no buffer exists. */
int32_t qd_json_scratch_capacity(int lWhich);

/* Releases the calling thread's buffer and returns it to the state at
 * load (capacity -1). The library never calls this; it lets a test start
 * from a known state and lets a leak check account for every allocation. */
void qd_json_scratch_release(int lWhich);

/* The hooks above for one buffer each, as tests and leak checks use them:
 * reserve gives 0, or -1 when the buffer cannot be allocated. */
static inline int qd_json_unescape_buffer_reserve(int32_t need) {
    return qd_json_scratch_reserve(QD_JSON_UNESCAPE_SCRATCH, need) != 0 ? 0 : -1;
}
static inline int32_t qd_json_escape_buffer_capacity(void) {
    return qd_json_scratch_capacity(QD_JSON_ESCAPE_SCRATCH);
}
static inline int32_t qd_json_unescape_buffer_capacity(void) {
    return qd_json_scratch_capacity(QD_JSON_UNESCAPE_SCRATCH);
}
static inline void qd_json_escape_buffer_release(void) {
    qd_json_scratch_release(QD_JSON_ESCAPE_SCRATCH);
}
static inline void qd_json_unescape_buffer_release(void) {
    qd_json_scratch_release(QD_JSON_UNESCAPE_SCRATCH);
}

#ifdef __cplusplus
}

/* The escape set, in one place: quotation mark, backslash, solidus and the
 * five control characters with a letter. The reader's map (each letter to
 * its character, below) and the writer's (each byte to its letter) are
 * filled from it at load. */
constexpr JsonEscapePair QD_JSON_ESCAPES[] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {8, 'b'},
                                              {12, 'f'},  {10, 'n'},    {13, 'r'},  {9, 't'}};

/* The largest character of the escape set (bLetterToCharacter false) or of
 * its letters (true). */
constexpr unsigned char qd_json_escape_top(bool bLetterToCharacter) {
    unsigned char top = 0;
    for (const JsonEscapePair &pair : QD_JSON_ESCAPES) {
        const unsigned char from =
            static_cast<unsigned char>(bLetterToCharacter ? pair.cLetter : pair.cCharacter);
        if (from > top) top = from;
    }
    return top;
}

/* The reader's map of the escape set: each letter, up to the largest, to
 * its character; 0 for a letter the set does not name. Filled at load
 * together with the writer's map (codec/JsonWriter.cpp). */
constexpr unsigned kJsonUnescapeSize = qd_json_escape_top(true) + 1u;
extern __attribute__((visibility("hidden"))) char g_acJsonUnescape[kJsonUnescapeSize];

/* The character an escape pair's letter stands for (n: a newline), 0 for a
 * letter the escape set does not name. */
inline char qd_json_unescape_letter(unsigned char letter) {
    return letter < kJsonUnescapeSize ? g_acJsonUnescape[letter] : 0;
}

#endif

#endif /* QD_JSON_INTERNAL_H */
