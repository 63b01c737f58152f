// Checks the header of a request byte for byte against the fixed header that
// the library writes: the VIP server's eight lines and the Shub request's
// five. The HTTP library parses requests leniently and forgets the order of
// the lines, so the check works on the raw bytes the connection read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace refserver {

enum class HeaderForm {
    kVip,   // request line, Content-Type, Connection, Accept, User-Agent, Host, Cookie,
            // Content-Length
    kShub,  // request line, Host, Content-Length, Content-Type, Connection
};

// raw starts with the request line; everything after the blank line is
// ignored (it is the body). Returns why the header is refused, or nothing.
std::optional<std::string> CheckRequestHeader(HeaderForm form, const std::string &raw,
                                              const std::string &path, size_t bodyLength);

// A bounded, printable rendering of outside text for messages and the log.
std::string Printable(const std::string &text, size_t limit = 80);

}  // namespace refserver
