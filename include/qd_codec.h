/*
 * Codecs: little-endian byte stream fields, the JSON writer and reader,
 * Base64 variants, hex and the client version number.
 */
#ifndef QD_CODEC_H
#define QD_CODEC_H

#include "qd_export.h"

QD_EXTERN_C_BEGIN

/* ---- Byte stream: one little-endian field at a caller's pointer ---- */
/* Writers do not check room; each returns the bytes the field occupies. */
QD_API int ByteStream_WriteByte(uint8_t value, unsigned char *pbDst);
QD_API int ByteStream_WriteShort(int16_t value, unsigned char *pbDst);
QD_API int ByteStream_WriteUShort(uint16_t value, unsigned char *pbDst);
QD_API int ByteStream_WriteInt(int32_t value, unsigned char *pbDst);
QD_API int ByteStream_WriteUInt(uint32_t value, unsigned char *pbDst);
QD_API int ByteStream_WriteInt64(int64_t value, unsigned char *pbDst);
QD_API int ByteStream_WriteUInt64(uint64_t value, unsigned char *pbDst);
QD_API int ByteStream_WriteString(const char *pszText, unsigned char *pbDst);
QD_API int ByteStream_WriteByteArray(const unsigned char *pbBytes, unsigned int ulCount,
                                     unsigned char *pbDst);
/* Readers of fixed-width fields do not check the source length. */
QD_API int ByteStream_ReadByte(uint8_t *pValue, const unsigned char *pbSrc);
QD_API int ByteStream_ReadShort(int16_t *pValue, const unsigned char *pbSrc);
QD_API int ByteStream_ReadUShort(uint16_t *pValue, const unsigned char *pbSrc);
QD_API int ByteStream_ReadInt(int32_t *pValue, const unsigned char *pbSrc);
QD_API int ByteStream_ReadUInt(uint32_t *pValue, const unsigned char *pbSrc);
QD_API int ByteStream_ReadInt64(int64_t *pValue, const unsigned char *pbSrc);
QD_API int ByteStream_ReadUInt64(uint64_t *pValue, const unsigned char *pbSrc);
QD_API int ByteStream_GetArraySize(const unsigned char *pbSrc);
/* n + 4, 4 for an empty string, or -1 (negative length), -2 (above
 * 65536), -3 (past the available bytes, the length field included), -4
 * (the text and its NUL do not fit the output). Nothing is written on
 * failure. */
QD_API int ByteStream_ReadString(char *pszOut, int lCapacity, const unsigned char *pbSrc,
                                 int lAvailable);
/* n, or -2 (above 65536) or -3 (past the available bytes). */
QD_API int ByteStream_ReadByteArray(unsigned char *pbOut, unsigned int ulCount,
                                    const unsigned char *pbSrc, int lAvailable);
QD_API int ByteStream_SizeOfString(const char *pszText);

/* ---- JSON writer: each call writes at dst with size characters of room
 * and returns the characters stored (never more than size - 1 for the
 * formatted writers, which cut the text and terminate it), or -1 when
 * there is no room, dst or a key is null, or a string value is null or
 * cannot be escaped (nothing is written then). Not for concurrent use:
 * string values are escaped in one process-wide buffer. ---- */
QD_API int qd_json_write_start(char *dst, int size);
QD_API int qd_json_write_end(char *dst, int size);
QD_API int qd_json_write_object_start(const char *key, char *dst, int size);
QD_API int qd_json_write_object_end(char *dst, int size);
QD_API int qd_json_write_array_start(const char *key, char *dst, int size);
QD_API int qd_json_write_array_end(char *dst, int size);
QD_API int qd_json_write_array_item_object_start(char *dst, int size);
QD_API int qd_json_write_array_item_object_end(char *dst, int size);
QD_API int qd_json_write_item_separator(char *dst, int size);
QD_API int qd_json_write_int64(const char *key, long long value, char *dst, int size);
QD_API int qd_json_write_uint64(const char *key, unsigned long long value, char *dst, int size);
QD_API int qd_json_write_string(const char *key, const char *value, char *dst, int size);
QD_API int qd_json_write_array_item_int64(long long value, char *dst, int size);
QD_API int qd_json_write_array_item_uint64(unsigned long long value, char *dst, int size);
QD_API int qd_json_write_array_item_string(const char *value, char *dst, int size);
QD_API int qd_json_convert_int64_to_jsonstring(long long value, char *dst, int size);
QD_API int qd_json_convert_uint64_to_jsonstring(unsigned long long value, char *dst, int size);
QD_API int qd_json_convert_cstring_to_jsonstring(const char *value, char *dst, int size);

/* ---- JSON reader: table-driven walk of one object, no tree. Every read
 * is bounded by the length given; the text needs no NUL. Not for
 * concurrent use: strings are unescaped in one process-wide buffer. ---- */
/* A value parser gets the value's start, the characters left to the end
 * of the whole text, and the caller's context; it returns the characters
 * the value occupies, or a negative number. */
typedef int (*qd_json_value_parser_fn)(const char *text, int length, void *context);

typedef struct qd_json_value_parser {
    const char *key;
    qd_json_value_parser_fn parser;
} qd_json_value_parser;

/* Characters consumed up to and including the closing brace, or -1. */
QD_API int qd_json_parse(const qd_json_value_parser *table, int count, const char *text,
                         int length, void *context);
QD_API int qd_json_read_int64(const char *text, int length, long long *value);
/* At the opening quotation mark. Stores the text's length in *capacity,
 * or minus it when it does not fit (nothing copied); returns characters
 * consumed, or -1. */
QD_API int qd_json_read_string(const char *text, int length, char *out, int *capacity);
QD_API int default_parser(const char *text, int length, void *context);

/* ---- Text encodings ---- */
/* The body alphabet of EnBase64 / DeBase64: the standard Base64
 * characters in this system's own order. The VIP server uses the same. */
#define QDVIP_BODY_ALPHABET "QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxcvbnm0123456789+/"

/* Standard-order Base64 with '*' for 62 and '-' for 63; the output holds
 * 4 * ceil(n / 3) characters and a NUL. */
QD_API void qd_base64_encode(unsigned char *pbOut, const unsigned char *pbIn, int lLength);
/* Characters written, or -1 (no input, or the output and its NUL do not
 * fit the capacity; nothing is written then). */
QD_API int EnBase64(const unsigned char *pbIn, int lLength, unsigned char *pbOut, int lCapacity);
/* Bytes decoded, or -1 (length not a positive multiple of 4, capacity
 * below 3 bytes per group, or no room for the decoded bytes and their NUL;
 * nothing is written then). */
QD_API int DeBase64(const unsigned char *pbIn, int lLength, unsigned char *pbOut, int lCapacity);
/* Upper-case hex; the output holds 2 * n characters and a NUL. */
QD_API void qd_bin_to_hex(char *pszOut, const unsigned char *pbIn, int lLength);
/* Packs "a.b.c.d" as (a << 24) + (b << 16) + d in wrapping 32-bit
 * arithmetic; the signed 32-bit result, the same where long is 64-bit. */
QD_API long qd_corvane_version_to_long(const char *pszVersion);

QD_EXTERN_C_END

#endif /* QD_CODEC_H */
