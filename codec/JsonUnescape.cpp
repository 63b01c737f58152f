// The unescaping behind qd_json_read_string, for the strings that hold a
// backslash or a NUL byte (the others are copied as they stand): escape
// pairs, and \uXXXX escapes decoded to UTF-8. Kept apart from the reader's
// walk so that this rarer path is built for size.
#include "codec/qd_json_internal.h"

int32_t qd_json_escaped_unit(const char *p, const char *end) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
    int32_t unit = 0;
    for (const char *digits = p + 2; digits < p + 6; ++digits) {
        const unsigned c = static_cast<unsigned char>(*digits);
        unsigned digit = c - '0';
        if (digit > 9) {
            digit = (c | 0x20u) - 'a';
            if (digit > 5) return -1;
            digit += 10;
        }
        unit = unit * 16 + static_cast<int32_t>(digit);
    }
    return unit;
}

// Lead byte 110xxxxx, 1110xxxx or 11110xxx, then 10xxxxxx each.
char *qd_json_put_utf8(char *dst, uint32_t point) {
    if (point < 0x80) {
        *dst++ = static_cast<char>(point);
        return dst;
    }
    int follow = point < 0x800 ? 1 : point < 0x10000 ? 2 : 3;
    *dst++ = static_cast<char>((0xFF00u >> (follow + 1)) | (point >> (6 * follow)));
    while (follow-- > 0) *dst++ = static_cast<char>(0x80u | ((point >> (6 * follow)) & 0x3Fu));
    return dst;
}

int qd_json_unescape(const char *source, int raw, char *dst) {
    char *const start = dst;
    const char *const end = source + raw;
    while (source < end && *source != '\0') {
        const int32_t unit = qd_json_escaped_unit(source, end);
        if (unit < 0) {
            char c = *source++;
            if (c == '\\') {
                if (source >= end) break;
                c = qd_json_unescape_letter(static_cast<unsigned char>(*source++));
                if (c == 0) continue;  // a pair the escape set does not name
            }
            *dst++ = c;
            continue;
        }
        if (unit == 0) break;
        source += 6;
        uint32_t point = static_cast<uint32_t>(unit);
        if ((point & 0xF800u) == 0xD800u) {
            const int32_t low = point < 0xDC00u ? qd_json_escaped_unit(source, end) : -1;
            if ((low & 0xFC00) == 0xDC00) {
                point = 0x10000u + ((point & 0x3FFu) << 10) + (static_cast<uint32_t>(low) & 0x3FFu);
                source += 6;
            } else {
                point = 0xFFFDu;
            }
        }
        dst = qd_json_put_utf8(dst, point);
    }
    *dst = '\0';
    return static_cast<int>(dst - start);
}
