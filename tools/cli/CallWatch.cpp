// The call watch (see CallWatch.h): each trace event read for what it says
// about the reply and the collect report, then passed on to -v's printer.
#include "CallWatch.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "qdvip_package.h"

namespace qdcli {

namespace {

constexpr size_t kMaxBodyKept = 64 * 1024;
constexpr size_t kMaxHead = 8 * 1024;  // a header longer than this is not read

// "HTTP/1.1 200 OK": the code after the first space, or -1.
int StatusOf(const std::string &line) {
    const size_t space = line.find(' ');
    if (line.compare(0, 5, "HTTP/") != 0 || space == std::string::npos) return -1;
    int code = 0;
    size_t i = space + 1, digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits)
        code = code * 10 + (line[i] - '0');
    return digits == 3 ? code : -1;
}

// The Content-Length header's value in a whole header, or -1.
int64_t ContentLength(const std::string &head) {
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        static const char kName[] = "content-length:";
        size_t i = at + 2, k = 0;
        for (; kName[k] != '\0' && i < head.size(); ++i, ++k)
            if (std::tolower(static_cast<unsigned char>(head[i])) != kName[k]) break;
        if (kName[k] != '\0') continue;
        while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
        int64_t v = 0;
        size_t digits = 0;
        for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 18; ++i, ++digits)
            v = v * 10 + (head[i] - '0');
        return digits > 0 ? v : -1;
    }
    return -1;
}

}  // namespace

void CallWatch::Handler(void *context, const QDQVR_TRACE_EVENT *event) {
    if (context == nullptr || event == nullptr) return;
    CallWatch *watch = static_cast<CallWatch *>(context);
    watch->OnEvent(*event);
    if (watch->printer_ != nullptr) TracePrinter::Handler(watch->printer_, event);
}

void CallWatch::Begin(WaitIndicator *indicator, std::string reportServer) {
    indicator_ = indicator;
    reportServer_ = std::move(reportServer);
    command_.Clear();
    commandHead_.clear();
    afterReply_ = false;
    report_ = ReportSeen();
    reportHead_.clear();
    ended_ = false;
    attempts_ = 0;
    elapsedMs_ = 0;
}

void CallWatch::Take(ReplySeen &reply, std::string &head, const std::string &bytes) {
    constexpr uint64_t kMaxBuffer = QDVIP_PARSER_MAX_BUFFER;
    reply.received += bytes.size();
    if (reply.received > kMaxBuffer) reply.tooLong = true;
    if (reply.headLength > 0 || head.size() > kMaxHead) return;
    head += bytes;
    const size_t line = head.find("\r\n");
    if (line != std::string::npos && reply.status < 0)
        reply.status = StatusOf(head.substr(0, line));
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    reply.headLength = end + 4;
    const int64_t length = ContentLength(head.substr(0, end + 2));
    if (length >= 0 && reply.headLength + static_cast<uint64_t>(length) > kMaxBuffer)
        reply.tooLong = true;
}

void CallWatch::OnEvent(const QDQVR_TRACE_EVENT &e) {
    const std::string data =
        e.pbData != nullptr && e.lLength > 0
            ? std::string(reinterpret_cast<const char *>(e.pbData), static_cast<size_t>(e.lLength))
            : std::string();
    switch (e.lKind) {
        case QDQVR_TRACE_CONNECT:
            if (afterReply_ && indicator_ != nullptr && !reportServer_.empty())
                indicator_->SetWhat(reportServer_);
            if (afterReply_ && !report_.sent) {
                report_.connectFailed = e.lResult != QDQVR_OK;
                report_.connectCode = e.lResult;
            }
            break;
        case QDQVR_TRACE_REQUEST:
            // A request (or a resend) starts a new reply to watch.
            if (afterReply_) {
                report_.sent = true;
                report_.connectFailed = false;
                report_.reply.Clear();
                reportHead_.clear();
            } else {
                command_.Clear();
                commandHead_.clear();
            }
            break;
        case QDQVR_TRACE_REPLY_RAW:
            if (afterReply_)
                Take(report_.reply, reportHead_, data);
            else
                Take(command_, commandHead_, data);
            break;
        case QDQVR_TRACE_REPLY: {
            ReplySeen &reply = afterReply_ ? report_.reply : command_;
            reply.complete = true;
            reply.body = data.substr(0, kMaxBodyKept);
            afterReply_ = true;
            break;
        }
        case QDQVR_TRACE_CALL_END:
            ended_ = true;
            attempts_ = e.lAttempts;
            elapsedMs_ = e.ulElapsedMs;
            break;
        default:
            break;
    }
}

bool ReplyResult(const std::string &body, int64_t *result) {
    // The replies are flat at the top; "result" comes first in them.
    const size_t key = body.find("\"result\"");
    if (key == std::string::npos) return false;
    size_t i = key + 8;
    while (i < body.size() && (body[i] == ' ' || body[i] == ':')) ++i;
    const size_t start = i;
    if (i < body.size() && body[i] == '-') ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9' && i - start < 18) ++i;
    if (i == start || (i == start + 1 && body[start] == '-')) return false;
    *result = std::strtoll(body.substr(start, i - start).c_str(), nullptr, 10);
    return true;
}

}  // namespace qdcli
