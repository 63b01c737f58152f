// The JSON writer: stateless functions that each write one group of tokens
// at the caller's position, used by the request builders to assemble a
// body piece by piece. Formatted writers store at most size - 1 characters
// and a NUL, so a caller adding up results never passes its buffer's end.
//
// String values go through the escaper, which works in a scratch buffer of
// the calling thread that only grows (floor QD_JSON_SCRATCH_FLOOR), so that
// escaping does not allocate per call. It writes the escape set's bytes as
// their two-character escapes and every other control byte as \u00XX, so
// that a body is always JSON; other bytes, 0x80 and above included, go out
// as given. Keys are written as given.
#include "qd_codec.h"

#include <cstring>

#include "codec/qd_json_internal.h"
#include "codec/qd_number.h"
#include "platform/qd_mem.h"

char g_acJsonUnescape[kJsonUnescapeSize];

namespace {

// What each byte becomes: 0 for itself, else the letter after its
// backslash: the escape set's, or 'u' (then 00 and two hexadecimal digits)
// for every other control byte; and, when back is given, the reader's map
// (each letter to its character). One fill, checked here at compile time
// and run once at load (before any thread of the host can call in) into
// .bss rather than the file.
constexpr void FillEscapes(char *at, char *back) {
    for (int c = 0; c < 0x20; ++c) at[c] = 'u';
    for (const JsonEscapePair &pair : QD_JSON_ESCAPES) {
        at[static_cast<unsigned char>(pair.cCharacter)] = pair.cLetter;
        if (back != nullptr) back[static_cast<unsigned char>(pair.cLetter)] = pair.cCharacter;
    }
}
struct WriterEscapes {
    char at[256];
    constexpr WriterEscapes() : at() { FillEscapes(at, nullptr); }
};
constexpr WriterEscapes kEscapeCheck;
static_assert(kEscapeCheck.at[0x01] == 'u' && kEscapeCheck.at[0x0a] == 'n' &&
                  kEscapeCheck.at[0x2f] == '/' && kEscapeCheck.at[0x7f] == 0 &&
                  kEscapeCheck.at[0x80] == 0,
              "escape set: the table's eight, \\u00XX for the other control bytes");

char g_acEscape[256];

__attribute__((constructor)) void MakeEscapeMaps() { FillEscapes(g_acEscape, g_acJsonUnescape); }

// The text of one formatted writer, cut to size - 1 characters and always
// terminated. The stored count is the writer's result, cut or not.
class BoundedText {
public:
    BoundedText(char *dst, int size) : dst_(dst), limit_(static_cast<size_t>(size) - 1) {}

    void Append(const char *text, size_t n) {
        size_t room = limit_ - stored_;
        if (n > room) n = room;
        std::memcpy(dst_ + stored_, text, n);
        stored_ += n;
    }
    void Append(const char *text) { Append(text, qd_strlen(text)); }
    void Append(char c) {
        if (stored_ < limit_) dst_[stored_++] = c;
    }

    int Finish() {
        dst_[stored_] = '\0';
        return static_cast<int>(stored_);
    }

private:
    char *dst_;
    size_t limit_;
    size_t stored_ = 0;
};

bool HasRoom(const char *dst, int size) { return dst != nullptr && size >= 1; }

// Out of line: one copy for all its callers.
__attribute__((noinline)) int WriteChar(char c, char *dst, int size) {
    if (!HasRoom(dst, size)) return -1;
    dst[0] = c;
    return 1;
}

// "key": followed by opener (may be empty).
int WriteKeyed(const char *key, const char *opener, char *dst, int size) {
    if (!HasRoom(dst, size) || key == nullptr) return -1;
    BoundedText out(dst, size);
    out.Append('"');
    out.Append(key);
    out.Append("\":", 2);
    out.Append(opener);
    return out.Finish();
}

// Optional "key": then the value text, optionally in quotation marks.
int WriteValue(const char *key, const char *value, size_t length, bool quoted, char *dst,
               int size) {
    BoundedText out(dst, size);
    if (key != nullptr) {
        out.Append('"');
        out.Append(key);
        out.Append("\":", 2);
    }
    if (quoted) out.Append('"');
    out.Append(value, length);
    if (quoted) out.Append('"');
    return out.Finish();
}

// The three formatted writers below serve several exported functions each;
// kept out of line, they exist once in the shared object rather than once
// per caller (the library is meant to stay small on its 32-bit target).

__attribute__((noinline)) int WriteSigned(const char *key, bool keyed, long long value, char *dst,
                                          int size) {
    if (!HasRoom(dst, size) || (keyed && key == nullptr)) return -1;
    char digits[QD_DECIMAL_ROOM];
    char *end = digits + sizeof digits;
    const char *first = qd_decimal_write_signed(value, end);
    return WriteValue(key, first, static_cast<size_t>(end - first), false, dst, size);
}

__attribute__((noinline)) int WriteUnsigned(const char *key, bool keyed, unsigned long long value,
                                            char *dst, int size) {
    if (!HasRoom(dst, size) || (keyed && key == nullptr)) return -1;
    char digits[QD_DECIMAL_ROOM];
    char *end = digits + sizeof digits;
    const char *first = qd_decimal_write(value, end);
    return WriteValue(key, first, static_cast<size_t>(end - first), false, dst, size);
}

// Escapes value into the escape buffer; its length in *length, or null.
char *Escape(const char *value, size_t *length);

// A null value, or an escape buffer that cannot be had, writes nothing and
// gives -1 rather than a text that silently differs from the value.
__attribute__((noinline)) int WriteEscaped(const char *key, bool keyed, const char *value,
                                           bool quoted, char *dst, int size) {
    if (!HasRoom(dst, size) || (keyed && key == nullptr)) return -1;
    size_t length = 0;
    const char *escaped = Escape(value, &length);
    if (escaped == nullptr) return -1;
    return WriteValue(key, escaped, length, quoted, dst, size);
}

char *Escape(const char *value, size_t *length) {
    if (value == nullptr) return nullptr;
    const size_t n = qd_strlen(value);
    // Room for twice the length, which a plain value always had, or for the
    // exact length when \u escapes need more, which can only be so when six
    // characters a byte would not fit the buffer as it is (only then are the
    // bytes counted). The capacity and its NUL must fit the signed 32-bit
    // count.
    if (n > static_cast<size_t>((INT32_MAX - 1) / 2)) return nullptr;
    int64_t need = static_cast<int64_t>(2 * n);
    if (3 * need > qd_json_escape_buffer_capacity()) {
        const int64_t escaped = qd_json_escaped_length(value);
        if (escaped > need) need = escaped;
        if (need > INT32_MAX - 1) return nullptr;
    }
    char *const buffer =
        qd_json_scratch_reserve(QD_JSON_ESCAPE_SCRATCH, static_cast<int32_t>(need));
    if (buffer == nullptr) return nullptr;

    // The reserve above left room for every escape of the value.
    const int64_t escaped =
        qd_json_escape_into(value, buffer, qd_json_escape_buffer_capacity(), nullptr);
    if (escaped < 0) return nullptr;
    buffer[escaped] = '\0';
    *length = static_cast<size_t>(escaped);
    return buffer;
}

}  // namespace

extern "C" {

char *qd_json_escape_cstring(const char *value) {
    size_t length = 0;
    return Escape(value, &length);
}

int64_t qd_json_escaped_length(const char *value) {
    return qd_json_escape_into(value, nullptr, 0, nullptr);
}

// Runs of bytes that stay as they are are found with one table look-up a
// byte and copied at once; the NUL ends a run too (it is a control byte),
// so the value is measured by the same scan.
int64_t qd_json_escape_into(const char *value, char *pDst, int64_t llRoom, size_t *pRawLength) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(value);
    int64_t length = 0;
    for (;;) {
        const unsigned char *run = p;
        // Four bytes a round: each is read only after the one before it
        // proved not to be the NUL.
        for (;;) {
            if (g_acEscape[p[0]] != 0) break;
            if (g_acEscape[p[1]] != 0) {
                p += 1;
                break;
            }
            if (g_acEscape[p[2]] != 0) {
                p += 2;
                break;
            }
            if (g_acEscape[p[3]] != 0) {
                p += 3;
                break;
            }
            p += 4;
        }
        const int64_t runLength = p - run;
        if (pDst != nullptr) {
            if (runLength > llRoom - length) return -1;
            std::memcpy(pDst + length, run, static_cast<size_t>(runLength));
        }
        length += runLength;
        if (*p == 0) break;
        const char letter = g_acEscape[*p];
        const int64_t width = letter == 'u' ? 6 : 2;
        if (pDst != nullptr) {
            if (width > llRoom - length) return -1;
            char *out = pDst + length;
            out[0] = '\\';
            out[1] = letter;
            if (letter == 'u') {
                out[2] = '0';
                out[3] = '0';
                out[4] = kHex[*p >> 4];
                out[5] = kHex[*p & 15];
            }
        }
        length += width;
        ++p;
    }
    if (pRawLength != nullptr)
        *pRawLength = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(value));
    return length;
}

int qd_json_write_start(char *dst, int size) { return WriteChar('{', dst, size); }
int qd_json_write_end(char *dst, int size) { return WriteChar('}', dst, size); }
int qd_json_write_object_end(char *dst, int size) { return WriteChar('}', dst, size); }
int qd_json_write_array_end(char *dst, int size) { return WriteChar(']', dst, size); }
int qd_json_write_array_item_object_start(char *dst, int size) { return WriteChar('{', dst, size); }
int qd_json_write_array_item_object_end(char *dst, int size) { return WriteChar('}', dst, size); }
int qd_json_write_item_separator(char *dst, int size) { return WriteChar(',', dst, size); }

int qd_json_write_object_start(const char *key, char *dst, int size) {
    return WriteKeyed(key, "{", dst, size);
}

int qd_json_write_array_start(const char *key, char *dst, int size) {
    return WriteKeyed(key, "[", dst, size);
}

int qd_json_write_int64(const char *key, long long value, char *dst, int size) {
    return WriteSigned(key, true, value, dst, size);
}

int qd_json_write_uint64(const char *key, unsigned long long value, char *dst, int size) {
    return WriteUnsigned(key, true, value, dst, size);
}

int qd_json_write_string(const char *key, const char *value, char *dst, int size) {
    return WriteEscaped(key, true, value, true, dst, size);
}

int qd_json_write_array_item_int64(long long value, char *dst, int size) {
    return WriteSigned(nullptr, false, value, dst, size);
}

int qd_json_write_array_item_uint64(unsigned long long value, char *dst, int size) {
    return WriteUnsigned(nullptr, false, value, dst, size);
}

int qd_json_write_array_item_string(const char *value, char *dst, int size) {
    return WriteEscaped(nullptr, false, value, true, dst, size);
}

int qd_json_convert_int64_to_jsonstring(long long value, char *dst, int size) {
    return WriteSigned(nullptr, false, value, dst, size);
}

int qd_json_convert_uint64_to_jsonstring(unsigned long long value, char *dst, int size) {
    return WriteUnsigned(nullptr, false, value, dst, size);
}

int qd_json_convert_cstring_to_jsonstring(const char *value, char *dst, int size) {
    return WriteEscaped(nullptr, false, value, false, dst, size);
}

}  // extern "C"
