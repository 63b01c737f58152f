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

// The entry of the table whose key is the name (lLength characters, no NUL
// needed), or -1. Once a candidate has matched at position j - 1 its first j
// characters are known to be non-NUL, so staying on it costs one comparison.
constexpr int qd_json_table_find(const qd_json_value_parser *pTable, int lCount, const char *pName,
                                 int lLength) {
    int candidate = 0;
    bool matched = false;  // the candidate has a character at every position so far
    for (int j = 0; j < lLength;) {
        char c = pName[j];
        if (c == '\0') return -1;  // no key has a NUL character
        if (matched) ++candidate;  // the candidate differs at j
        while (candidate < lCount && !qd_json_key_has_char_at(pTable[candidate].key, j, c))
            ++candidate;
        if (candidate >= lCount) return -1;
        matched = true;
        // The candidate stays as long as its key goes on like the name; each
        // key[j] read is within the key, whose character before it matched.
        const char *key = pTable[candidate].key;
        for (++j; j < lLength && pName[j] != '\0' && key[j] == pName[j]; ++j) {
        }
    }
    if (candidate >= lCount) return -1;
    const char *key = pTable[candidate].key;
    if (key == nullptr) return -1;
    // key[length] is readable: its first length characters are non-NUL.
    if (key[lLength] != '\0') return -1;
    for (int i = 0; i < lLength; ++i) {
        if (key[i] != pName[i]) return -1;
    }
    return candidate;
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

// qd_json_parse over a constant table, with the count taken from the array
// and the order checked when the call is compiled.
template <const auto &Table>
int qd_json_parse_table(const char *text, int length, void *context) {
    static_assert(qd_json_table_finds_every_key(Table),
                  "the lookup cannot find every key of this table: reorder it (byte order works)");
    return qd_json_parse(Table, static_cast<int>(sizeof(Table) / sizeof(Table[0])), text, length,
                         context);
}

#endif  // QD_CODEC_JSON_TABLE_H
