// The JSON reader: a table-driven walk over one object of a reply body,
// without a document tree. For each member the parser looks the name up in
// the caller's table and hands the value's text to that entry's value
// parser, or to default_parser, which steps over it. The accepted syntax is
// a strict subset of JSON (only the space counts as white space).
//
// Reply text comes from the network and need not end with a NUL: every
// read is bounded by the length given. Nothing is allocated per member;
// string values with escapes (\uXXXX decoded to UTF-8) are unescaped in a
// scratch buffer of the calling thread that only grows (floor
// QD_JSON_SCRATCH_FLOOR); a string without any is copied as it stands. Objects stepped over by
// default_parser nest at most QD_JSON_MAX_SKIP_DEPTH deep, so a hostile
// reply cannot drive the recursion through the stack.
#include "qd_codec.h"

#include <cstring>

#include "codec/qd_json_internal.h"
#include "codec/qd_json_table.h"
#include "codec/qd_number.h"
#include "platform/qd_mem.h"

namespace {

// An object that default_parser steps over is walked with SkipNested for
// every member, the context pointing to the levels being stepped over
// (no table parser runs inside a skip, so nothing else sees that context):
// the depth lives on the stack of the outermost skip, not in per-thread
// storage.
struct SkipDepth {
    int lLevels;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int SkipSpaces(const char *text, int pos, int length) {
    while (pos < length && text[pos] == ' ') ++pos;
    return pos;
}

// The keys of either kind of table: a table of pointers, or a packed one.
struct AnyKeys {
    const qd_json_value_parser *table;
    const unsigned char *packed;
    const char *operator()(int i) const {
        return packed != nullptr ? reinterpret_cast<const char *>(packed + packed[i])
                                 : table[i].key;
    }
};

// Where a member's value goes: an entry of a packed table, through the
// table's dispatch function, or a value parser.
struct Target {
    qd_json_value_parser_fn parser;
    qd_json_dispatch_fn dispatch;
    int entry;
};

// Runs a member's parser and checks that what it consumed lies within the
// text. Returns the new position, or -1. Inlined: it runs for every value.
inline __attribute__((always_inline)) int ParseValue(const Target &target, const char *text,
                                                     int pos, int length, void *context) {
    int used = target.dispatch != nullptr
                   ? target.dispatch(target.entry, text + pos, length - pos, context)
                   : target.parser(text + pos, length - pos, context);
    if (used < 0 || used > length - pos) return -1;
    return pos + used;
}

// An array value at text[pos] == '['; returns the position after ']' or -1.
int ParseArray(const Target &target, const char *text, int pos, int length, void *context) {
    ++pos;
    if (pos >= length) return -1;
    if (text[pos] == ']') return pos + 1;
    for (;;) {
        pos = ParseValue(target, text, pos, length, context);
        if (pos < 0) return -1;
        pos = SkipSpaces(text, pos, length);
        if (pos >= length) return -1;
        if (text[pos] == ']') return pos + 1;
        if (text[pos] != ',') return -1;
        pos = SkipSpaces(text, pos + 1, length);
        if (pos >= length) return -1;
        if (text[pos] == ']') return pos + 1;
    }
}

int ToInt(size_t n) { return static_cast<int>(n); }

// The walk behind qd_json_parse (a table of pointers) and
// qd_json_parse_packed (a packed table and its dispatch function): one copy
// of the code for both.
__attribute__((noinline)) int Walk(const AnyKeys &keys, qd_json_dispatch_fn dispatch, int count,
                                   const char *text, int length, void *context,
                                   qd_json_value_parser_fn pfnDefault = default_parser) {
    if (text == nullptr || length < 1 || count < 0) return -1;
    int pos = SkipSpaces(text, 0, length);
    if (pos >= length || text[pos] != '{' || pos + 1 >= length) return -1;
    ++pos;

    // Expecting the first member or the closing brace.
    pos = SkipSpaces(text, pos, length);
    if (pos >= length) return -1;
    if (text[pos] == '}') return pos + 1;
    if (text[pos] != '"') return -1;

    for (;;) {
        // text[pos] is the quotation mark opening a member name. The name is
        // taken raw, up to the next quotation mark.
        const char *name = text + pos + 1;
        const void *close = std::memchr(name, '"', static_cast<size_t>(length - pos - 1));
        if (close == nullptr) return -1;
        int nameLength = ToInt(static_cast<const char *>(close) - name);
        pos += nameLength + 2;
        if (pos >= length || text[pos] != ':' || pos + 1 >= length) return -1;
        ++pos;

        Target target = {pfnDefault, nullptr, -1};
        int entry = qd_json_find_key(keys, count, name, nameLength);
        if (entry >= 0) {
            if (keys.packed != nullptr) {
                target.dispatch = dispatch;
                target.entry = entry;
            } else if (keys.table[entry].parser != nullptr) {
                target.parser = keys.table[entry].parser;
            }
        }
        pos = text[pos] == '[' ? ParseArray(target, text, pos, length, context)
                               : ParseValue(target, text, pos, length, context);
        if (pos < 0) return -1;

        // After a member: the closing brace, or separators and the next name.
        pos = SkipSpaces(text, pos, length);
        if (pos >= length) return -1;
        if (text[pos] == '}') return pos + 1;
        if (text[pos] != ',') return -1;
        for (;;) {
            pos = SkipSpaces(text, pos + 1, length);
            if (pos >= length) return -1;
            if (text[pos] == '}') return pos + 1;
            if (text[pos] != ',') break;
        }
        if (text[pos] != '"') return -1;
    }
}

// Steps over one value inside an object being stepped over.
int SkipNested(const char *text, int length, void *context) {
    if (text == nullptr || length < 1) return -1;
    if (text[0] != '{') return default_parser(text, length, nullptr);
    SkipDepth *depth = static_cast<SkipDepth *>(context);
    if (depth->lLevels >= QD_JSON_MAX_SKIP_DEPTH) return -1;
    ++depth->lLevels;
    const int used = Walk(AnyKeys{nullptr, nullptr}, nullptr, 0, text, length, depth, SkipNested);
    --depth->lLevels;
    return used;
}

}  // namespace

int qd_json_parse_packed(const unsigned char *pbyKeys, int lCount, qd_json_dispatch_fn pfnDispatch,
                         const char *text, int length, void *context) {
    if (lCount > 0 && (pbyKeys == nullptr || pfnDispatch == nullptr)) return -1;
    return Walk(AnyKeys{nullptr, pbyKeys}, pfnDispatch, lCount, text, length, context);
}

extern "C" {

int qd_json_parse(const qd_json_value_parser *table, int count, const char *text, int length,
                  void *context) {
    if (count > 0 && table == nullptr) return -1;
    return Walk(AnyKeys{table, nullptr}, nullptr, count, text, length, context);
}

int qd_json_read_int64(const char *text, int length, long long *value) {
    if (value != nullptr) *value = 0;
    if (text == nullptr || length < 1) return -1;
    int pos = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        pos = 1;
        if (length < 2 || !IsDigit(text[1])) return 1;
    } else if (!IsDigit(text[0])) {
        return -1;
    }
    // Wraps modulo 2^64 by design: no overflow check.
    unsigned long long magnitude = 0;
    while (pos < length && IsDigit(text[pos])) {
        magnitude = magnitude * 10 + static_cast<unsigned long long>(text[pos] - '0');
        ++pos;
    }
    if (negative) magnitude = 0ull - magnitude;
    if (value != nullptr) {
        *value = qd_to_signed<long long>(magnitude);
    }
    return pos;
}

int qd_json_read_string(const char *text, int length, char *out, int *capacity) {
    if (text == nullptr || capacity == nullptr || length < 2 || text[0] != '"') return -1;

    // Find the closing quotation mark; a backslash skips the next character,
    // or the next five after a 'u'. Note on the way whether the raw text can
    // be copied as it stands (no escape pair, no NUL).
    int pos = 1;
    bool plain = true;
    for (;;) {
        if (pos >= length) return -1;
        char c = text[pos];
        if (c == '"') break;
        if (c == '\\') {
            plain = false;
            int step = (length - pos > 1 && text[pos + 1] == 'u') ? 6 : 2;
            if (step >= length - pos) return -1;  // the skip reaches the end
            pos += step;
        } else {
            if (c == '\0') plain = false;
            ++pos;
        }
    }
    const int close = pos;
    const int32_t raw = close - 1;

    char *const scratch = qd_json_scratch_reserve(QD_JSON_UNESCAPE_SCRATCH, raw);
    if (scratch == nullptr) return -1;

    const char *source = text + 1;
    int unescaped = raw;
    if (!plain) {
        source = scratch;
        unescaped = qd_json_unescape(text + 1, raw, scratch);
    }

    if (out == nullptr || unescaped >= *capacity) {
        *capacity = -unescaped;
    } else {
        std::memcpy(out, source, static_cast<size_t>(unescaped));
        out[unescaped] = '\0';
        *capacity = unescaped;
    }
    return close + 1;
}

int default_parser(const char *text, int length, void *context) {
    if (text == nullptr || length < 1) return -1;
    if (text[0] == '"') {
        int capacity = 0;
        return qd_json_read_string(text, length, nullptr, &capacity);
    }
    if (text[0] == '{') {
        // The outermost object stepped over: its level is the first.
        static_assert(QD_JSON_MAX_SKIP_DEPTH >= 1, "an object can be stepped over");
        (void)context;
        SkipDepth depth = {1};
        return Walk(AnyKeys{nullptr, nullptr}, nullptr, 0, text, length, &depth, SkipNested);
    }
    long long scratch;
    return qd_json_read_int64(text, length, &scratch);
}

}  // extern "C"
