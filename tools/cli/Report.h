// What a subcommand prints, as data: groups of named fields and tables of
// peers or servers, in the order a person reads them. One model, two
// renderings: aligned text for a person, JSON for scripts, so that both
// always carry the same values.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qdcli {

struct Value {
    enum class Kind { Null, Int, UInt, Bool, Text };
    Kind kind = Kind::Null;
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
    std::string text;

    static Value Null() { return Value(); }
    static Value Int(int64_t v);
    static Value UInt(uint64_t v);
    static Value Bool(bool v);
    static Value Text(std::string v);
    // A C text from a result record: null stays null.
    static Value OptText(const char *v);
};

struct Field {
    std::string key;    // JSON member name
    std::string label;  // what a person reads
    Value value;
    std::string note;  // shown after the value for a person only, e.g. "(3.0 GiB)"
    bool jsonOnly = false;
};

struct Column {
    std::string key;
    std::string label;
    bool jsonOnly = false;  // a value for scripts, e.g. the raw number behind a text
};

struct Block {
    enum class Kind { Fields, Table };
    Kind kind = Kind::Fields;
    // JSON: the member that holds the block (an object for fields, an array
    // for a table); empty fields blocks are merged into the top level.
    std::string key;
    // A person's heading; empty: none (fields) or the key (tables).
    std::string title;
    std::vector<Field> fields;
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
    // Shown for a person under the heading of an empty table.
    std::string emptyNote;
};

class Report {
public:
    // Fields go into the current block of fields: the last Group or Top,
    // or a new top-level block after a table.
    void Add(std::string key, std::string label, Value value, std::string note = "");
    // A field for scripts only (JSON), e.g. the command's name.
    void AddJson(std::string key, Value value);
    // Starts a named group of fields (a nested JSON object).
    void Group(std::string key, std::string title);
    // Starts a new block of top-level fields (its own paragraph for a person).
    void Top();
    // Adds a table; rows are added to it with Row until the next block.
    void Table(std::string key, std::string title, std::vector<Column> columns,
               std::string emptyNote = "");
    void Row(std::vector<Value> row);

    void WriteText(std::ostream &out) const;
    void WriteJson(std::ostream &out) const;

    const std::vector<Block> &Blocks() const { return blocks_; }

private:
    Block &Current(Block::Kind kind);
    std::vector<Block> blocks_;
};

// The access token, which no output may show: while it is set, JsonQuote and
// Printable (and so every report, line and trace) write "********" for each
// place the text holds it, plain or JSON-escaped (any character written as
// \uXXXX, \/ and the like), as the trace masks it. Only the reference is
// kept; null or an empty text hides nothing.
void SetHiddenText(const std::string *secret);
// text with every occurrence of the hidden text masked.
std::string Scrubbed(const std::string &text);

// A JSON string literal of arbitrary bytes: escapes what JSON requires and
// replaces bytes that are not UTF-8 with U+FFFD, so the output always parses.
std::string JsonQuote(const std::string &bytes);
// Bytes as a person may see them on a terminal: control characters (C0, DEL,
// C1) and bytes that are not UTF-8 become \xNN, so a server's text cannot
// move the cursor or change the terminal's state; the characters that change
// the direction of text, show nothing or break the line (U+00AD, U+061C,
// U+200B to U+200F, U+2028 to U+202E, U+2060 to U+2064, U+2066 to U+206F,
// U+FEFF) become \u{XXXX}, so a line cannot read otherwise than it holds.
std::string Printable(const std::string &bytes);

// One line for a person on standard error: the text as Printable, then a
// line break. Every explanation goes through it, so that a value the user
// or a server gave cannot drive the terminal.
void WriteLine(std::ostream &out, const std::string &text);

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0
// when the bytes there are not UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t *cp);
// The offset of the first byte of s that is not part of well-formed UTF-8,
// or npos when s is UTF-8 text.
size_t NotUtf8At(std::string_view s);
// "byte 0xFF at offset 7": where s stops being UTF-8, or "" when it is.
std::string NotUtf8Where(std::string_view s);

// Bytes as upper-case hex digits, two per byte.
std::string HexText(const unsigned char *bytes, size_t length);
// A 16-byte peer id as text when it is printable ASCII padded with zero
// bytes, else as 32 hex digits.
std::string PeerIdShown(const unsigned char id[16]);
// The service sends a peer's IPv4 address as the number a<<24 | b<<16 |
// c<<8 | d: "a.b.c.d" (a larger number as it is).
std::string PeerAddress(uint64_t ip);

// "3.0 GiB" and the like, for byte counts.
std::string HumanBytes(int64_t bytes);

}  // namespace qdcli
