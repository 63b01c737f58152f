// -v / --verbose: the library's trace of each exchange, printed on standard
// error the way a person reads it. Lines that start with "*" tell what
// happened (connect, the call's end, times), ">" is the request in plain
// form (the token masked by the library), "<" the reply: its status line and
// headers as received, then its plain body. A Shub frame, which travels
// encrypted and binary, is shown decrypted, field by field.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "qdqvr.h"

namespace qdcli {

class TracePrinter {
public:
    // The access token is never printed, even should a trace hold it: every
    // line is masked as Printable masks it (SetHiddenText).
    explicit TracePrinter(std::ostream &out);
    TracePrinter(const TracePrinter &) = delete;
    TracePrinter &operator=(const TracePrinter &) = delete;

    // QDQVR_SetTraceHandler's handler; context: the printer.
    static void Handler(void *context, const QDQVR_TRACE_EVENT *event);
    // Prints a reply that arrived without a plain body (refused, cut).
    void Flush();

private:
    void OnEvent(const QDQVR_TRACE_EVENT &event);
    // Milliseconds since the printer was made, as "+12 ms".
    std::string Since() const;
    void Line(const char *mark, const std::string &text);
    void PrintHead(const char *mark, const std::string &head);
    void PrintBody(const char *mark, const std::string &body);

    std::ostream &out_;
    std::chrono::steady_clock::time_point start_;
    std::string raw_;    // reply bytes since the last request, as received
    std::string where_;  // "HOST:PORT" of the reply in raw_
};

// The fields of a plain Shub frame (20-byte header, then a query VIP CDN
// request or reply body), one "name  value" line each; false when the bytes
// are not such a frame (nothing is read past the end).
bool DescribeShubFrame(const std::string &frame, std::string *lines);

}  // namespace qdcli
