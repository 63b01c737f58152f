/*
 * Codecs: little-endian byte stream fields, the JSON writer and reader,
 * Base64 variants, hex and the client version number.
 */
#ifndef QD_CODEC_H
#define QD_CODEC_H

#include "qd_export.h"

QD_EXTERN_C_BEGIN

/* ---- Byte stream: one little-endian field at a caller's pointer ----
 * Writers do not check room: the caller sizes the buffer. Each returns the
 * bytes the field occupies. Readers of fixed-width fields do not check the
 * source length either; each stores the value and returns its width. */
QD_API int ByteStream_WriteByte(uint8_t value, unsigned char *pbDst);    /* 1 */
QD_API int ByteStream_WriteShort(int16_t value, unsigned char *pbDst);   /* 2 */
QD_API int ByteStream_WriteUShort(uint16_t value, unsigned char *pbDst); /* 2 */
QD_API int ByteStream_WriteInt(int32_t value, unsigned char *pbDst);     /* 4 */
QD_API int ByteStream_WriteUInt(uint32_t value, unsigned char *pbDst);   /* 4 */
QD_API int ByteStream_WriteInt64(int64_t value, unsigned char *pbDst);   /* 8 */
QD_API int ByteStream_WriteUInt64(uint64_t value, unsigned char *pbDst); /* 8 */
/* A 32-bit length and the text's bytes without NUL (null: empty); 4 + n. */
QD_API int ByteStream_WriteString(const char *pszText, unsigned char *pbDst);
/* A 32-bit length ulCount and the ulCount bytes; 4 + ulCount. */
QD_API int ByteStream_WriteByteArray(const unsigned char *pbBytes, unsigned int ulCount,
                                     unsigned char *pbDst);
QD_API int ByteStream_ReadByte(uint8_t *pValue, const unsigned char *pbSrc);    /* 1 */
QD_API int ByteStream_ReadShort(int16_t *pValue, const unsigned char *pbSrc);   /* 2 */
QD_API int ByteStream_ReadUShort(uint16_t *pValue, const unsigned char *pbSrc); /* 2 */
QD_API int ByteStream_ReadInt(int32_t *pValue, const unsigned char *pbSrc);     /* 4 */
QD_API int ByteStream_ReadUInt(uint32_t *pValue, const unsigned char *pbSrc);   /* 4 */
QD_API int ByteStream_ReadInt64(int64_t *pValue, const unsigned char *pbSrc);   /* 8 */
QD_API int ByteStream_ReadUInt64(uint64_t *pValue, const unsigned char *pbSrc); /* 8 */
/* The signed 32-bit length field at pbSrc (4 bytes read, not checked). */
QD_API int ByteStream_GetArraySize(const unsigned char *pbSrc);
/* Reads a length-prefixed text into pszOut (lCapacity bytes) and
 * terminates it; a NUL inside the data ends the text. n + 4, 4 for an
 * empty string, or -1 (negative length), -2 (above 65536), -3 (past the
 * lAvailable bytes, the length field included), -4 (the text and its NUL
 * do not fit the output). Nothing is written on failure. */
QD_API int ByteStream_ReadString(char *pszOut, int lCapacity, const unsigned char *pbSrc,
                                 int lAvailable);
/* Copies ulCount raw bytes (no length field); ulCount, or -2 (above
 * 65536) or -3 (past the lAvailable bytes). */
QD_API int ByteStream_ReadByteArray(unsigned char *pbOut, unsigned int ulCount,
                                    const unsigned char *pbSrc, int lAvailable);
/* Bytes ByteStream_WriteString takes for the text: 4 + its length. */
QD_API int ByteStream_SizeOfString(const char *pszText);

/* ---- JSON writer: each call writes at dst with size characters of room
 * and returns the characters stored (never more than size - 1 for the
 * formatted writers, which cut the text and terminate it), or -1 when
 * there is no room, dst or a key is null, or a string value is null or
 * cannot be escaped (nothing is written then). The one-character writers
 * store their character without a NUL. String values are escaped in a
 * buffer of the calling thread's own, kept until the thread ends, so the
 * writers may run on several threads at once. ---- */
QD_API int qd_json_write_start(char *dst, int size);                         /* { */
QD_API int qd_json_write_end(char *dst, int size);                           /* } */
QD_API int qd_json_write_object_start(const char *key, char *dst, int size); /* "key":{ */
QD_API int qd_json_write_object_end(char *dst, int size);                    /* } */
QD_API int qd_json_write_array_start(const char *key, char *dst, int size);  /* "key":[ */
QD_API int qd_json_write_array_end(char *dst, int size);                     /* ] */
QD_API int qd_json_write_array_item_object_start(char *dst, int size);       /* { */
QD_API int qd_json_write_array_item_object_end(char *dst, int size);         /* } */
QD_API int qd_json_write_item_separator(char *dst, int size);                /* , */
/* "key":value in decimal. */
QD_API int qd_json_write_int64(const char *key, long long value, char *dst, int size);
QD_API int qd_json_write_uint64(const char *key, unsigned long long value, char *dst, int size);
/* "key":"value" with the value escaped: quotation mark, backslash, solidus
 * and backspace, form feed, line feed, carriage return and tab as \" \\ \/
 * \b \f \n \r \t; every other byte below 0x20 as \u00XX (lower-case hex),
 * so the text is always JSON; all other bytes, 0x80 and above included, as
 * they are. Keys are written as given. */
QD_API int qd_json_write_string(const char *key, const char *value, char *dst, int size);
/* An array element: the value alone (strings quoted and escaped). */
QD_API int qd_json_write_array_item_int64(long long value, char *dst, int size);
QD_API int qd_json_write_array_item_uint64(unsigned long long value, char *dst, int size);
QD_API int qd_json_write_array_item_string(const char *value, char *dst, int size);
/* The bare decimal text of a value, as it appears in a body. */
QD_API int qd_json_convert_int64_to_jsonstring(long long value, char *dst, int size);
QD_API int qd_json_convert_uint64_to_jsonstring(unsigned long long value, char *dst, int size);
/* The escaped text of a string, without quotation marks. */
QD_API int qd_json_convert_cstring_to_jsonstring(const char *value, char *dst, int size);

/* ---- JSON reader: table-driven walk of one object, no tree. Every read
 * is bounded by the length given; the text needs no NUL. Strings are
 * unescaped in a buffer of the calling thread's own, so the reader may
 * run on several threads at once. ---- */
/* A value parser gets the value's start, the characters left to the end
 * of the whole text, and the caller's context; it returns the characters
 * the value occupies, or a negative number. */
typedef int (*qd_json_value_parser_fn)(const char *text, int length, void *context);

typedef struct qd_json_value_parser {
    const char *key;
    qd_json_value_parser_fn parser;
} qd_json_value_parser;

/* Walks the object at text: each member whose key is in the table (count
 * entries) goes to its parser with context, every other one is stepped
 * over. Characters consumed up to and including the closing brace, or -1
 * (malformed text, or a parser's failure). JSON white space (space, tab,
 * line feed, carriage return) is accepted between any two tokens and
 * before the object; a parser is handed its value at the value's first
 * character. Member names are taken raw, up to the next quotation mark.
 * The key lookup only moves forward through the table, so the table must
 * be ordered for it: keys in byte order (strcmp order) are always found;
 * in another order a key can be missed (it is then stepped over like an
 * unknown one). */
QD_API int qd_json_parse(const qd_json_value_parser *table, int count, const char *text, int length,
                         void *context);
/* Reads a JSON integer into *value; characters consumed, or -1. */
QD_API int qd_json_read_int64(const char *text, int length, long long *value);
/* At the opening quotation mark: unescapes the string into out. Stores the
 * text's length in *capacity, or minus it when it does not fit (nothing
 * copied; a null out only measures); returns characters consumed, or -1. */
QD_API int qd_json_read_string(const char *text, int length, char *out, int *capacity);
/* Steps over any one value (the parser of keys no table names);
 * characters consumed, or -1. context is not used. */
QD_API int default_parser(const char *text, int length, void *context);

/* ---- Text encodings ---- */
/* The body alphabet of EnBase64 / DeBase64: the standard Base64
 * characters in this system's own order. The VIP server uses the same. */
#define QDVIP_BODY_ALPHABET "QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxcvbnm0123456789+/"

/* Standard-order Base64 with '*' for 62 and '-' for 63 (file names in
 * request bodies); pbOut must hold 4 * ceil(n / 3) characters and a NUL. */
QD_API void qd_base64_encode(unsigned char *pbOut, const unsigned char *pbIn, int lLength);
/* Base64 in the body alphabet with '=' padding. Characters written, or -1
 * (no input, or the output and its NUL do not fit the capacity; nothing
 * is written then). */
QD_API int EnBase64(const unsigned char *pbIn, int lLength, unsigned char *pbOut, int lCapacity);
/* Decodes body-alphabet Base64. Bytes decoded, or -1 (length not a
 * positive multiple of 4, capacity below 3 bytes per group, or no room for
 * the decoded bytes and their NUL; nothing is written then). */
QD_API int DeBase64(const unsigned char *pbIn, int lLength, unsigned char *pbOut, int lCapacity);
/* Upper-case hex; the output holds 2 * n characters and a NUL. */
QD_API void qd_bin_to_hex(char *pszOut, const unsigned char *pbIn, int lLength);
/* Packs "a.b.c.d" as (a << 24) + (b << 16) + d in wrapping 32-bit
 * arithmetic (c never counts); the signed 32-bit result, the same where
 * long is 64-bit. */
QD_API long qd_corvane_version_to_long(const char *pszVersion);

QD_EXTERN_C_END

#endif /* QD_CODEC_H */
