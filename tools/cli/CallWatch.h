// What the library's trace tells about a call beyond its result code: the
// status line of the reply its command last got, whether a complete body
// came (then a refusal with code 7 means a reply it could not decode), and
// what became of the collect report that the library makes by itself after
// some calls (the call returns 0 whatever became of it). The watch is the
// trace handler for the whole run, silent unless -v: it hands every event to
// the trace printer when there is one.
#pragma once

#include <cstdint>
#include <string>

#include "Progress.h"
#include "Trace.h"
#include "qdqvr.h"

namespace qdcli {

// One reply as the trace saw it.
struct ReplySeen {
    int status = -1;        // the status line's code; -1: no status line came
    bool complete = false;  // the whole body came (a reply taken to be decoded)
    std::string body;       // that body in plain form, whole
    // The reply was past what the library buffers (its header announced a
    // longer body, or more bytes came): a reply it could not take.
    bool tooLong = false;
    uint64_t received = 0;  // bytes received of it
    size_t headLength = 0;  // its header's length, once whole
    void Clear() { *this = ReplySeen(); }
};

// The collect report inside a call, as far as the trace shows it.
struct ReportSeen {
    bool connectFailed = false;  // no request went out: the connect failed with connectCode
    int32_t connectCode = 0;
    bool sent = false;  // its request went out
    ReplySeen reply;    // and what came back
};

class CallWatch {
public:
    // printer: -v's, or null for a silent watch.
    explicit CallWatch(TracePrinter *printer) : printer_(printer) {}

    // QDQVR_SetTraceHandler's handler; context: the watch.
    static void Handler(void *context, const QDQVR_TRACE_EVENT *event);

    // Forgets the last call: called before each library call. indicator:
    // the call's waiting indicator, or null; reportServer: what it shows
    // once the call's collect report connects ("the VIP server ...").
    void Begin(WaitIndicator *indicator, std::string reportServer);
    // The call returned: its indicator is gone.
    void CallOver() { indicator_ = nullptr; }

    // The last call's command: its reply, and how the call ended (its
    // attempts and time as the library counted them).
    const ReplySeen &Command() const { return command_; }
    bool Ended() const { return ended_; }
    int32_t Attempts() const { return attempts_; }
    uint32_t ElapsedMs() const { return elapsedMs_; }
    // Whether anything of a collect report was seen, and what.
    bool ReportBegun() const { return afterReply_ && (report_.sent || report_.connectFailed); }
    const ReportSeen &Report() const { return report_; }

private:
    void OnEvent(const QDQVR_TRACE_EVENT &event);
    static void Take(ReplySeen &reply, std::string &head, const std::string &bytes);

    TracePrinter *printer_;
    WaitIndicator *indicator_ = nullptr;
    std::string reportServer_;
    ReplySeen command_;
    std::string commandHead_;  // the command's reply bytes until its status line is whole
    // A complete reply of the call's command came: what follows in the same
    // call is its collect report.
    bool afterReply_ = false;
    ReportSeen report_;
    std::string reportHead_;
    bool ended_ = false;
    int32_t attempts_ = 0;
    uint32_t elapsedMs_ = 0;
};

// The VIP server's answer to a collect report, read from its plain body as
// the library reads it. decodes: the package layer's parser takes the body
// as a collect reply (false: the library refuses the reply, code 7); the
// members, which that reply package does not keep, are then read with the
// library's own JSON reader (an integer as it wraps it, a text as it
// unescapes it), each absent when the body has none.
struct CollectReply {
    bool decodes = false;
    bool haveResult = false;
    int64_t result = 0;
    bool haveTokenError = false;
    int64_t tokenError = 0;
    bool haveMessage = false;
    std::string message;
};
CollectReply ReadCollectReply(const std::string &body);

}  // namespace qdcli
