// The call watch (see CallWatch.h): each trace event read for what it says
// about the reply and the collect report, then passed on to -v's printer.
#include "CallWatch.h"

#include <cctype>
#include <cstdint>
#include <utility>

#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

namespace qdcli {

namespace {

constexpr size_t kMaxHead = 8 * 1024;  // a header longer than this is not read

// "HTTP/1.1 200 OK": the code after the first space, or -1.
int StatusOf(const std::string &line) {
    const size_t space = line.find(' ');
    if (line.compare(0, 5, "HTTP/") != 0 || space == std::string::npos) return -1;
    int code = 0;
    size_t i = space + 1, digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits)
        code = code * 10 + (line[i] - '0');
    // A code needs three digits: "HTTP/1.1 20" gives -1, while digits past the third are not
    // looked at.
    return digits == 3 ? code : -1;
}

// The Content-Length header's value in a whole header, or -1.
int64_t ContentLength(const std::string &head) {
    // Each turn starts at the CRLF in front of a header line, which leaves the status line out.
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        static const char kName[] = "content-length:";
        size_t i = at + 2, k = 0;
        for (; kName[k] != '\0' && i < head.size(); ++i, ++k)
            if (std::tolower(static_cast<unsigned char>(head[i])) != kName[k]) break;
        if (kName[k] != '\0') continue;
        while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
        int64_t v = 0;
        size_t digits = 0;
        // Eighteen digits cannot overflow 64 bits.
        for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 18; ++i, ++digits)
            v = v * 10 + (head[i] - '0');
        return digits > 0 ? v : -1;
    }
    return -1;
}

}  // namespace

// Static with a context pointer because the library calls back through a plain function. The watch
// takes the event in before the printer gets the same event.
void CallWatch::Handler(void *context, const QDQVR_TRACE_EVENT *event) {
    if (context == nullptr || event == nullptr) return;
    CallWatch *watch = static_cast<CallWatch *>(context);
    watch->OnEvent(*event);
    if (watch->printer_ != nullptr) TracePrinter::Handler(watch->printer_, event);
}

// Everything but the printer is reset, so nothing of an earlier call can be taken for this one's.
// The indicator is only borrowed: it must live until CallOver drops the pointer.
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
    // Counted before the early return below, so body bytes still count once the header is done,
    // and a reply without a Content-Length can turn out too long.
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
    // With "HTTP/1.1 200 OK" and "Content-Length: 5" as the whole header, end is 34 and headLength
    // 38, so the announced total is 43 bytes.
    const int64_t length = ContentLength(head.substr(0, end + 2));
    // -1 has to be ruled out first: cast to unsigned it would pass for a huge length.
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
            reply.body = data;  // within the parser's buffer, QDVIP_PARSER_MAX_BUFFER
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

namespace {

// Whether the library's HTTP parser, expecting a commit collect task reply,
// makes a reply package of the body (under a header of its own: the body is
// what the library decoded, whatever header it came with).
bool LibraryDecodesCollectReply(const std::string &body) {
    void *parser = QDVIP_CreateHttpPackageParser();
    if (parser == nullptr) return false;
    QDVIP_PackageParserSetExpectCommandType(parser, QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    bool decodes = false;
    if (reply.size() <= static_cast<size_t>(INT32_MAX) &&
        QDVIP_PushPackageData(parser, reinterpret_cast<const unsigned char *>(reply.data()),
                              static_cast<int32_t>(reply.size())) == 0) {
        void *package = QDVIP_PopPackage(parser);
        decodes = package != nullptr;
        if (package != nullptr) QDVIP_PackageRelease(package);
    }
    QDVIP_DestroyPackageParser(parser);
    return decodes;
}

CollectReply *ReplyOf(void *context) { return static_cast<CollectReply *>(context); }

int ReadResult(const char *text, int length, void *context) {
    long long value = 0;
    const int used = qd_json_read_int64(text, length, &value);
    if (used >= 0) {
        ReplyOf(context)->haveResult = true;
        ReplyOf(context)->result = value;
    }
    return used;
}

int ReadTokenError(const char *text, int length, void *context) {
    long long value = 0;
    const int used = qd_json_read_int64(text, length, &value);
    if (used >= 0) {
        ReplyOf(context)->haveTokenError = true;
        ReplyOf(context)->tokenError = value;
    }
    return used;
}

int ReadMessage(const char *text, int length, void *context) {
    int capacity = 0;  // measured first: minus the text's length
    if (qd_json_read_string(text, length, nullptr, &capacity) < 0) return -1;
    std::string message(static_cast<size_t>(-capacity) + 1, '\0');
    capacity = static_cast<int>(message.size());
    const int used = qd_json_read_string(text, length, &message[0], &capacity);
    if (used < 0 || capacity < 0) return -1;
    message.resize(static_cast<size_t>(capacity));
    ReplyOf(context)->haveMessage = true;
    ReplyOf(context)->message = std::move(message);
    return used;
}

// The members the library's collect reply table reads, in byte order.
const qd_json_value_parser kCollectMembers[] = {
    {"message", ReadMessage},
    {"result", ReadResult},
    {"token_error", ReadTokenError},
};

}  // namespace

CollectReply ReadCollectReply(const std::string &body) {
    CollectReply reply;
    reply.decodes = LibraryDecodesCollectReply(body);
    if (!reply.decodes || body.size() > static_cast<size_t>(INT32_MAX)) return reply;
    CollectReply members;
    const int count = static_cast<int>(sizeof kCollectMembers / sizeof kCollectMembers[0]);
    if (qd_json_parse(kCollectMembers, count, body.data(), static_cast<int>(body.size()),
                      &members) >= 0) {
        members.decodes = true;
        reply = std::move(members);
    }
    return reply;
}

}  // namespace qdcli
