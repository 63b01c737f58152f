// Rendering of a Report: aligned fields and column tables for a person,
// indented JSON for scripts; and the text escaping both need, since every
// text in a report may come from a server.
#include "Report.h"

#include <cstdio>
#include <utility>

namespace qdcli {

Value Value::Int(int64_t v) {
    Value value;
    value.kind = Kind::Int;
    value.i = v;
    return value;
}

Value Value::UInt(uint64_t v) {
    Value value;
    value.kind = Kind::UInt;
    value.u = v;
    return value;
}

Value Value::Bool(bool v) {
    Value value;
    value.kind = Kind::Bool;
    value.b = v;
    return value;
}

Value Value::Text(std::string v) {
    Value value;
    value.kind = Kind::Text;
    value.text = std::move(v);
    return value;
}

// A null pointer becomes a Null value, which prints as - in text and null in JSON. An empty string
// stays a Text value and prints as a pair of quotes, so the two remain distinguishable.
Value Value::OptText(const char *v) { return v == nullptr ? Null() : Text(v); }

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t *cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t n;
    uint32_t v, min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, v = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, v = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, v = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (byte(i + k) & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

size_t NotUtf8At(std::string_view s) {
    uint32_t cp = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t n = DecodeUtf8(s, i, &cp);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

std::string NotUtf8Where(std::string_view s) {
    const size_t at = NotUtf8At(s);
    if (at == std::string_view::npos) return "";
    char where[48];
    std::snprintf(where, sizeof where, "byte 0x%02X at offset %zu",
                  static_cast<unsigned>(static_cast<unsigned char>(s[at])), at);
    return where;
}

namespace {

// Characters that reorder the text around them, show nothing or break the
// line: the bidirectional marks, embeddings, overrides and isolates, the
// soft hyphen, the zero-width characters, the word joiner and the invisible
// operators, the deprecated format characters, the line and paragraph
// separators and the byte order mark.
bool Invisible(uint32_t cp) {
    return cp == 0x00AD || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
           cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF;
}

// The address is kept, not a copy: the string given to SetHiddenText must stay alive for as long
// as reports or lines are rendered. Null or an empty string turns masking off.
const std::string *g_hidden = nullptr;
const char kMask[] = "********";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \uXXXX escape at s[i] ("\u" included), or -1.
long EscapedUnit(const std::string &s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = HexDigit(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The JSON escape at s[i] decoded: its bytes (UTF-8 for \uXXXX, a surrogate
// pair as one character) and its length in s; 0 when s[i] starts none.
size_t DecodeEscape(const std::string &s, size_t i, std::string *bytes) {
    if (i + 1 >= s.size() || s[i] != '\\') return 0;
    // Pairs of the letter after the backslash and the byte it stands for, which is why the loop
    // steps by two. The letter n, for example, yields a line feed and a used length of 2.
    static const char kLetters[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
    for (size_t k = 0; kLetters[k] != '\0'; k += 2) {
        if (s[i + 1] == kLetters[k]) {
            *bytes = std::string(1, kLetters[k + 1]);
            return 2;
        }
    }
    long cp = EscapedUnit(s, i);
    if (cp < 0) return 0;
    size_t used = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        const long low = EscapedUnit(s, i + 6);
        if (low < 0xDC00 || low > 0xDFFF) return 0;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        used = 12;
    }
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    *bytes = out;
    return used;
}

// The length of text at s[i] that reads as the secret once JSON escapes are
// decoded (each character plain or escaped), or 0. An escape that does not
// fit is tried as plain bytes.
size_t EscapedMatch(const std::string &s, size_t i, const std::string &secret) {
    size_t at = i, j = 0;
    std::string bytes;
    while (j < secret.size()) {
        if (at >= s.size()) return 0;
        const size_t used = DecodeEscape(s, at, &bytes);
        // compare() is also non-zero when the secret has fewer bytes left than the escape decodes
        // to, so j cannot run past its end. With the secret a/b, the text a\/b matches: a as a
        // plain byte, \/ as an escape, b as a plain byte, giving a length of 4.
        if (used != 0 && secret.compare(j, bytes.size(), bytes) == 0) {
            at += used;
            j += bytes.size();
        } else if (s[at] == secret[j]) {
            ++at;
            ++j;
        } else {
            return 0;
        }
    }
    return at - i;
}

std::string Hex2(unsigned char b) {
    // Room for the backslash, the x, two digits and the terminating zero.
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02X", b);
    return buf;
}

std::string JsonValue(const Value &v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Int:
            return std::to_string(v.i);
        case Value::Kind::UInt:
            return std::to_string(v.u);
        case Value::Kind::Bool:
            return v.b ? "true" : "false";
        case Value::Kind::Text:
            return JsonQuote(v.text);
    }
    return "null";
}

std::string TextValue(const Value &v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "-";
        case Value::Kind::Int:
            return std::to_string(v.i);
        case Value::Kind::UInt:
            return std::to_string(v.u);
        case Value::Kind::Bool:
            return v.b ? "yes" : "no";
        case Value::Kind::Text:
            // The quotes keep an empty text visible in a column. Other texts pass through
            // Printable, which masks the hidden text and escapes control characters, so a value
            // cannot break the line or the alignment with a newline.
            return v.text.empty() ? "\"\"" : Printable(v.text);
    }
    return "-";
}

// Display width of printable text: one column per code point (the texts
// here are ASCII but for what a server sends).
size_t Width(const std::string &s) {
    size_t w = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
    // as one column.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

void Pad(std::ostream &out, const std::string &s, size_t width) {
    out << s;
    for (size_t w = Width(s); w < width; ++w) out << ' ';
}

void WriteFields(std::ostream &out, const std::vector<Field> &fields, const char *indent) {
    // Fields meant for JSON alone are left out of the width too; otherwise a label that is not
    // printed could widen the gap after the others.
    size_t width = 0;
    for (const Field &f : fields)
        if (!f.jsonOnly) width = std::max(width, Width(f.label));
    for (const Field &f : fields) {
        if (f.jsonOnly) continue;
        out << indent;
        const std::string value = TextValue(f.value);
        Pad(out, f.label, width);
        out << "  " << value;
        // A note may quote a value the user gave.
        if (!f.note.empty()) out << "  " << Printable(f.note);
        out << "\n";
    }
}

void WriteTable(std::ostream &out, const Block &b) {
    const std::string &title = b.title.empty() ? b.key : b.title;
    if (b.rows.empty()) {
        out << title << ": none";
        if (!b.emptyNote.empty()) out << " (" << b.emptyNote << ")";
        out << "\n";
        return;
    }
    out << title << " (" << b.rows.size() << "):\n";
    std::vector<size_t> shown;
    // shown maps each printed column to its index in b.columns and in the rows. From here on, k
    // counts printed columns while shown[k] finds the cell, so hidden columns do not shift the
    // data.
    for (size_t c = 0; c < b.columns.size(); ++c)
        if (!b.columns[c].jsonOnly) shown.push_back(c);
    std::vector<std::vector<std::string>> cells;
    std::vector<size_t> width;
    for (size_t c : shown) width.push_back(Width(b.columns[c].label));
    for (const auto &row : b.rows) {
        std::vector<std::string> line;
        for (size_t k = 0; k < shown.size(); ++k) {
            // A row may be shorter than the column list; its missing cells print as blanks. Widths
            // start from the header labels and grow with the rendered cells, so all cells must be
            // built before the first line is written.
            line.push_back(shown[k] < row.size() ? TextValue(row[shown[k]]) : "");
            width[k] = std::max(width[k], Width(line.back()));
        }
        cells.push_back(std::move(line));
    }
    auto writeLine = [&](const std::vector<std::string> &line) {
        out << "  ";
        for (size_t c = 0; c < line.size(); ++c) {
            // The last column is not padded, which avoids trailing spaces.
            if (c + 1 == line.size()) {
                out << line[c];
            } else {
                Pad(out, line[c], width[c]);
                out << "  ";
            }
        }
        out << "\n";
    };
    std::vector<std::string> header;
    for (size_t c : shown) header.push_back(b.columns[c].label);
    writeLine(header);
    for (const auto &line : cells) writeLine(line);
}

// Declared ahead because WriteJsonFields needs it, while the definition stands further down in the
// reopened unnamed namespace.
std::string QuoteJson(const std::string &bytes);

// first is shared with the caller: it decides between opening the object and a separating comma,
// and it stays true when there are no fields. That lets several blocks write into one JSON object.
// Fields marked jsonOnly are written like the others.
void WriteJsonFields(std::ostream &out, const std::vector<Field> &fields, const std::string &indent,
                     bool &first) {
    for (const Field &f : fields) {
        out << (first ? "\n" : ",\n") << indent << QuoteJson(f.key) << ": " << JsonValue(f.value);
        first = false;
    }
}

}  // namespace

void SetHiddenText(const std::string *secret) { g_hidden = secret; }

std::string Scrubbed(const std::string &text) {
    if (g_hidden == nullptr || g_hidden->empty()) return text;
    const std::string &secret = *g_hidden;
    // The plain form first: where an escape reads like a character of the
    // secret, the escape-aware walk below could pass a plain occurrence.
    std::string plain = text;
    // The search resumes behind the inserted mask. Resuming at the same place would never end for
    // a secret such as a single asterisk, which the mask itself contains.
    for (size_t at = plain.find(secret); at != std::string::npos; at = plain.find(secret, at)) {
        plain.replace(at, secret.size(), kMask);
        at += sizeof kMask - 1;
    }
    // Without a backslash there are no escapes, and the plain occurrences are already masked, so
    // the walk below would have nothing to find.
    if (plain.find('\\') == std::string::npos) return plain;
    std::string out;
    for (size_t i = 0; i < plain.size();) {
        // A match can begin only with the secret's first byte or with an escape, so other
        // positions skip the costlier comparison. The secret is known to be non-empty here, which
        // makes secret[0] a real byte.
        const size_t n =
            plain[i] == secret[0] || plain[i] == '\\' ? EscapedMatch(plain, i, secret) : 0;
        if (n == 0) {
            out += plain[i++];
        } else {
            out += kMask;
            i += n;
        }
    }
    return out;
}

namespace {

// The literal of bytes that need no masking (the program's own member
// names: with a short token, masking them would break the JSON).
std::string QuoteJson(const std::string &bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp = 0;
        const size_t n = DecodeUtf8(bytes, i, &cp);
        if (n == 0) {
            // Each undecodable byte gets its own replacement character and the scan moves on by
            // one byte. The pair C0 AF therefore gives two of them, and the literal stays valid
            // JSON whatever bytes arrive.
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (cp == '"') {
            out += "\\\"";
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(bytes, i, n);
        }
        i += n;
    }
    return out + "\"";
}

}  // namespace

// Values take this route and are masked before quoting, so the secret is compared with the
// original bytes. Member names go straight to QuoteJson.
std::string JsonQuote(const std::string &text) { return QuoteJson(Scrubbed(text)); }

std::string Printable(const std::string &text) {
    const std::string bytes = Scrubbed(text);
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp = 0;
        const size_t n = DecodeUtf8(bytes, i, &cp);
        // Covers malformed bytes, the ASCII controls, DEL and the C1 controls, and escapes them
        // byte by byte. A newline becomes \x0A, and U+0085, stored as C2 85, becomes \xC2\x85.
        // Tabs and newlines are included, so the result stays on one line.
        if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            const size_t bad = n == 0 ? 1 : n;
            for (size_t k = 0; k < bad; ++k) out += Hex2(static_cast<unsigned char>(bytes[i + k]));
            i += bad;
            continue;
        }
        if (Invisible(cp)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
            out += buf;
            i += n;
            continue;
        }
        out.append(bytes, i, n);
        i += n;
    }
    return out;
}

void WriteLine(std::ostream &out, const std::string &text) { out << Printable(text) << "\n"; }

std::string HexText(const unsigned char *bytes, size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// Trailing zero bytes are taken as padding. If the rest is printable ASCII without spaces it is
// shown as text: 41 42 and fourteen zeros give AB. An id with a zero or another unprintable byte
// inside, or one that is all zeros, is shown as 32 hex digits covering the full 16 bytes.
std::string PeerIdShown(const unsigned char id[16]) {
    int end = 16;
    while (end > 0 && id[end - 1] == 0) --end;
    if (end == 0) return HexText(id, 16);
    for (int i = 0; i < end; ++i)
        if (id[i] < 0x21 || id[i] > 0x7E) return HexText(id, 16);
    return std::string(reinterpret_cast<const char *>(id), static_cast<size_t>(end));
}

std::string PeerAddress(uint64_t ip) {
    // Values that do not fit in 32 bits are shown as a plain decimal number rather than cut down.
    // Otherwise the highest byte comes first: 0x7F000001 gives 127.0.0.1.
    if (ip > 0xFFFFFFFFull) return std::to_string(ip);
    return std::to_string(ip >> 24 & 255) + "." + std::to_string(ip >> 16 & 255) + "." +
           std::to_string(ip >> 8 & 255) + "." + std::to_string(ip & 255);
}

std::string HumanBytes(int64_t bytes) {
    static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // A negative count has no readable form, and the caller gets an empty string.
    if (bytes < 0) return "";
    if (bytes < 1024) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
    double v = static_cast<double>(bytes);
    size_t unit = 0;
    // The first division belongs to KiB, so unit counts only the further ones. 1536 gives 1.5 KiB;
    // 3 * 1024 * 1024 becomes 3072, then 3 with unit = 1, and prints as 3.0 MiB. The second loop
    // condition keeps unit inside the table.
    v /= 1024.0;
    while (v >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        v /= 1024.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
    return buf;
}

Block &Report::Current(Block::Kind kind) {
    // Fields join the last block if it holds fields. At the start of a report or after a table a
    // new block without key or title is opened, so fields added after a table land at the top
    // level of the JSON object, not in an earlier group.
    if (kind == Block::Kind::Fields &&
        (blocks_.empty() || blocks_.back().kind != Block::Kind::Fields)) {
        blocks_.emplace_back();
    }
    return blocks_.back();
}

void Report::Add(std::string key, std::string label, Value value, std::string note) {
    Block &b = Current(Block::Kind::Fields);
    b.fields.push_back(Field{std::move(key), std::move(label), std::move(value), std::move(note)});
}

void Report::AddJson(std::string key, Value value) {
    Block &b = Current(Block::Kind::Fields);
    Field f{std::move(key), std::string(), std::move(value), std::string(), true};
    b.fields.push_back(std::move(f));
}

// Opens a block that receives the following Add and AddJson calls until another Group, Top or
// Table call. The key names the nested JSON object and the title heads the text section.
void Report::Group(std::string key, std::string title) {
    Block b;
    b.key = std::move(key);
    b.title = std::move(title);
    blocks_.push_back(std::move(b));
}

// Ends the current group: the new block has no key, so later fields go back to the outer JSON
// object, while the text output sets them apart with a blank line.
void Report::Top() { blocks_.emplace_back(); }

void Report::Table(std::string key, std::string title, std::vector<Column> columns,
                   std::string emptyNote) {
    Block b;
    b.kind = Block::Kind::Table;
    b.key = std::move(key);
    b.title = std::move(title);
    b.columns = std::move(columns);
    b.emptyNote = std::move(emptyNote);
    blocks_.push_back(std::move(b));
}

void Report::Row(std::vector<Value> row) {
    // A row counts only while the table is the last block; after Add, Group or Top has opened
    // another one, it is dropped silently.
    if (!blocks_.empty() && blocks_.back().kind == Block::Kind::Table)
        blocks_.back().rows.push_back(std::move(row));
}

void Report::WriteText(std::ostream &out) const {
    bool first = true;
    for (const Block &b : blocks_) {
        if (b.kind == Block::Kind::Fields) {
            bool shown = false;
            // A block with no field to show is skipped before the separator is written, so it
            // leaves neither a stray blank line nor a bare title. The JSON output still includes
            // it.
            for (const Field &f : b.fields) shown = shown || !f.jsonOnly;
            if (!shown) continue;
        }
        if (!first) out << "\n";
        first = false;
        if (b.kind == Block::Kind::Table) {
            WriteTable(out, b);
        } else if (b.title.empty()) {
            WriteFields(out, b.fields, "");
        } else {
            out << b.title << ":\n";
            WriteFields(out, b.fields, "  ");
        }
    }
}

void Report::WriteJson(std::ostream &out) const {
    out << "{";
    bool first = true;
    for (const Block &b : blocks_) {
        // Blocks without a key are merged into the outer object, and first carries over between
        // them, so the commas come out right even when keyed groups or tables stand in between.
        if (b.kind == Block::Kind::Fields && b.key.empty()) {
            WriteJsonFields(out, b.fields, "  ", first);
            continue;
        }
        out << (first ? "\n" : ",\n") << "  " << QuoteJson(b.key) << ": ";
        first = false;
        if (b.kind == Block::Kind::Fields) {
            bool inner = true;
            out << "{";
            WriteJsonFields(out, b.fields, "    ", inner);
            // inner is still true if no field was written, which gives a compact {} instead of a
            // brace on a line of its own.
            out << (inner ? "}" : "\n  }");
            continue;
        }
        if (b.rows.empty()) {
            out << "[]";
            continue;
        }
        out << "[";
        for (size_t r = 0; r < b.rows.size(); ++r) {
            out << (r == 0 ? "\n" : ",\n") << "    {";
            // Stops at the shorter of columns and row, so a missing cell leaves its member out
            // instead of writing null.
            for (size_t c = 0; c < b.columns.size() && c < b.rows[r].size(); ++c) {
                out << (c == 0 ? "" : ", ") << QuoteJson(b.columns[c].key) << ": "
                    << JsonValue(b.rows[r][c]);
            }
            out << "}";
        }
        out << "\n  ]";
    }
    out << (first ? "}\n" : "\n}\n");
}

}  // namespace qdcli
