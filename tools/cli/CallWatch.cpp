// The call watch (see CallWatch.h): each trace event read for what it says
// about the reply and the collect report, then passed on to -v's printer.
#include "CallWatch.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qdvip_package.h"

namespace qdcli {

namespace {

// Listens to the trace of one library call and works out what its result code leaves out. Events
// enter through Handler, and OnEvent sorts them by kind into two records: the command's reply and
// the collect report. The afterReply_ flag chooses between them; it turns true at the first
// complete reply and stays so until Begin, which must therefore run before each call. Take pieces
// a reply's header together from raw chunks to get its status and length. The JSON helpers work
// apart from that state, on body text handed to them.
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
            // Until the report's request goes out, the latest connect counts: a success after a
            // failed try clears the failure. Later connects leave it alone.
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
            // Picked before afterReply_ changes: the first complete reply is the command's, and
            // only what follows goes to the report.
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

namespace {

void SkipSpace(const std::string &s, size_t *i) {
    while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t' || s[*i] == '\r' || s[*i] == '\n')) ++*i;
}

// The end of the JSON string that starts at s[i] (its opening quote), past
// its closing quote, or npos.
size_t StringEnd(const std::string &s, size_t i) {
    for (++i; i < s.size(); ++i) {
        // The character after a backslash is skipped, so an escaped quote does not end the string:
        // for "a\"b" starting at 0 the result is 6.
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return std::string::npos;
}

// The end of the JSON value at s[i], or npos: strings by their quotes,
// objects and arrays by their depth, numbers and words up to a delimiter.
size_t ValueEnd(const std::string &s, size_t i) {
    if (i >= s.size()) return std::string::npos;
    if (s[i] == '"') return StringEnd(s, i);
    if (s[i] != '{' && s[i] != '[') {
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
               s[i] != '\t' && s[i] != '\r' && s[i] != '\n')
            ++i;
        return i;
    }
    // One count serves braces and brackets. In {"a":[1]} it goes 1, 2, 1, 0, and the result is 9.
    // The first character is an opener, so the count is never lowered from zero.
    size_t depth = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '"') {
            i = StringEnd(s, i);
            if (i == std::string::npos) return i;
            // The loop's own step then lands just past the closing quote; brackets inside strings
            // are thus not counted.
            --i;
        } else if (s[i] == '{' || s[i] == '[') {
            ++depth;
        } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

// The raw text of the top-level member key of a JSON object, or false.
bool Member(const std::string &body, const std::string &key, std::string *raw) {
    size_t i = 0;
    SkipSpace(body, &i);
    if (i >= body.size() || body[i] != '{') return false;
    // The name is compared with its quotes and undecoded, so a name written with escapes does not
    // match.
    const std::string quoted = "\"" + key + "\"";
    for (++i;;) {
        SkipSpace(body, &i);
        if (i >= body.size() || body[i] != '"') return false;
        const size_t nameEnd = StringEnd(body, i);
        if (nameEnd == std::string::npos) return false;
        const bool match = body.compare(i, nameEnd - i, quoted) == 0;
        i = nameEnd;
        SkipSpace(body, &i);
        if (i >= body.size() || body[i] != ':') return false;
        ++i;
        SkipSpace(body, &i);
        // Skipping the whole value is what keeps the search at the top level: members of nested
        // objects are never compared.
        const size_t end = ValueEnd(body, i);
        if (end == std::string::npos) return false;
        if (match) {
            *raw = body.substr(i, end - i);
            return true;
        }
        i = end;
        SkipSpace(body, &i);
        if (i >= body.size() || body[i] != ',') return false;
        ++i;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at s[i], or -1.
long Unit(const std::string &s, size_t i) {
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        const int d = HexValue(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// cp must be at most 0x10FFFF and no surrogate, which ReplyText sees to. 0xE9 becomes the two
// bytes C3 A9.
void AppendUtf8(std::string *out, unsigned long cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool ReplyNumber(const std::string &body, const char *key, int64_t *value) {
    std::string raw;
    if (!Member(body, key, &raw)) return false;
    size_t i = raw[0] == '-' ? 1 : 0;
    // At most 18 digits, so strtoll cannot overflow. An empty text or a lone minus is refused
    // here, a fraction or a quoted number by the loop below; value is then left as it was.
    if (i >= raw.size() || raw.size() - i > 18) return false;
    for (size_t k = i; k < raw.size(); ++k)
        if (raw[k] < '0' || raw[k] > '9') return false;
    *value = std::strtoll(raw.c_str(), nullptr, 10);
    return true;
}

bool ReplyResult(const std::string &body, int64_t *result) {
    return ReplyNumber(body, "result", result);
}

bool ReplyText(const std::string &body, const char *key, std::string *text) {
    std::string raw;
    if (!Member(body, key, &raw) || raw.size() < 2 || raw[0] != '"') return false;
    // Cleared only once a string is found; a bad escape later returns false with the part decoded
    // so far still in text.
    text->clear();
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        if (raw[i] != '\\') {
            *text += raw[i];
            continue;
        }
        const char c = raw[++i];
        static const char kFrom[] = "\"\\/bfnrt", kTo[] = "\"\\/\b\f\n\r\t";
        const char *at = c != '\0' ? std::strchr(kFrom, c) : nullptr;
        if (at != nullptr) {
            *text += kTo[at - kFrom];
            continue;
        }
        long cp = c == 'u' ? Unit(raw, i + 1) : -1;
        if (cp < 0) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && raw.compare(i + 1, 2, "\\u") == 0) {
            const long low = Unit(raw, i + 3);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
        }
        // A surrogate left without its partner has no UTF-8 form and becomes the replacement
        // character.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(text, static_cast<unsigned long>(cp));
    }
    return true;
}

}  // namespace qdcli
