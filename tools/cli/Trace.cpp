// The trace printer: one section per event, the reply's pieces gathered
// until its plain body arrives, and the Shub frame read field by field with
// a cursor that checks every length against the bytes left, since a reply
// is the server's bytes.
#include "Trace.h"

#include <cstdio>
#include <cstring>

#include "Report.h"

namespace qdcli {

namespace {

// Little-endian fields of a frame, read in order; a read past the end
// marks the cursor bad and gives zeros.
class Cursor {
public:
    // The cursor keeps a reference and copies nothing, so the frame passed in must outlive it.
    explicit Cursor(const std::string &bytes) : bytes_(bytes) {}
    bool Ok() const { return ok_; }
    // Gives 0 once a read has failed, so the caller never takes the unread tail of a cut-off frame
    // for extra bytes after the fields.
    size_t Left() const { return ok_ ? bytes_.size() - at_ : 0; }
    // Works from the highest byte down: for the bytes 34 12 and width 2, v becomes 0x12, then
    // 0x1234. The width may be at most 8, or the upper bytes would be shifted out of v.
    uint64_t Uint(size_t width) {
        if (!Take(width)) return 0;
        uint64_t v = 0;
        for (size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += width;
        return v;
    }
    // The four bytes FF FF FF FF become -1 here. A negative count then runs no loop, and a
    // negative length is caught in Bytes.
    int32_t Int32() { return static_cast<int32_t>(static_cast<uint32_t>(Uint(4))); }
    std::string Bytes(int64_t length) {
        // The sign is tested before the cast, since -1 as a size_t would be a huge length. A
        // negative length gives an empty text and consumes nothing.
        if (length < 0 || !Take(static_cast<size_t>(length))) return "";
        std::string out = bytes_.substr(at_, static_cast<size_t>(length));
        at_ += static_cast<size_t>(length);
        return out;
    }
    // A byte array: its 32-bit length, then the bytes.
    std::string Array() { return Bytes(Int32()); }

private:
    // Only checks; the callers move at_ afterwards. Comparing n with the bytes left, not at_ + n
    // with the size, cannot overflow, and at_ never passes the size. Once false, ok_ stays false,
    // so every later read fails too.
    bool Take(size_t n) {
        if (ok_ && n > bytes_.size() - at_) ok_ = false;
        return ok_;
    }
    const std::string &bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

// The fields DescribeShubFrame reads before the command's own: four of 4 bytes and two of 2 bytes,
// 4 * 4 + 2 * 2 = 20.
constexpr size_t kHeaderSize = 20;
constexpr uint16_t kQueryVipCdn = QDVIP_CMD_QUERY_VIP_CDN;
constexpr uint16_t kQueryVipCdnResponse = QDVIP_CMD_QUERY_VIP_CDN_RESPONSE;

// Pads the name to 18 columns so that values line up; a longer name is kept whole. PrintBody
// relies on the line break at the end to split the text again.
std::string NamedLine(const std::string &name, const std::string &value) {
    std::string line = name;
    if (line.size() < 18) line.resize(18, ' ');
    return line + value + "\n";
}

std::string Hex(const std::string &bytes) {
    return bytes.empty()
               ? "(none)"
               : HexText(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// An id shorter than 16 bytes, even an empty one, is padded with zeros before PeerIdShown reads
// its fixed 16. A longer one is shown whole in hex, so nothing the frame holds is cut away.
std::string PeerId(const std::string &bytes) {
    unsigned char id[16] = {0};
    std::memcpy(id, bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
    return bytes.size() <= 16 ? PeerIdShown(id) : Hex(bytes);
}

// Each read moves the shared cursor, so the order of these statements is the frame's layout:
// moving or dropping one shifts every field after it.
void DescribeRequest(Cursor &c, std::string *out) {
    *out += NamedLine("(reserved)", std::to_string(c.Uint(8)));
    *out += NamedLine("peer id", PeerId(c.Array()));
    *out += NamedLine("(empty array)", std::to_string(c.Array().size()) + " bytes");
    const int32_t count = c.Int32();
    *out += NamedLine("resources", std::to_string(count));
    // The count comes from the frame and may be far too large. Testing Ok() on each round ends the
    // loop at the first resource that runs past the end, whose missing fields show as zero or
    // empty.
    for (int32_t i = 0; c.Ok() && i < count; ++i) {
        const std::string n = " " + std::to_string(i + 1);
        *out += NamedLine("resource" + n, std::to_string(c.Uint(4)) + " bytes");
        *out += NamedLine("  gcid", Hex(c.Array()));
        *out += NamedLine("  cid", Hex(c.Array()));
        *out += NamedLine("  file size", std::to_string(c.Uint(8)));
    }
}

void DescribeReply(Cursor &c, std::string *out) {
    *out += NamedLine("result", std::to_string(c.Uint(2)));
    const int32_t resources = c.Int32();
    *out += NamedLine("resources", std::to_string(resources));
    for (int32_t i = 0; c.Ok() && i < resources; ++i) {
        const std::string n = " " + std::to_string(i + 1);
        *out += NamedLine("resource" + n, std::to_string(c.Uint(4)) + " bytes");
        *out += NamedLine("  code", std::to_string(c.Uint(4)));
        const int32_t peers = c.Int32();
        *out += NamedLine("  peers", std::to_string(peers));
        for (int32_t p = 0; c.Ok() && p < peers; ++p) {
            // Each field is read into its own variable first: the operands of one long +
            // expression have no fixed order of evaluation, so reads placed there could take the
            // fields out of turn.
            const std::string length = std::to_string(c.Uint(4));
            const std::string id = PeerId(c.Array());
            const std::string address = PeerAddress(c.Uint(8));
            const std::string tcp = std::to_string(c.Uint(2));
            const std::string udp = std::to_string(c.Uint(2));
            const std::string level = std::to_string(c.Uint(4));
            const std::string use = std::to_string(c.Uint(4));
            const std::string capability = std::to_string(c.Uint(4));
            const std::string type = std::to_string(c.Uint(4));
            *out += NamedLine("  peer " + std::to_string(p + 1),
                              "id " + id + ", address " + address + ", tcp port " + tcp +
                                  ", udp port " + udp + ", res level " + level + ", use level " +
                                  use + ", capability " + capability + ", cdn type " + type + " (" +
                                  length + " bytes)");
        }
        // The servers follow directly after the last peer of the same resource, so their count can
        // be read only once the peer loop is done.
        const int32_t servers = c.Int32();
        *out += NamedLine("  servers", std::to_string(servers));
        for (int32_t s = 0; c.Ok() && s < servers; ++s) {
            const std::string length = std::to_string(c.Uint(4));
            const std::string url = c.Array();
            const std::string cookie = c.Array();
            *out +=
                NamedLine("  server " + std::to_string(s + 1),
                          "url \"" + url + "\", cookie \"" + cookie + "\" (" + length + " bytes)");
        }
    }
}

}  // namespace

// False means the bytes are not a frame this code can describe, and *lines is then left untouched.
bool DescribeShubFrame(const std::string &frame, std::string *lines) {
    if (frame.size() < kHeaderSize) return false;
    Cursor c(frame);
    std::string out = "Shub frame, decrypted (" + std::to_string(frame.size()) + " bytes)\n";
    out += NamedLine("protocol version", std::to_string(c.Uint(4)));
    out += NamedLine("sequence", std::to_string(c.Uint(4)));
    // The stated length is only shown. The bounds of every read come from the frame's real size.
    out += NamedLine("length", std::to_string(c.Uint(4)) + " (bytes after the first 12)");
    const uint64_t version = c.Uint(4);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08llX", static_cast<unsigned long long>(version));
    out += NamedLine("client version", std::to_string(version) + " (" + hex + ")");
    out += NamedLine("reserved", std::to_string(c.Uint(2)));
    const uint64_t type = c.Uint(2);
    if (type == kQueryVipCdn) {
        out += NamedLine("command type", std::to_string(type) + " (query VIP CDN)");
        DescribeRequest(c, &out);
    } else if (type == kQueryVipCdnResponse) {
        out += NamedLine("command type", std::to_string(type) + " (query VIP CDN reply)");
        DescribeReply(c, &out);
    } else {
        return false;
    }
    // A frame that is cut short still counts as described: the fields before the cut are useful in
    // a trace, and this line explains the zeros and empty values after it.
    if (!c.Ok()) out += "(the frame ends before its fields do)\n";
    if (c.Left() > 0)
        out += NamedLine("(after the fields)", Hex(frame.substr(frame.size() - c.Left())));
    *lines = out;
    return true;
}

TracePrinter::TracePrinter(std::ostream &out)
    : out_(out), start_(std::chrono::steady_clock::now()) {}

// The context must be the TracePrinter itself, since the cast back from void * is unchecked.
void TracePrinter::Handler(void *context, const QDQVR_TRACE_EVENT *event) {
    if (context != nullptr && event != nullptr)
        static_cast<TracePrinter *>(context)->OnEvent(*event);
}

std::string TracePrinter::Since() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    return "+" + std::to_string(ms) + " ms";
}

void TracePrinter::Line(const char *mark, const std::string &text) {
    // The library keeps the token out of every trace; WriteLine keeps it out
    // of the output should a trace ever hold it, plain or escaped.
    WriteLine(out_, std::string(mark) + (text.empty() ? "" : " ") + text);
}

// Splits at CR LF; a last line without one is printed as well. For "A", CR LF, "B" the pieces are
// 0 to 1 and 3 to 4, then at is 6 and the loop ends. The bare mark printed last stands for the
// blank line after the headers.
void TracePrinter::PrintHead(const char *mark, const std::string &head) {
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        Line(mark, head.substr(at, end - at));
        at = end + 2;
    }
    Line(mark, "");
}

void TracePrinter::PrintBody(const char *mark, const std::string &body) {
    std::string fields;
    if (DescribeShubFrame(body, &fields)) {
        size_t at = 0;
        while (at < fields.size()) {
            // The search cannot fail, because the described text ends with a line break.
            const size_t end = fields.find('\n', at);
            Line(mark, "  " + fields.substr(at, end - at));
            at = end + 1;
        }
    } else if (!body.empty()) {
        Line(mark, body);
    }
}

// Prints gathered pieces that no reply event claimed. It runs before a connect, request or call
// end is printed, so that they appear ahead of it and do not mix with the next reply.
void TracePrinter::Flush() {
    if (raw_.empty()) return;
    Line("*", Since() + " reply from " + where_ + ", as received (" + std::to_string(raw_.size()) +
                  " bytes, not taken as a reply)");
    // Without a blank line end is npos, and the substr below takes everything as headers.
    const size_t end = raw_.find("\r\n\r\n");
    PrintHead("<", raw_.substr(0, end));
    if (end != std::string::npos) PrintBody("<", raw_.substr(end + 4));
    raw_.clear();
}

void TracePrinter::OnEvent(const QDQVR_TRACE_EVENT &e) {
    const std::string where =
        std::string(e.pszHost != nullptr ? e.pszHost : "?") + ":" + std::to_string(e.usPort);
    // The data is copied by length, so zero bytes inside a frame survive. The length is signed and
    // is tested before the cast.
    const std::string data =
        e.pbData != nullptr && e.lLength > 0
            ? std::string(reinterpret_cast<const char *>(e.pbData), static_cast<size_t>(e.lLength))
            : std::string();
    switch (e.lKind) {
        case QDQVR_TRACE_CONNECT:
            Flush();
            Line("*", Since() + " connect to " + where + ": " +
                          (e.lResult == QDQVR_OK ? std::string("connected")
                                                 : "result code " + std::to_string(e.lResult) +
                                                       ": " + QDQVR_StrError(e.lResult)) +
                          " (" + std::to_string(e.ulElapsedMs) + " ms)");
            break;
        case QDQVR_TRACE_REQUEST: {
            Flush();
            Line("*", Since() + " request to " + where + " (plain form, the token masked)");
            const size_t end = data.find("\r\n\r\n");
            PrintHead(">", data.substr(0, end));
            if (end != std::string::npos) PrintBody(">", data.substr(end + 4));
            break;
        }
        case QDQVR_TRACE_REPLY_RAW:
            // Stops gathering at 1 MiB to bound memory. The size is tested before the append, so
            // the last piece may go past that mark.
            if (raw_.size() < (1u << 20)) raw_ += data;
            where_ = where;
            break;
        // No Flush here: the headers still have to come from raw_, while the body comes from the
        // event in plain form. Clearing raw_ afterwards keeps the next Flush from printing the
        // same reply again.
        case QDQVR_TRACE_REPLY: {
            Line("*", Since() + " reply from " + where + " (" + std::to_string(raw_.size()) +
                          " bytes; the body in plain form)");
            PrintHead("<", raw_.substr(0, raw_.find("\r\n\r\n")));
            PrintBody("<", data);
            raw_.clear();
            break;
        }
        case QDQVR_TRACE_CALL_END:
            Flush();
            Line("*", Since() + " " + (e.pszCall != nullptr ? e.pszCall : "call") + " returned " +
                          std::to_string(e.lResult) + " (" + QDQVR_StrError(e.lResult) +
                          "), HTTP status " +
                          (e.lStatus < 0 ? std::string("none") : std::to_string(e.lStatus)) + ", " +
                          std::to_string(e.lAttempts) +
                          (e.lAttempts == 1 ? " attempt, " : " attempts, ") +
                          std::to_string(e.ulElapsedMs) + " ms");
            break;
        default:
            break;
    }
}

}  // namespace qdcli
