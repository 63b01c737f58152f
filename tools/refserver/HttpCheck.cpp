// Byte-exact check of the fixed request headers (see HttpCheck.h).
#include "HttpCheck.h"

#include <vector>

namespace refserver {
namespace {

// One expected line: either the exact text, or a prefix followed by any
// value (Host), or the Content-Length line, checked against the body.
struct Expected {
    enum Kind { kExact, kAnyValue, kContentLength } kind;
    // The whole line for kExact; for the other two kinds only the prefix, including the space
    // after the colon.
    std::string text;
};

// The order of the list is part of the check, since CheckRequestHeader compares line i with entry
// i.
std::vector<Expected> ExpectedLines(HeaderForm form, const std::string &path) {
    if (form == HeaderForm::kVip) {
        // User-Agent and Cookie are exact lines with no value: the space after the colon must be
        // there and nothing may follow it.
        return {
            {Expected::kExact, "POST " + path + " HTTP/1.1"},
            {Expected::kExact, "Content-Type: application/octet-stream"},
            {Expected::kExact, "Connection: Keep-Alive"},
            {Expected::kExact, "Accept: */*"},
            {Expected::kExact, "User-Agent: "},
            {Expected::kAnyValue, "Host: "},
            {Expected::kExact, "Cookie: "},
            {Expected::kContentLength, "Content-Length: "},
        };
    }
    return {
        {Expected::kExact, "POST " + path + " HTTP/1.1"},
        {Expected::kAnyValue, "Host: "},
        {Expected::kContentLength, "Content-Length: "},
        {Expected::kExact, "Content-Type: application/octet-stream"},
        {Expected::kExact, "Connection: Close"},
    };
}

std::string Quote(const std::string &text) { return "\"" + Printable(text) + "\""; }

}  // namespace

// The limit is tested before each character, so the result can run a little over it: at 79
// characters an escape makes 83, and "..." makes 86. Text that ends just as the limit is reached
// gets no dots.
std::string Printable(const std::string &text, size_t limit) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        // Without the unsigned cast a byte from 0x80 up could be negative and index before the
        // start of digits. A line feed, 0x0A, comes out as \x0A.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> CheckRequestHeader(HeaderForm form, const std::string &raw,
                                              const std::string &path, size_t bodyLength) {
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return "header does not end with CR LF CR LF";
    std::vector<std::string> lines;
    // The bound takes in the CR LF that ends the last header line, so each find succeeds and the
    // blank line is not added. For "A\r\nB\r\n\r\n" end is 4, and the loop stops at 6 with "A" and
    // "B".
    for (size_t pos = 0; pos < end + 2;) {
        const size_t eol = raw.find("\r\n", pos);
        lines.push_back(raw.substr(pos, eol - pos));
        pos = eol + 2;
    }
    // Lines were split at CR LF pairs only, so a CR or LF still inside one stands alone. The Host
    // value is not compared below, so a stray one there would otherwise go unnoticed.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find_first_of("\r\n") != std::string::npos) {
            return "header line " + std::to_string(i + 1) + " holds a bare CR or LF";
        }
    }
    const std::vector<Expected> expected = ExpectedLines(form, path);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected &e = expected[i];
        const std::string where = "header line " + std::to_string(i + 1);
        if (i >= lines.size()) return where + " missing, expected " + Quote(e.text);
        const std::string &line = lines[i];
        if (e.kind == Expected::kExact) {
            if (line != e.text) return where + " is " + Quote(line) + ", expected " + Quote(e.text);
            continue;
        }
        // Compares the prefix only; a line shorter than the prefix counts as different. For Host,
        // whatever follows is accepted, even nothing.
        if (line.compare(0, e.text.size(), e.text) != 0) {
            return where + " is " + Quote(line) + ", expected " + Quote(e.text + "...");
        }
        if (e.kind == Expected::kContentLength) {
            const std::string value = line.substr(e.text.size());
            // Compared as text, not as a number, so for a body of 7 bytes "07", "+7" and "7 " are
            // all refused.
            if (value != std::to_string(bodyLength)) {
                return "Content-Length " + Quote(value) + " is not the body length " +
                       std::to_string(bodyLength) + " in plain decimal";
            }
        }
    }
    // Reached only when every expected line matched, so what is left was added at the end. An
    // extra line further up already failed above as a mismatch at its position.
    if (lines.size() > expected.size()) {
        return "unexpected header line " + std::to_string(expected.size() + 1) + " " +
               Quote(lines[expected.size()]);
    }
    return std::nullopt;
}

}  // namespace refserver
