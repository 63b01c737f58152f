// JSON parse tables: the key lookup behind qd_json_parse, written so that it
// also runs at compile time, and the way reply packages call the parser with
// a table. A table's count comes from its array, and every table that goes
// through qd_json_parse_table is checked, where it is used, to let the lookup
// find each of its keys: a key added out of order fails the build instead of
// being silently ignored.
//
// The lookup keeps one candidate and only moves it forward: at each position
// of the name it steps to the next entry whose key has the name's character
// there, then compares the whole key once. Keys in byte order always work;
// other orders work only when no entry before a key captures its search
// (the check says which).
#ifndef QD_CODEC_JSON_TABLE_H
#define QD_CODEC_JSON_TABLE_H

#include <stddef.h>

#include <utility>

#include "qd_codec.h"

// Whether key has the (non-NUL) character c at position j. Only the first
// j + 1 bytes of the key are looked at.
constexpr bool qd_json_key_has_char_at(const char *pszKey, int lPos, char c) {
    if (pszKey == nullptr) return false;
    for (int i = 0; i < lPos; ++i) {
        if (pszKey[i] == '\0') return false;
    }
    return pszKey[lPos] == c;
}

// The entry whose key is the name (lLength characters, no NUL needed), or
// -1, among lCount keys that keyAt(i) gives. Once a candidate has matched at
// position j - 1 its first j characters are known to be non-NUL, so staying
// on it costs one comparison.
template <typename KeyAt>
constexpr int qd_json_find_key(const KeyAt &keyAt, int lCount, const char *pName, int lLength) {
    int candidate = 0;
    bool matched = false;  // the candidate has a character at every position so far
    for (int j = 0; j < lLength;) {
        char c = pName[j];
        if (c == '\0') return -1;  // no key has a NUL character
        if (matched) ++candidate;  // the candidate differs at j
        while (candidate < lCount && !qd_json_key_has_char_at(keyAt(candidate), j, c)) ++candidate;
        if (candidate >= lCount) return -1;
        matched = true;
        // The candidate stays as long as its key goes on like the name; each
        // key[j] read is within the key, whose character before it matched.
        const char *key = keyAt(candidate);
        for (++j; j < lLength && pName[j] != '\0' && key[j] == pName[j]; ++j) {
        }
    }
    if (candidate >= lCount) return -1;
    const char *key = keyAt(candidate);
    if (key == nullptr) return -1;
    // key[length] is readable: its first length characters are non-NUL.
    if (key[lLength] != '\0') return -1;
    for (int i = 0; i < lLength; ++i) {
        if (key[i] != pName[i]) return -1;
    }
    return candidate;
}

// The keys of a table of pointers, and of a packed table (below).
struct qd_json_table_keys {
    const qd_json_value_parser *pTable;
    constexpr const char *operator()(int i) const { return pTable[i].key; }
};

// The entry of the table whose key is the name, or -1.
constexpr int qd_json_table_find(const qd_json_value_parser *pTable, int lCount, const char *pName,
                                 int lLength) {
    return qd_json_find_key(qd_json_table_keys{pTable}, lCount, pName, lLength);
}

constexpr int qd_json_key_length(const char *pszKey) {
    int length = 0;
    while (pszKey[length] != '\0') ++length;
    return length;
}

// Whether the lookup finds every key of the table at its own entry.
template <size_t N>
constexpr bool qd_json_table_finds_every_key(const qd_json_value_parser (&table)[N]) {
    for (int i = 0; i < static_cast<int>(N); ++i) {
        if (table[i].key == nullptr) return false;
        if (qd_json_table_find(table, static_cast<int>(N), table[i].key,
                               qd_json_key_length(table[i].key)) != i)
            return false;
    }
    return true;
}

// The packed form of a constant table, which is what qd_json_parse_table
// walks: the keys in one block of bytes (an offset byte per entry, then the
// keys with their NULs) and the parsers called from a dispatch function made
// for the table, so that the shared object holds no pointer, and no
// relocation, per entry (12 bytes each on 32-bit ARM). The lookup is the
// one qd_json_parse does.
typedef int (*qd_json_dispatch_fn)(int lEntry, const char *text, int length, void *context);

// qd_json_parse with a packed table of lCount entries: each member whose
// key is in pbyKeys goes to pfnDispatch with its entry's index.
int qd_json_parse_packed(const unsigned char *pbyKeys, int lCount, qd_json_dispatch_fn pfnDispatch,
                         const char *text, int length, void *context);

struct qd_json_packed_keys {
    const unsigned char *pbyKeys;
    const char *operator()(int i) const {
        return reinterpret_cast<const char *>(pbyKeys + pbyKeys[i]);
    }
};

template <size_t N>
constexpr size_t qd_json_packed_size(const qd_json_value_parser (&table)[N]) {
    size_t size = N;
    for (size_t i = 0; i < N; ++i)
        size += static_cast<size_t>(qd_json_key_length(table[i].key)) + 1;
    return size;
}

template <size_t Size>
struct qd_json_key_block {
    unsigned char bytes[Size];
};

template <const auto &Table>
constexpr auto qd_json_pack_keys() {
    constexpr size_t count = sizeof(Table) / sizeof(Table[0]);
    static_assert(qd_json_packed_size(Table) <= 256, "a packed table's offsets are bytes");
    qd_json_key_block<qd_json_packed_size(Table)> block{};
    size_t at = count;
    for (size_t i = 0; i < count; ++i) {
        block.bytes[i] = static_cast<unsigned char>(at);
        for (const char *key = Table[i].key; *key != '\0'; ++key)
            block.bytes[at++] = static_cast<unsigned char>(*key);
        block.bytes[at++] = 0;
    }
    return block;
}

template <const auto &Table>
inline constexpr auto qd_json_key_block_of = qd_json_pack_keys<Table>();

// One entry's parser, called directly. Every entry of a packed table names
// one (default_parser, or a dropping parser, steps over a value).
template <const auto &Table, size_t I>
int qd_json_call_entry(const char *text, int length, void *context) {
    constexpr qd_json_value_parser_fn parser = Table[I].parser;
    return parser(text, length, context);
}

template <const auto &Table, size_t... I>
int qd_json_dispatch_entry(int entry, const char *text, int length, void *context,
                           std::index_sequence<I...>) {
    int used = -1;
    (void)((entry == static_cast<int>(I) &&
            (used = qd_json_call_entry<Table, I>(text, length, context), true)) ||
           ...);
    return used;
}

template <const auto &Table>
int qd_json_dispatch(int entry, const char *text, int length, void *context) {
    return qd_json_dispatch_entry<Table>(
        entry, text, length, context, std::make_index_sequence<sizeof(Table) / sizeof(Table[0])>());
}

// The walk of qd_json_parse over a constant table, packed as above, with
// the count taken from the array and the order checked when the call is
// compiled.
template <const auto &Table>
int qd_json_parse_table(const char *text, int length, void *context) {
    static_assert(qd_json_table_finds_every_key(Table),
                  "the lookup cannot find every key of this table: reorder it (byte order works)");
    return qd_json_parse_packed(qd_json_key_block_of<Table>.bytes,
                                static_cast<int>(sizeof(Table) / sizeof(Table[0])),
                                qd_json_dispatch<Table>, text, length, context);
}

#endif  // QD_CODEC_JSON_TABLE_H
