// The reference server, run in-process on ephemeral loopback ports and
// driven over real sockets: hand-built requests in the library's exact wire
// form (JSON by nlohmann, digests and frame encryption by OpenSSL, written
// here and not taken from the server), httplib::Client for the control
// endpoints, libcurl where curl's own habits matter, the built program for
// its command line. Valid requests of each kind, malformed ones, faults,
// ports, idle connections, refusals of bad input, what the log may show.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Faults.h"
#include "RefServer.h"
#include "Services.h"
#include "StateStore.h"
#include "WireText.h"
#include "qd_codec.h"

// Exercises the server end to end by building a request, sending it over a socket and checking the
// decoded answer. An Identity and Tasks feed a Body, which grows the JSON and its digest side by
// side until Sign closes it; Connection carries the bytes and returns a Reply. Hub queries pass
// through QueryBody, PlainFrame and WireFrame on the way out and DecodeReply on the way back. The
// fixture starts a server with a pinned clock before each of its tests and gathers log lines under
// a mutex. Balance, fault rules and log persist between requests of one test, so the order of the
// calls matters.
extern char **environ;

namespace {

using ojson = nlohmann::ordered_json;

// The fixture pins the server's clock to this value and Identity stamps requests with it, so the
// age check never depends on real time. A stale request is made by subtracting from it, as with
// kNow - 301.
constexpr int64_t kNow = 1700000000;
const char kToken[] = "demo-token";
const char kPartner[] = "partner-7";
const char kPeer[] = "PEER000000000042";
// Resources of the default data set.
const char kIsoGcid[] = "1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4";
const char kIsoCid[] = "7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B";
// 3 GiB, which fits the demo account's 10 GiB: a commit leaves 10737418240 - 3221225472 =
// 7516192768.
constexpr uint64_t kIsoSize = 3221225472ull;
const char kBigGcid[] = "2A4C6E8001234567890ABCDEF0123456789ABCDE";
// 20 GiB, twice what the demo account holds, so that a commit of it is refused for lack of traffic
// (402).
constexpr uint64_t kBigSize = 21474836480ull;
const char kFlakyGcid[] = "4C6E8A0C23456789012CDEF0123456789ABCDEF0";
const char kUnknownGcid[] = "00112233445566778899AABBCCDDEEFF00112233";
constexpr int64_t kTenGiB = 10737418240ll;

// Set up during static initialisation, before any test runs. The server and the HTTP clients share
// this process, and a write to a socket whose peer has closed would otherwise end the whole test
// program.
const bool kIgnoreSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// ---- Independent encoders, on OpenSSL and the standard library ----

std::string Md5(const std::string &bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The result is the 16 raw digest bytes, not text. Frame keys use them as they are; the
    // "check" member needs them passed through Hex.
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(d), n);
}

// Upper-case digits matter here: the server refuses a "check" written in lower case with 1006.
std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Encodes with the given 64-character alphabet and pads with '='. The alphabet is a parameter
// because file names and the channel body use different ones. Empty input gives an empty string.
std::string Base64(const std::string &bytes, const char *alphabet) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = 0;
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        for (size_t k = 0; k < 3; ++k) {
            // Bytes missing from the last group count as zero, so the shifts below need no special
            // case. The cast to unsigned char stops a byte above 0x7F from sign-extending over the
            // bits already gathered.
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        }
        // n input bytes yield n + 1 characters and the rest are '='. For the single byte 'x'
        // (0x78), v is 0x780000, the first two indexes are 30 and 0, and the result under the name
        // alphabet is "eA==".
        for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[v >> (18 - 6 * k) & 63] : '=';
    }
    return out;
}

// File names travel in this form in the JSON and in the digest alike. The last two characters are
// '*' and '-' in place of the standard '+' and '/', so an encoded name never contains a solidus.
std::string NameB64(const std::string &name) {
    return Base64(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-");
}

std::string BodyWrap(const std::string &text) { return Base64(text, QDVIP_BODY_ALPHABET); }

// Reverses BodyWrap for channel replies. It is lenient: an unknown character counts as zero and a
// last group of fewer than four characters is dropped. A damaged reply therefore shows up when
// Json fails to parse the text.
std::string BodyUnwrap(const std::string &text) {
    const std::string alphabet = QDVIP_BODY_ALPHABET;
    std::string out;
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const size_t d = c == '=' ? 0 : alphabet.find(c);
            pad += c == '=';
            v = v << 6 | static_cast<uint32_t>(d == std::string::npos ? 0 : d);
        }
        // Each '=' takes one byte off the group: no padding gives three bytes, "eA==" has two and
        // gives one.
        for (int k = 0; k < 3 - pad; ++k) out += static_cast<char>(v >> (16 - 8 * k) & 0xFF);
    }
    return out;
}

// One AES-128 pass in ECB mode, in either direction. The key must be 16 bytes, which Md5 supplies,
// and the data must be whole 16-byte blocks, because the cipher is told to add no padding of its
// own.
std::string Aes(const std::string &key, const std::string &data, bool encrypt) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                      reinterpret_cast<const unsigned char *>(key.data()), nullptr,
                      encrypt ? 1 : 0);
    // Padding stays in the callers' hands: WireFrame has to be able to write wrong padding on
    // purpose, and DecodeReply checks the padding bytes itself instead of having OpenSSL strip
    // them.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n,
                     reinterpret_cast<const unsigned char *>(data.data()),
                     static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[0]) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Appends the low bytes of v, least significant first. Put(out, 1003, 2) appends 0xEB 0x03, since
// 1003 is 0x03EB.
void Put(std::string &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// Reads what Put writes and moves pos on. Bytes past the end read as zero, but pos still advances
// by the full width, so a reply that is too short ends with pos beyond its length and fails the
// length comparisons in DecodeReply.
uint64_t Get(const std::string &in, size_t &pos, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && pos + i < in.size(); ++i) {
        v |= static_cast<uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    }
    pos += bytes;
    return v;
}

// Turns pairs of hex digits into bytes: a 40-digit gcid or cid gives 20. An empty string stays
// empty, which a hub query uses for "not given"; a character that is no hex digit makes std::stoi
// throw.
std::string Raw20(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// ---- Requests in the library's form ----

struct Task {
    std::string url = "http://mirror.example.org/pub/file.bin";
    std::string name = "file.bin";
    // Upper-case hex of 40 digits, or empty when the resource is named by the other id alone. The
    // server refuses lower case, and refuses a request with both ids empty, with 1005.
    std::string gcid;
    std::string cid;
    uint64_t size = 0;
    std::string refer = "http://mirror.example.org/pub/";
    // The quotes are deliberate: their JSON escape differs from the raw text, so a digest taken
    // over the escaped form comes out different and can be told apart in the malformed cases.
    std::string cookies = "sid=\"abc/def\"";
};

Task Iso() {
    Task t;
    t.name = "debian-live-12.iso";
    t.gcid = kIsoGcid;
    t.cid = kIsoCid;
    t.size = kIsoSize;
    return t;
}

// Leaves the cid empty and keeps the default name and URL, for tests that name a resource by gcid
// alone.
Task WithGcid(const char *gcid, uint64_t size) {
    Task t;
    t.gcid = gcid;
    t.size = size;
    return t;
}

// The defaults describe a request the server accepts. A test changes one field before the body is
// built, so that the digest covers the changed value and the refusal concerns that field alone.
struct Identity {
    std::string token = kToken;
    std::string partner = kPartner;
    std::string peer = kPeer;
    int64_t version = 118227400;
    int64_t timestamp = kNow;
};

// Body members in order, and the digest over their values in the same
// order; Sign appends "check".
struct Body {
    ojson json;
    std::string digest;

    // The members go in the order the server demands; ordered_json preserves it, and the same
    // members in another order are refused with 1004.
    explicit Body(const Identity &id) {
        json["access_token"] = id.token;
        json["partner_id"] = id.partner;
        json["peerid"] = id.peer;
        json["client_version"] = id.version;
        json["timestamp"] = id.timestamp;
        // client_version is sent but has no part in the digest. The pieces are joined without
        // separators, and the timestamp goes in as decimal text.
        digest = id.token + id.partner + id.peer + std::to_string(id.timestamp);
    }
    // Returns the one-element array for "sta" and adds its values to the digest in member order:
    // gcid, cid, size, the file index as "0", then the encoded name. An empty gcid or cid adds
    // nothing to the digest, though its member is still sent.
    ojson Sta(const Task &t) {
        digest += t.gcid + t.cid + std::to_string(t.size) + "0" + NameB64(t.name);
        return ojson::array({ojson{{"gcid", t.gcid},
                                   {"cid", t.cid},
                                   {"filesize", t.size},
                                   {"fileindex", 0},
                                   {"filename", NameB64(t.name)}}});
    }
    // Describes one task for the flux, channel and collect bodies. With collect set it adds the
    // referring URL and the cookies, which the collect request must have: leaving out "cookies" is
    // refused with 1004.
    ojson TaskObject(const Task &t, bool collect) {
        ojson o;
        o["url"] = t.url;
        o["name"] = NameB64(t.name);
        o["res_type"] = 0;
        o["res_id"] = "";
        // This has to run before Sta, which appends to the same digest. The "0" stands for
        // res_type; res_id is empty and so adds nothing.
        digest += t.url + NameB64(t.name) + "0";
        o["sta"] = Sta(t);
        if (collect) {
            o["refer_url"] = t.refer;
            o["cookies"] = t.cookies;
            digest += t.refer + t.cookies;
        }
        return o;
    }
    // Call this last. It hashes whatever the digest has gathered, so a value added afterwards
    // would be missing from "check", and "check" must also be the final member. dump() without an
    // indent matters too, because the server refuses white space between tokens with 1003.
    std::string Sign() {
        json["check"] = Hex(Md5(digest));
        return json.dump();
    }
};

// Serves the query, commit and channel paths, which share one shape. An empty task list still
// writes "mta":[], and the query path accepts nothing else: a task there is refused with 1005.
std::string FluxBody(const Identity &id, const std::vector<Task> &tasks) {
    Body b(id);
    b.json["mta"] = ojson::array();
    for (const Task &t : tasks) b.json["mta"].push_back(b.TaskObject(t, false));
    return b.Sign();
}

// Here the resource's members sit at the top level, not inside a task. The digest therefore takes
// res_type first, then gcid, cid, size and name, and there is no file index.
std::string VipUrlBody(const Identity &id, const Task &t) {
    Body b(id);
    b.json["res_type"] = 0;
    b.json["res_id"] = "";
    b.json["gcid"] = t.gcid;
    b.json["cid"] = t.cid;
    b.json["filesize"] = t.size;
    b.json["filename"] = NameB64(t.name);
    b.digest += "0" + t.gcid + t.cid + std::to_string(t.size) + NameB64(t.name);
    return b.Sign();
}

// Carries a single object under "mt", where the flux bodies carry an array under "mta".
std::string CollectBody(const Identity &id, const Task &t) {
    Body b(id);
    b.json["mt"] = b.TaskObject(t, true);
    return b.Sign();
}

const char kSubmit[] = "/high_speed_channel/submit_flux";
const char kQuery[] = "/high_speed_channel/query_flux";
// The one path whose request and reply bodies are wrapped by BodyWrap; Call picks the wrapping by
// comparing with this string.
const char kChannel[] = "/high_speed_channel/use_speedup_channel";
const char kVipUrl[] = "/high_speed_channel/get_vip_url";
const char kCollect[] = "/high_speed_channel/commit_collect_resource";

// Spelling, order and number of these lines are all checked by the server, the blank after an
// empty value included in what is sent. The malformed cases edit the lines by index (2 is
// Connection, 4 User-Agent, 6 Cookie, 7 Content-Length), so a change of order here must be carried
// over there.
std::vector<std::string> VipHeaderLines(const std::string &path, size_t length) {
    return {"POST " + path + " HTTP/1.1",
            "Content-Type: application/octet-stream",
            "Connection: Keep-Alive",
            "Accept: */*",
            "User-Agent: ",
            "Host: 127.0.0.1",
            "Cookie: ",
            "Content-Length: " + std::to_string(length)};
}

// Ends each line with CRLF and puts an empty line before the body. Nothing is derived from the
// body, so a test can pair any Content-Length with any body.
std::string Join(const std::vector<std::string> &lines, const std::string &body) {
    std::string out;
    for (const std::string &l : lines) out += l + "\r\n";
    return out + "\r\n" + body;
}

std::string VipRequestBytes(const std::string &path, const std::string &body) {
    return Join(VipHeaderLines(path, body.size()), body);
}

// ---- A raw HTTP exchange over a loopback socket ----

struct Reply {
    int status = 0;  // 0: closed without a reply
    std::vector<std::string> headerLines;
    std::map<std::string, std::string> headers;  // lower-case names, last value wins
    std::string body;
    bool ok() const { return status != 0; }
    // A header that is absent and one that is empty both come back as an empty string. Names must
    // be asked for in lower case, as Read stores them.
    std::string Header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One TCP connection that can carry several exchanges in turn. Bytes received beyond the current
// reply stay in pending_ for the next one. The destructor closes the descriptor, so an object must
// not be copied; where many are kept they are held by unique_ptr.
class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A read gives up after 10 s, so a server that never answers makes a test fail and not
        // hang.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The outcome is only stored here; Send reports a failed connect as a test failure.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Connection() { ::close(fd_); }

    // Loops because send may take only part of the bytes. An error ends the loop quietly: the
    // server may refuse a request and close before it has read everything, and what it answered
    // can still be read.
    void Send(const std::string &bytes) {
        EXPECT_TRUE(connected_);
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    Reply Exchange(const std::string &bytes) {
        Send(bytes);
        return Read();
    }

    // True when the server has closed its side: the next read ends at once.
    bool PeerClosed() {
        char c;
        // Waits for up to the receive time-out. Only an orderly close gives 0; a time-out or a
        // reset gives -1 and counts as not closed. Bytes left over from the last reply also make
        // the answer false, so extra output after a reply is noticed.
        return pending_.empty() && ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    // Adds one chunk to pending_. A close, an error and a time-out all come back as false, which
    // the callers treat alike as the end of the input.
    bool Fill() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    // Gathers input up to the blank line, splits the head into lines, then takes Content-Length
    // bytes as the body. If the connection ends before the head is complete, the untouched Reply
    // with status 0 is returned, and ok() is false.
    Reply Read() {
        Reply r;
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return r;
        }
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        size_t pos = 0;
        while (pos <= head.size()) {
            const size_t eol = head.find("\r\n", pos);
            r.headerLines.push_back(
                head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
            // The blank line was cut off together with the last line's CRLF, so the last header
            // line is the one without an end mark. It is stored first and the loop stops after it.
            if (eol == std::string::npos) break;
            pos = eol + 2;
        }
        // In "HTTP/1.1 200 OK" the version and the blank take nine characters, so the three digits
        // of the status begin at index 9.
        r.status = std::stoi(r.headerLines[0].substr(9, 3));
        for (size_t i = 1; i < r.headerLines.size(); ++i) {
            const std::string &l = r.headerLines[i];
            std::string name = l.substr(0, l.find(':'));
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Skips the colon and the one blank after it; the replies are expected to write "Name:
            // value" in exactly that form.
            r.headers[name] = l.substr(l.find(':') + 2);
        }
        // Every reply read here needs a Content-Length: for a missing one Header returns an empty
        // string and std::stoul throws. Chunked replies are not understood.
        const size_t length = std::stoul(r.Header("content-length"));
        while (pending_.size() < length) {
            if (!Fill()) break;
        }
        // If the connection ended early this takes what did arrive, so a cut body shows as a
        // shorter string. Anything past the stated length stays in pending_ for the next exchange.
        r.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return r;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

// ---- Shub frames ----

struct HubResource {
    std::string gcid;  // raw, 20 bytes or empty
    std::string cid;
    uint64_t size = 0;
};

// Lays out the body of a hub query: eight zero bytes, the peer id with its length, four zero
// bytes, the resource count, then the resources. With a 16-byte peer id the count is at offset 32
// and the first resource at 36, offsets the malformed-frame test depends on.
std::string QueryBody(const std::vector<HubResource> &resources, const std::string &peer = kPeer) {
    std::string b;
    Put(b, 0, 8);
    Put(b, peer.size(), 4);
    b += peer;
    Put(b, 0, 4);
    Put(b, resources.size(), 4);
    for (const HubResource &r : resources) {
        // The 16 covers the two id lengths (4 + 4) and the size (8); the length field does not
        // count itself. A resource with both ids gives 16 + 20 + 20 = 56.
        Put(b, 16 + r.gcid.size() + r.cid.size(), 4);
        Put(b, r.gcid.size(), 4);
        b += r.gcid;
        Put(b, r.cid.size(), 4);
        b += r.cid;
        Put(b, r.size, 8);
    }
    return b;
}

// The defaults make a header the hub accepts. Changing protocol, command or reserved gets result
// 3; the sequence is expected back unchanged in the reply.
struct FrameSpec {
    uint32_t protocol = 2012;
    uint32_t sequence = 77;
    uint32_t clientVersion = 118227400;
    uint16_t reserved = 0;
    uint16_t command = 1003;
};

std::string PlainFrame(const std::string &body, const FrameSpec &spec = FrameSpec()) {
    std::string f;
    Put(f, spec.protocol, 4);
    Put(f, spec.sequence, 4);
    // Counts what follows this field: version, reserved and command (8 bytes) and the body.
    // WireFrame later replaces it with the length of the ciphertext.
    Put(f, 8 + body.size(), 4);
    Put(f, spec.clientVersion, 4);
    Put(f, spec.reserved, 2);
    Put(f, spec.command, 2);
    return f + body;
}

// Encrypts a plain frame; pad overrides the padding bytes when given.
std::string WireFrame(const std::string &plain, const std::string *pad = nullptr) {
    // Encryption starts after the 12 bytes of protocol, sequence and length. The first two stay
    // readable because the key is made from them.
    std::string tail = plain.substr(12);
    // Padding is always added, from 1 to 16 bytes, each holding the count. For a query without
    // resources the body has 36 bytes, so the tail has 44, the padding is 4 bytes and the
    // ciphertext 48.
    const size_t p = 16 - tail.size() % 16;
    tail += pad ? *pad : std::string(p, static_cast<char>(p));
    std::string wire = plain.substr(0, 8);
    // The key is the MD5 of the first eight bytes, so each change of protocol or sequence changes
    // it. The receiver derives the same key from the wire.
    const std::string cipher = Aes(Md5(plain.substr(0, 8)), tail, true);
    Put(wire, cipher.size(), 4);
    return wire + cipher;
}

// The hub expects this shorter set of lines and "Connection: Close". Passing "Keep-Alive" yields a
// frame with result 5.
std::string HubRequestBytes(const std::string &frame, const std::string &connection = "Close") {
    return Join(
        {"POST / HTTP/1.1", "Host: 127.0.0.1", "Content-Length: " + std::to_string(frame.size()),
         "Content-Type: application/octet-stream", "Connection: " + connection},
        frame);
}

struct DecodedPeer {
    std::string id;
    uint64_t ip;
    uint16_t tcp, udp;
    uint32_t resLevel, resUseLevel, capability, cdnType;
};

struct DecodedResource {
    uint32_t code = 0;
    std::vector<DecodedPeer> peers;
    std::vector<std::pair<std::string, std::string>> servers;
};

struct DecodedReply {
    uint32_t protocol = 0, sequence = 0;
    // The result starts at a value no test expects, so a reply too short to decode cannot pass for
    // success or for one of the refusals.
    uint16_t command = 0, result = 0xFFFF;
    std::vector<DecodedResource> resources;
    bool lengthsConsistent = true;
};

// Decrypts and reads a 1004 frame, checking every length field it holds.
DecodedReply DecodeReply(const std::string &wire) {
    DecodedReply d;
    // 12 readable bytes and at least one 16-byte cipher block. Anything shorter is returned
    // undecoded, with result still 0xFFFF.
    if (wire.size() < 28) return d;
    size_t pos = 0;
    d.protocol = static_cast<uint32_t>(Get(wire, pos, 4));
    d.sequence = static_cast<uint32_t>(Get(wire, pos, 4));
    const uint64_t c = Get(wire, pos, 4);
    EXPECT_EQ(c, wire.size() - 12);
    std::string plain = Aes(Md5(wire.substr(0, 8)), wire.substr(12), false);
    // The last byte tells how many padding bytes there are. It must be 1 to 16 and all the padding
    // bytes must equal it before they are cut off.
    const size_t p = static_cast<unsigned char>(plain.back());
    EXPECT_TRUE(p >= 1 && p <= 16);
    EXPECT_EQ(plain.substr(plain.size() - p), std::string(p, static_cast<char>(p)));
    plain.resize(plain.size() - p);
    // The decrypted part starts with the version (4 bytes) and the reserved field (2), which are
    // not checked here; the command follows at offset 6.
    pos = 6;
    d.command = static_cast<uint16_t>(Get(plain, pos, 2));
    d.result = static_cast<uint16_t>(Get(plain, pos, 2));
    const uint32_t n = static_cast<uint32_t>(Get(plain, pos, 4));
    // The test on pos ends the loop when a count claims more resources than the data holds, since
    // Get would go on returning zeros.
    for (uint32_t i = 0; i < n && pos < plain.size(); ++i) {
        DecodedResource r;
        const size_t resourceLength = Get(plain, pos, 4);
        const size_t resourceEnd = pos + resourceLength;
        r.code = static_cast<uint32_t>(Get(plain, pos, 4));
        const uint32_t peers = static_cast<uint32_t>(Get(plain, pos, 4));
        for (uint32_t k = 0; k < peers; ++k) {
            const size_t peerLength = Get(plain, pos, 4);
            const size_t peerEnd = pos + peerLength;
            DecodedPeer peer;
            const size_t idLength = Get(plain, pos, 4);
            peer.id = plain.substr(pos, idLength);
            pos += idLength;
            peer.ip = Get(plain, pos, 8);
            peer.tcp = static_cast<uint16_t>(Get(plain, pos, 2));
            peer.udp = static_cast<uint16_t>(Get(plain, pos, 2));
            peer.resLevel = static_cast<uint32_t>(Get(plain, pos, 4));
            peer.resUseLevel = static_cast<uint32_t>(Get(plain, pos, 4));
            peer.capability = static_cast<uint32_t>(Get(plain, pos, 4));
            peer.cdnType = static_cast<uint32_t>(Get(plain, pos, 4));
            // Each length field is checked by comparing where it says the entry ends with where
            // reading the members did end. Once false, the flag stays false for the rest of the
            // reply.
            d.lengthsConsistent = d.lengthsConsistent && pos == peerEnd;
            r.peers.push_back(peer);
        }
        const uint32_t servers = static_cast<uint32_t>(Get(plain, pos, 4));
        for (uint32_t k = 0; k < servers; ++k) {
            const size_t serverLength = Get(plain, pos, 4);
            const size_t serverEnd = pos + serverLength;
            const size_t u = Get(plain, pos, 4);
            const std::string url = plain.substr(pos, u);
            pos += u;
            const size_t ck = Get(plain, pos, 4);
            const std::string cookie = plain.substr(pos, ck);
            pos += ck;
            d.lengthsConsistent = d.lengthsConsistent && pos == serverEnd;
            r.servers.emplace_back(url, cookie);
        }
        d.lengthsConsistent = d.lengthsConsistent && pos == resourceEnd;
        d.resources.push_back(r);
    }
    // The last resource must also end exactly at the end of the plaintext, so stray bytes after it
    // are noticed.
    d.lengthsConsistent = d.lengthsConsistent && pos == plain.size();
    return d;
}

// ---- Fixture ----

class RefServerTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }
    // The server has to go before the fixture's members do. Members are destroyed in reverse order
    // of declaration, so logMutex_ and log_ would vanish while a server still alive could call the
    // log function that uses them.
    void TearDown() override { server_.reset(); }

    void Start(std::vector<refserver::FaultRule> faults) {
        StartWith([&faults](refserver::RefServerConfig &config) { config.faults = faults; });
    }

    // Replaces the running server with a new one, so balances, collects and faults start afresh.
    // Ports change as well, so they have to be asked for again. log_ is not cleared: lines from
    // before a restart stay in front of the new ones.
    void StartWith(const std::function<void(refserver::RefServerConfig &)> &adjust) {
        server_.reset();
        refserver::RefServerConfig config;
        config.clock = [] { return kNow; };
        adjust(config);
        // Set after adjust has run, so a test can change the clock or the data but cannot
        // disconnect the log that Log reads. The lock is needed because the test thread reads log_
        // while the server may be adding to it.
        config.log = [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        };
        server_.reset(new refserver::RefServer(config));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }

    // Opens a connection for this one request. Tests about keep-alive or closing hold a Connection
    // of their own.
    Reply Vip(const std::string &path, const std::string &body) {
        Connection c(server_->VipPort());
        return c.Exchange(VipRequestBytes(path, body));
    }

    // The JSON of a VIP reply, unwrapped for the channel path.
    static ojson Json(const Reply &r, bool wrapped = false) {
        EXPECT_EQ(r.status, 200);
        const std::string text = wrapped ? BodyUnwrap(r.body) : r.body;
        // Parsing without exceptions turns bad text into a discarded value. That is no object, so
        // the next line reports a failure that shows the text.
        ojson j = ojson::parse(text, nullptr, false);
        EXPECT_TRUE(j.is_object()) << text;
        return j;
    }

    // Sends a body and returns the reply's JSON, wrapping both ways for the channel path. The HTTP
    // status must be 200, which also holds for refusals: their code is in "result".
    ojson Call(const std::string &path, const std::string &body) {
        const bool wrapped = path == kChannel;
        return Json(Vip(path, wrapped ? BodyWrap(body) : body), wrapped);
    }

    // Also checks what every framed hub exchange must show: HTTP 200, "Connection: close", and a
    // connection that really closes after the reply. Pass raw to look at the HTTP headers too.
    DecodedReply Hub(const std::string &frame, Reply *raw = nullptr) {
        Connection c(server_->HubPort());
        Reply r = c.Exchange(HubRequestBytes(frame));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("connection"), "close");
        EXPECT_TRUE(c.PeerClosed());
        if (raw) *raw = r;
        return DecodeReply(r.body);
    }

    // The control endpoints share the port of the VIP server, also when they concern the hub.
    httplib::Client Control() { return httplib::Client("127.0.0.1", server_->VipPort()); }

    // The log once it holds at least n lines (a line may be written just
    // after the reply went out).
    std::vector<std::string> Log(size_t n) {
        // Up to 10 s: a loaded machine may write the lines late.
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(logMutex_);
                // Returns a copy made under the lock, so the caller can go through it while
                // further lines arrive. It may hold more than n lines.
                if (log_.size() >= n) return log_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached when the wait ran out. The lines there are come back without an error, so a
        // caller that needs n of them must check the size.
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }

    std::unique_ptr<refserver::RefServer> server_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// ---- VIP server: valid requests ----

TEST_F(RefServerTest, QueryFluxAnswersTheAccountsFiguresOnAKeptAliveConnection) {
    // One connection for all three rounds: if the server closed it after a reply, the next
    // exchange would come back with status 0.
    Connection c(server_->VipPort());
    for (int i = 0; i < 3; ++i) {
        const Reply r = c.Exchange(VipRequestBytes(kQuery, FluxBody(Identity(), {})));
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("connection"), "Keep-Alive");
        const ojson j = Json(r);
        EXPECT_EQ(j["result"], 0);
        EXPECT_EQ(j["token_error"], 0);
        EXPECT_EQ(j["capacity"], kTenGiB);
        EXPECT_EQ(j["remain"], kTenGiB);
        EXPECT_EQ(j["mtfa"], ojson::array());
    }
}

TEST_F(RefServerTest, CommitAccelerateChargesOnceAndUnlocksTheVipUrl) {
    // The same query before and after the commit. At first it is refused with 403, which shows
    // that the URL given later is due to the commit.
    ojson before = Call(kVipUrl, VipUrlBody(Identity(), Iso()));
    EXPECT_EQ(before["result"], 403);

    ojson commit = Call(kSubmit, FluxBody(Identity(), {Iso()}));
    EXPECT_EQ(commit["result"], 0);
    EXPECT_EQ(commit["needed"], kIsoSize);
    // 10737418240 - 3221225472 = 7516192768 bytes are left after the one charge.
    EXPECT_EQ(commit["remain"], kTenGiB - static_cast<int64_t>(kIsoSize));
    ASSERT_EQ(commit["mtfa"].size(), 1u);
    EXPECT_EQ(commit["mtfa"][0]["needed"], kIsoSize);
    EXPECT_EQ(commit["mtfa"][0]["stfa"]["exist"], 1);
    EXPECT_EQ(commit["mtfa"][0]["stfa"]["code"], 0);

    ojson url = Call(kVipUrl, VipUrlBody(Identity(), Iso()));
    EXPECT_EQ(url["result"], 0);
    EXPECT_EQ(url["url"], "http://vip1.example.net/dl/debian-live-12.iso");
    EXPECT_EQ(url["cookie"], "vipsession=5d41402abc4b2a76");

    // A second commit of the same resource, named by its cid only, is free.
    Task byCid = Iso();
    // With the gcid gone, the server has to recognise the resource by its cid to see that it is
    // already paid for. "needed" is 0 and the balance below does not move.
    byCid.gcid.clear();
    ojson again = Call(kSubmit, FluxBody(Identity(), {byCid}));
    EXPECT_EQ(again["result"], 0);
    EXPECT_EQ(again["needed"], 0);
    EXPECT_EQ(Call(kQuery, FluxBody(Identity(), {}))["remain"],
              kTenGiB - static_cast<int64_t>(kIsoSize));
}

// An unknown resource is no error for a commit: "result" is 0 and the absence shows in "exist".
// The URL query then answers 404, where a known but uncommitted resource gets 403.
TEST_F(RefServerTest, CommitOfAnUnknownResourceIsChargedButHasNoVipServer) {
    ojson commit = Call(kSubmit, FluxBody(Identity(), {WithGcid(kUnknownGcid, 1000)}));
    EXPECT_EQ(commit["result"], 0);
    EXPECT_EQ(commit["mtfa"][0]["stfa"]["exist"], 0);
    EXPECT_EQ(Call(kVipUrl, VipUrlBody(Identity(), WithGcid(kUnknownGcid, 1000)))["result"], 404);
}

// Two numbers describe each refusal: "result" gives the kind, and "token_error" tells an unknown
// token (1) from an expired one (2) under the same 401. The cases share one server, so the balance
// checked afterwards covers them all together.
TEST_F(RefServerTest, RefusalsOfTheAccountAndTheService) {
    Identity unknown, expired, busy, exhausted;
    unknown.token = "no-such-token";
    expired.token = "expired-token";
    busy.token = "busy-token";
    exhausted.token = "exhausted-token";
    struct Case {
        const char *name;
        const char *path;
        std::string body;
        int result;
        int tokenError;
    } cases[] = {
        {"unknown token", kQuery, FluxBody(unknown, {}), 401, 1},
        {"expired token", kSubmit, FluxBody(expired, {Iso()}), 401, 2},
        {"busy: query flux", kQuery, FluxBody(busy, {}), 501, 0},
        {"busy: commit", kSubmit, FluxBody(busy, {Iso()}), 501, 0},
        {"no traffic left", kSubmit, FluxBody(exhausted, {Iso()}), 402, 0},
        {"more than remains", kSubmit, FluxBody(Identity(), {WithGcid(kBigGcid, kBigSize)}), 402,
         0},
        {"VIP server down", kVipUrl, VipUrlBody(Identity(), WithGcid(kFlakyGcid, 100)), 500, 0},
        {"unknown token, collect", kCollect, CollectBody(unknown, Iso()), 401, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ojson j = Call(c.path, c.body);
        EXPECT_EQ(j["result"], c.result);
        EXPECT_EQ(j["token_error"], c.tokenError);
        EXPECT_FALSE(j["message"].get<std::string>().empty());
    }
    // Refused commits charge nothing and unlock nothing.
    EXPECT_EQ(Call(kQuery, FluxBody(Identity(), {}))["remain"], kTenGiB);
    EXPECT_EQ(Call(kVipUrl, VipUrlBody(exhausted, Iso()))["result"], 403);
}

TEST_F(RefServerTest, ChannelIsWrappedBothWaysAndListsPeersAndServers) {
    const Reply r = Vip(kChannel, BodyWrap(FluxBody(Identity(), {Iso()})));
    // Goes through Vip and not Call so that the raw body can be inspected: a missing '{' shows
    // that the reply is wrapped before it is unwrapped for the other checks.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find('{'), std::string::npos) << "reply must be wrapped";
    const ojson j = Json(r, true);
    EXPECT_EQ(j["result"], 0);
    // Still the full 10 GiB: asking for the channel costs nothing and needs no commit first.
    EXPECT_EQ(j["remain"], kTenGiB);
    const ojson &sub = j["mtsca"]["stsca"];
    EXPECT_EQ(sub["exist"], 1);
    const ojson &cdn = sub["cdn"];
    EXPECT_EQ(cdn["verify_info"], "VFY-1F0C5E3A-01");
    ASSERT_EQ(cdn["peerlist"].size(), 2u);
    EXPECT_EQ(cdn["peerlist"][0]["peer_id"], "PEERA00000000001");
    EXPECT_EQ(cdn["peerlist"][0]["peer_ip"], 0x0A00000Bu);  // 10.0.0.11
    EXPECT_EQ(cdn["peerlist"][0]["tcp_port"], 8801);
    EXPECT_EQ(cdn["peerlist"][1]["cdn_type"], 2);
    ASSERT_EQ(cdn["serverlist"].size(), 2u);
    EXPECT_EQ(cdn["serverlist"][1]["vip_url"], "http://vip2.example.net/dl/debian-live-12.iso");

    const ojson unknown = Call(kChannel, FluxBody(Identity(), {WithGcid(kUnknownGcid, 5)}));
    EXPECT_EQ(unknown["result"], 0);
    EXPECT_EQ(unknown["mtsca"]["stsca"]["exist"], 0);
    // For an unknown resource the "cdn" member is left out altogether, not sent empty.
    EXPECT_FALSE(unknown["mtsca"]["stsca"].contains("cdn"));

    Identity exhausted;
    exhausted.token = "exhausted-token";
    EXPECT_EQ(Call(kChannel, FluxBody(exhausted, {Iso()}))["result"], 402);
}

TEST_F(RefServerTest, CollectReportsAreRecordedAndShownWithTheTokenRedacted) {
    // A resource missing from the data set, with a blank in its name. The name is sent encoded,
    // and the control endpoint is expected to show it decoded.
    Task t = WithGcid(kUnknownGcid, 4096);
    t.name = "holiday video.mkv";
    const ojson j = Call(kCollect, CollectBody(Identity(), t));
    EXPECT_EQ(j["result"], 0);

    auto res = Control().Get("/_control/collects");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const ojson list = ojson::parse(res->body);
    EXPECT_EQ(list["received"], 1);
    ASSERT_EQ(list["collects"].size(), 1u);
    const ojson &c = list["collects"][0];
    EXPECT_EQ(c["name"], "holiday video.mkv");
    EXPECT_EQ(c["gcid"], kUnknownGcid);
    EXPECT_EQ(c["filesize"], 4096);
    EXPECT_EQ(c["refer_url"], t.refer);
    EXPECT_EQ(c["cookies"], "sid=***");  // values masked unless the server is asked to show them
    EXPECT_EQ(c["peerid"], kPeer);
    // Searches the whole reply text, not one member, so the token may not turn up in any field.
    EXPECT_EQ(res->body.find(kToken), std::string::npos);

    ASSERT_TRUE(Control().Delete("/_control/collects"));
    EXPECT_EQ(ojson::parse(Control().Get("/_control/collects")->body)["received"], 0);
}

TEST_F(RefServerTest, AcceptsTheLibrarysEscapedSolidus) {
    // The library's JSON writer escapes "/" as "\/"; the digest covers the
    // unescaped text.
    Task t = Iso();
    std::string body = FluxBody(Identity(), {t});
    std::string escaped;
    // Rewrites each solidus after signing, so "check" still covers the plain text. The request
    // passes only if the server unescapes the values before it computes the digest.
    for (char c : body) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    ASSERT_NE(escaped, body);
    EXPECT_EQ(Json(Vip(kSubmit, escaped))["result"], 0);
}

// ---- VIP server: malformed requests ----

// A request mutated one way; the code that refuses it.
struct Malformed {
    const char *name;
    std::function<std::string()> request;
    int result;
    std::string says = "";  // in the message; empty: not checked
};

// Parses, changes and writes the body again without signing it. Its "check" is then out of date,
// yet the cases expect 1004 or 1005 and not 1006, which pins down that members and values are
// checked before the digest.
std::string Mutate(const std::string &body, const std::function<void(ojson &)> &fn) {
    ojson j = ojson::parse(body);
    fn(j);
    return j.dump();
}

// Replaces the first occurrence only. A text that is not found fails the test, so a case cannot
// silently send the unchanged, valid request.
std::string ReplaceOnce(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(RefServerTest, MalformedRequestsAreRefusedWithTheirCode) {
    const std::string flux = FluxBody(Identity(), {Iso()});
    auto vip = [](const char *path, std::string body) {
        return [path, body] { return VipRequestBytes(path, body); };
    };
    auto header = [](std::function<void(std::vector<std::string> &)> fn) {
        return [fn] {
            const std::string body = FluxBody(Identity(), {});
            std::vector<std::string> lines = VipHeaderLines(kQuery, body.size());
            fn(lines);
            return Join(lines, body);
        };
    };
    Identity old;
    old.timestamp = kNow - 301;
    Task lower = Iso();
    for (char &c : lower.gcid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Task none = Iso();
    none.gcid.clear();
    none.cid.clear();

    // A flux body whose partner id is the bytes given (its check is not
    // looked at: the text is refused first), and where they start.
    auto notUtf8 = [](const std::string &partner) {
        return ReplaceOnce(FluxBody(Identity(), {}), kPartner, partner);
    };
    auto at = [](const std::string &) { return FluxBody(Identity(), {}).find(kPartner); };
    Identity utf8;
    utf8.partner = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";

    const Malformed cases[] = {
        // Header lines and Content-Length (1001).
        {"Content-Length with a leading zero",
         header([](auto &l) { l[7] = "Content-Length: 0" + l[7].substr(16); }), 1001},
        {"Cookie line missing", header([](auto &l) { l.erase(l.begin() + 6); }), 1001},
        {"Content-Length one short (body cut)", header([](auto &l) {
             l[7] = "Content-Length: " + std::to_string(std::stoul(l[7].substr(16)) - 1);
         }),
         1003},
        {"lines out of order", header([](auto &l) { std::swap(l[1], l[2]); }), 1001},
        {"Connection in lower case", header([](auto &l) { l[2] = "Connection: keep-alive"; }),
         1001},
        {"a user agent", header([](auto &l) { l[4] = "User-Agent: curl"; }), 1001},
        {"an extra line", header([](auto &l) { l.push_back("X-Extra: 1"); }), 1001},
        // Wrapping of the channel body (1002).
        {"plain JSON on the channel", vip(kChannel, flux), 1002},
        {"bad alphabet on the channel", vip(kChannel, BodyWrap(flux).replace(4, 1, "!")), 1002},
        // JSON syntax (1003).
        {"not JSON", vip(kQuery, "{\"access_token\":"), 1003},
        {"white space", vip(kQuery, ojson::parse(FluxBody(Identity(), {})).dump(1)), 1003},
        {"duplicate member",
         vip(kQuery, ReplaceOnce(FluxBody(Identity(), {}), "\"partner_id\"",
                                 "\"access_token\":\"x\",\"partner_id\"")),
         1003},
        {"invalid UTF-8", vip(kQuery, ReplaceOnce(FluxBody(Identity(), {}), kPartner, "\xC3(")),
         1003},
        // Text that is not UTF-8 is named by its offset in the (unwrapped) body.
        {"a byte 0xFF", vip(kQuery, notUtf8("ab\xFF")), 1003,
         "body is not UTF-8: byte 0xFF at offset " + std::to_string(at("ab\xFF") + 2)},
        {"an overlong solidus", vip(kQuery, notUtf8("a\xC0\xAF")), 1003,
         "byte 0xC0 at offset " + std::to_string(at("a\xC0\xAF") + 1)},
        {"a surrogate", vip(kQuery, notUtf8("\xED\xA0\x80")), 1003,
         "byte 0xED at offset " + std::to_string(at("\xED\xA0\x80"))},
        {"a sequence cut at the end of a text", vip(kQuery, notUtf8("ab\xE2\x82")), 1003,
         "byte 0xE2 at offset " + std::to_string(at("ab\xE2\x82") + 2)},
        {"above U+10FFFF", vip(kQuery, notUtf8("\xF4\x90\x80\x80")), 1003,
         "byte 0xF4 at offset " + std::to_string(at("\xF4\x90\x80\x80"))},
        {"not UTF-8 on the channel", vip(kChannel, BodyWrap(notUtf8("ab\xFF"))), 1003,
         "byte 0xFF at offset " + std::to_string(at("ab\xFF") + 2)},
        // UTF-8 of every length passes to the next checks.
        {"UTF-8 of 2, 3 and 4 bytes", vip(kQuery, FluxBody(utf8, {})), 0},
        // Members and types (1004).
        {"members out of order",
         vip(kQuery, Mutate(FluxBody(Identity(), {}),
                            [](ojson &j) {
                                ojson k;
                                for (const char *key :
                                     {"access_token", "peerid", "partner_id", "client_version",
                                      "timestamp", "mta", "check"})
                                    k[key] = j[key];
                                j = k;
                            })),
         1004},
        {"member missing",
         vip(kQuery, Mutate(FluxBody(Identity(), {}), [](ojson &j) { j.erase("timestamp"); })),
         1004},
        {"member extra",
         vip(kQuery, Mutate(FluxBody(Identity(), {}), [](ojson &j) { j["extra"] = 1; })), 1004},
        {"version as text",
         vip(kQuery,
             Mutate(FluxBody(Identity(), {}), [](ojson &j) { j["client_version"] = "7.12"; })),
         1004},
        {"negative size",
         vip(kSubmit, Mutate(flux, [](ojson &j) { j["mta"][0]["sta"][0]["filesize"] = -1; })),
         1004},
        {"sta order",
         vip(kSubmit,
             Mutate(flux,
                    [](ojson &j) {
                        ojson &s = j["mta"][0]["sta"][0];
                        ojson k;
                        for (const char *key : {"cid", "gcid", "filesize", "fileindex", "filename"})
                            k[key] = s[key];
                        s = k;
                    })),
         1004},
        {"collect without cookies",
         vip(kCollect,
             Mutate(CollectBody(Identity(), Iso()), [](ojson &j) { j["mt"].erase("cookies"); })),
         1004},
        // Values (1005).
        {"lower-case gcid", vip(kSubmit, FluxBody(Identity(), {lower})), 1005},
        {"no gcid and no cid", vip(kVipUrl, VipUrlBody(Identity(), none)), 1005},
        {"name differs from filename",
         vip(kSubmit, Mutate(flux, [](ojson &j) { j["mta"][0]["sta"][0]["filename"] = "eA=="; })),
         1005},
        {"res_type 1", vip(kSubmit, Mutate(flux, [](ojson &j) { j["mta"][0]["res_type"] = 1; })),
         1005},
        {"two sta objects",
         vip(kSubmit,
             Mutate(flux, [](ojson &j) { j["mta"][0]["sta"].push_back(j["mta"][0]["sta"][0]); })),
         1005},
        {"a task on query flux", vip(kQuery, flux), 1005},
        {"two tasks on the channel", vip(kChannel, BodyWrap(FluxBody(Identity(), {Iso(), Iso()}))),
         1005},
        {"peer id of 17 bytes",
         vip(kQuery,
             [] {
                 Identity id;
                 id.peer = "PEER0000000000042";
                 return FluxBody(id, {});
             }()),
         1005},
        // Digest and clock (1006, 1007).
        {"bad check",
         vip(kSubmit,
             Mutate(flux,
                    [](ojson &j) {
                        std::string c = j["check"];
                        c[0] = c[0] == 'A' ? 'B' : 'A';
                        j["check"] = c;
                    })),
         1006},
        {"check in lower case",
         vip(kQuery, Mutate(FluxBody(Identity(), {}),
                            [](ojson &j) {
                                std::string c = j["check"];
                                for (char &ch : c)
                                    ch = static_cast<char>(
                                        std::tolower(static_cast<unsigned char>(ch)));
                                j["check"] = c;
                            })),
         1006},
        {"digest over escaped text",
         vip(kCollect,
             [] {
                 // The digest must cover the raw cookie, not its JSON escape.
                 Body b{Identity()};
                 Task t = Iso();
                 b.json["mt"] = b.TaskObject(t, true);
                 b.digest = ReplaceOnce(b.digest, t.cookies, ojson(t.cookies).dump());
                 return b.Sign();
             }()),
         1006},
        {"timestamp 301 s old", vip(kQuery, FluxBody(old, {})), 1007},
    };
    for (const Malformed &c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(server_->VipPort());
        const Reply r = conn.Exchange(c.request());
        ASSERT_EQ(r.status, 200);
        const bool wrapped = r.body.find('{') == std::string::npos;
        const ojson j = Json(r, wrapped);
        EXPECT_EQ(j["result"], c.result) << j.dump();
        EXPECT_FALSE(j["message"].get<std::string>().empty());
        if (!c.says.empty()) {
            EXPECT_NE(j["message"].get<std::string>().find(c.says), std::string::npos) << j.dump();
        }
    }
    // Nothing of that reached the account.
    EXPECT_EQ(Call(kQuery, FluxBody(Identity(), {}))["remain"], kTenGiB);
}

TEST_F(RefServerTest, WrongMethodOrPathGetsAnHttpErrorWithAReason) {
    // The path exists but takes POST, hence 405; an unknown path gets 404. Both carry a JSON body
    // with result 1000.
    auto res = Control().Get(kQuery);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(ojson::parse(res->body)["result"], 1000);
    res = Control().Post("/high_speed_channel/nothing", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(ojson::parse(res->body)["result"], 1000);
    // One byte above the limit of 1 MiB.
    res = Control().Post(kSubmit, std::string(1024 * 1024 + 1, 'x'), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(ojson::parse(res->body)["result"], 1001);
    Connection c(server_->VipPort());
    const Reply r = c.Exchange("BREW /pot HTCPCP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 400);
}

TEST_F(RefServerTest, RandomDamageNeverStopsTheServer) {
    // The fixed seed makes the damage the same on each run, so a failing round can be repeated by
    // its number.
    std::mt19937 rng(1234);
    const std::string good[] = {FluxBody(Identity(), {Iso()}), CollectBody(Identity(), Iso()),
                                VipUrlBody(Identity(), Iso())};
    const char *paths[] = {kSubmit, kCollect, kVipUrl};
    for (int i = 0; i < 300; ++i) {
        const int k = i % 3;
        std::string body = good[k];
        // Overwrites one to four bytes. A random byte may equal the old one, so a body can remain
        // valid; the check therefore asks for an integer "result" and not for a particular code.
        for (int n = 0; n < 1 + i % 4; ++n)
            body[rng() % body.size()] = static_cast<char>(rng() % 256);
        const Reply r = Vip(paths[k], body);
        ASSERT_EQ(r.status, 200) << i;
        EXPECT_TRUE(Json(r)["result"].is_number_integer()) << body;
    }
    for (int i = 0; i < 100; ++i) {
        std::string frame = WireFrame(PlainFrame(QueryBody({{Raw20(kIsoGcid), "", 1}})));
        // The mask lies between 1 and 255 and is never 0, so exactly one byte of the frame changes
        // each time, be it in the header, the length or the ciphertext.
        frame[rng() % frame.size()] ^= static_cast<char>(1 + rng() % 255);
        Connection c(server_->HubPort());
        const Reply r = c.Exchange(HubRequestBytes(frame));
        // Even a damaged frame gets an HTTP 200; what is wrong with it is said inside the
        // answering frame.
        ASSERT_EQ(r.status, 200) << i;
    }
    EXPECT_EQ(Call(kQuery, FluxBody(Identity(), {}))["result"], 0);
}

// ---- CDN hub ----

TEST_F(RefServerTest, HubAnswersPeersAndServersPerResourceAndCloses) {
    Reply raw;
    const DecodedReply d = Hub(WireFrame(PlainFrame(QueryBody({
                                   {Raw20(kIsoGcid), Raw20(kIsoCid), kIsoSize},
                                   {Raw20(kUnknownGcid), "", 9},
                                   {"", Raw20(kIsoCid), kIsoSize},
                               }))),
                               &raw);
    EXPECT_EQ(raw.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(d.protocol, 2012u);
    // The sequence set in FrameSpec comes back, so a client can match the answer to its query.
    EXPECT_EQ(d.sequence, 77u);
    EXPECT_EQ(d.command, 1004);
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.lengthsConsistent);
    ASSERT_EQ(d.resources.size(), 3u);

    const DecodedResource &iso = d.resources[0];
    EXPECT_EQ(iso.code, 0u);
    ASSERT_EQ(iso.peers.size(), 2u);
    EXPECT_EQ(iso.peers[0].id, "PEERA00000000001");
    EXPECT_EQ(iso.peers[0].ip, 0x0A00000Bu);
    EXPECT_EQ(iso.peers[0].tcp, 8801);
    EXPECT_EQ(iso.peers[0].udp, 8802);
    EXPECT_EQ(iso.peers[0].resLevel, 3u);
    EXPECT_EQ(iso.peers[0].resUseLevel, 2u);
    EXPECT_EQ(iso.peers[0].capability, 5u);
    EXPECT_EQ(iso.peers[1].cdnType, 2u);
    ASSERT_EQ(iso.servers.size(), 2u);
    EXPECT_EQ(iso.servers[0].second, "vipsession=5d41402abc4b2a76");
    EXPECT_EQ(iso.servers[1].second, "");

    // Code 1 marks an unknown resource. It keeps its place in the reply with empty lists, so the
    // answers line up with the resources asked for.
    EXPECT_EQ(d.resources[1].code, 1u);
    EXPECT_TRUE(d.resources[1].peers.empty());
    EXPECT_TRUE(d.resources[1].servers.empty());
    EXPECT_EQ(d.resources[2].code, 0u);  // found by cid alone
    EXPECT_EQ(d.resources[2].peers.size(), 2u);

    EXPECT_EQ(Hub(WireFrame(PlainFrame(QueryBody({})))).resources.size(), 0u);
}

TEST_F(RefServerTest, MalformedFramesAreRefusedWithTheirCode) {
    const std::string body = QueryBody({{Raw20(kIsoGcid), Raw20(kIsoCid), kIsoSize}});
    const std::string plain = PlainFrame(body);  // 12 + 8 + 76 bytes: 84 after offset 12, pad 12
    auto withPad = [&](std::string pad) { return WireFrame(plain, &pad); };
    auto spec = [&](std::function<void(FrameSpec &)> fn) {
        FrameSpec s;
        fn(s);
        return WireFrame(PlainFrame(body, s));
    };
    std::string shortLength = WireFrame(plain);
    // Byte 8 is the low byte of the ciphertext length. Taking off 16 keeps it a whole number of
    // blocks, so the mismatch with the bytes that really follow is what gets refused.
    shortLength[8] = static_cast<char>(shortLength[8] - 16);
    std::string wrongResourceLength = body;
    // Offset 36 is the first resource's length: 8 + 4 + 16 + 4 + 4 bytes come before it. The right
    // value is 56.
    wrongResourceLength[36] = 17;
    std::string peer15 = QueryBody({}, "PEER00000000042");
    struct Case {
        const char *name;
        std::string frame;
        int result;
    } cases[] = {
        {"pad bytes disagree", withPad(std::string(11, '\x0C') + "\x0B"), 2},
        {"pad byte 0", withPad(std::string(11, '\x0C') + std::string(1, '\0')), 2},
        {"pad byte 17", withPad(std::string(11, '\x0C') + "\x11"), 2},
        {"length field short", shortLength, 1},
        {"ciphertext not whole blocks", WireFrame(plain).substr(0, WireFrame(plain).size() - 3), 1},
        {"protocol 2013", spec([](FrameSpec &s) { s.protocol = 2013; }), 3},
        {"command 1004", spec([](FrameSpec &s) { s.command = 1004; }), 3},
        {"reserved 1", spec([](FrameSpec &s) { s.reserved = 1; }), 3},
        {"trailing byte", WireFrame(PlainFrame(body + "x")), 4},
        {"resource length", WireFrame(PlainFrame(wrongResourceLength)), 4},
        {"peer id of 15 bytes", WireFrame(PlainFrame(peer15)), 4},
        {"resource count too high",
         WireFrame(PlainFrame(
             ReplaceOnce(body, std::string("\x01\0\0\0", 4), std::string("\x02\0\0\0", 4)))),
         4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply raw;
        const DecodedReply d = Hub(c.frame, &raw);
        EXPECT_EQ(d.command, 1004);
        // The refusals are layered: 1 for lengths, 2 for padding, 3 for header fields, 4 for the
        // body. Each one is a proper encrypted frame that DecodeReply can read, with an
        // explanation in an extra HTTP header.
        EXPECT_EQ(d.result, c.result);
        EXPECT_TRUE(d.resources.empty());
        EXPECT_FALSE(raw.Header("x-refserver-message").empty());
    }

    // The HTTP header of a Shub request is checked too; a frame too short
    // to derive a key from gets a plain HTTP refusal.
    Connection keep(server_->HubPort());
    const Reply kept = keep.Exchange(HubRequestBytes(WireFrame(plain), "Keep-Alive"));
    EXPECT_EQ(DecodeReply(kept.body).result, 5);
    Connection tiny(server_->HubPort());
    // Three bytes cannot supply the eight the key is made from, so no encrypted answer is possible
    // and the refusal is a bare HTTP 400.
    EXPECT_EQ(tiny.Exchange(HubRequestBytes("abc")).status, 400);
}

// ---- Faults and control endpoints ----

TEST_F(RefServerTest, ControlEndpointInjectsAStatusForAPathAndCountsIt) {
    auto res = Control().Post(
        "/_control/fault", R"({"target":"/high_speed_channel/query_flux","status":503,"count":1})",
        "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(ojson::parse(res->body)["faults"].size(), 1u);

    EXPECT_EQ(Json(Vip(kSubmit, FluxBody(Identity(), {})))["result"], 0);  // other path untouched
    // The rule has a count of 1 and the commit above did not use it up, so this first query gets
    // the 503 and the next one is answered normally.
    EXPECT_EQ(Vip(kQuery, FluxBody(Identity(), {})).status, 503);
    EXPECT_EQ(Vip(kQuery, FluxBody(Identity(), {})).status, 200);  // count used up
    EXPECT_EQ(ojson::parse(Control().Get("/_control/fault")->body)["faults"].size(), 0u);

    res = Control().Post("/_control/fault", R"({"target":"/nowhere","status":503})",
                         "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // Posted to the VIP port though it concerns the hub. It has no count, so it is deleted below
    // before the hub is expected to answer again.
    res = Control().Post("/_control/fault", R"({"target":"hub","status":503})", "application/json");
    Connection c(server_->HubPort());
    EXPECT_EQ(c.Exchange(HubRequestBytes(WireFrame(PlainFrame(QueryBody({}))))).status, 503);
    ASSERT_TRUE(Control().Delete("/_control/fault"));
    EXPECT_EQ(Hub(WireFrame(PlainFrame(QueryBody({})))).result, 0);
}

TEST_F(RefServerTest, CommandLineFaultsCloseBeforeReplyingAndDelay) {
    std::vector<refserver::FaultRule> rules;
    for (const char *spec : {"/high_speed_channel/query_flux:close,count=1", "hub:close,count=1",
                             "/high_speed_channel/get_vip_url:delay=200,status=502"}) {
        // Goes through the parser the command line uses, then hands the rules to a new server at
        // start.
        std::string error;
        auto rule = refserver::ParseFaultSpec(spec, &error);
        ASSERT_TRUE(rule) << error;
        rules.push_back(*rule);
    }
    Start(rules);

    Connection vip(server_->VipPort());
    EXPECT_FALSE(vip.Exchange(VipRequestBytes(kQuery, FluxBody(Identity(), {}))).ok());
    EXPECT_TRUE(vip.PeerClosed());
    Connection hub(server_->HubPort());
    EXPECT_FALSE(hub.Exchange(HubRequestBytes(WireFrame(PlainFrame(QueryBody({}))))).ok());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Vip(kVipUrl, VipUrlBody(Identity(), Iso())).status, 502);
    // The third rule joins a delay and a status: the 502 must come, and not before 200 ms have
    // passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    // Count used up: both answer again.
    EXPECT_EQ(Json(Vip(kQuery, FluxBody(Identity(), {})))["result"], 0);
    EXPECT_EQ(Hub(WireFrame(PlainFrame(QueryBody({})))).result, 0);
    bool droppedLogged = false;
    // Five requests have been made by now, the two that were dropped among them; a dropped request
    // must leave a log line too.
    for (const std::string &line : Log(5))
        droppedLogged = droppedLogged || line.find("fault=close") != std::string::npos;
    EXPECT_TRUE(droppedLogged);
}

TEST(FaultSpec, ParsesTargetsAndActions) {
    struct Case {
        const char *spec;
        bool ok;
        int status;
        bool close;
        int delay;
        int count;
        const char *says = nullptr;  // in the error
    } cases[] = {
        {"/high_speed_channel/query_flux:status=503", true, 503, false, 0, -1},
        {"hub:close,count=2", true, 0, true, 0, 2},
        {"*:delay=1500", true, 0, false, 1500, -1},
        {"/high_speed_channel/query_flux", false, 0, false, 0, 0},
        {"/elsewhere:status=503", false, 0, false, 0, 0},
        {"hub:status=99", false, 0, false, 0, 0, "status takes an HTTP status from 100 to 599"},
        {"hub:status=600", false, 0, false, 0, 0, "from 100 to 599"},
        {"hub:count=1", false, 0, false, 0, 0},
        {"hub:close=1", false, 0, false, 0, 0, "not understood (close, status=N"},
        {"hub:delay=-5", false, 0, false, 0, 0, "delay takes 0 to 600000 ms"},
        {"hub:delay=600001", false, 0, false, 0, 0, "delay takes 0 to 600000 ms"},
        {"hub:count=0", false, 0, false, 0, 0, "count takes 1 to 1000000 requests"},
        {"hub:status=", false, 0, false, 0, 0, "status takes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        std::string error;
        auto rule = refserver::ParseFaultSpec(c.spec, &error);
        ASSERT_EQ(rule.has_value(), c.ok) << error;
        if (!rule) {
            EXPECT_FALSE(error.empty());
            if (c.says) {
                EXPECT_NE(error.find(c.says), std::string::npos) << error;
            }
            continue;
        }
        EXPECT_EQ(rule->status, c.status);
        EXPECT_EQ(rule->close, c.close);
        EXPECT_EQ(rule->delayMs, c.delay);
        EXPECT_EQ(rule->count, c.count);
    }
}

// ---- Log and state ----

TEST_F(RefServerTest, LogsOneLinePerRequestWithoutTheToken) {
    Call(kQuery, FluxBody(Identity(), {}));
    Call(kSubmit, FluxBody(Identity(), {Iso()}));
    Vip(kQuery, "garbage");
    Hub(WireFrame(PlainFrame(QueryBody({}))));
    const std::vector<std::string> lines = Log(4);
    ASSERT_EQ(lines.size(), 4u);
    // Of the four requests, two name a token, one fails as JSON before a token is known, and one
    // goes to the hub, whose frames carry none. Hence 2, 1 and 1.
    int tokenTags = 0, refused = 0, hub = 0;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        tokenTags += line.find("token=tok:") != std::string::npos;
        refused += line.find("result=1003") != std::string::npos;
        hub += line.find("hub POST / ") != std::string::npos;
    }
    EXPECT_EQ(tokenTags, 2);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(hub, 1);
}

// A request the HTTP layer cannot read whole is answered, logged once with
// its peer and method, and ends its connection: the rest of it is not taken
// for further requests.
TEST_F(RefServerTest, AMalformedRequestIsLoggedOnceWithItsPeerAndMethod) {
    StartWith(
        [](refserver::RefServerConfig &c) { c.firstRequestTime = std::chrono::milliseconds(500); });
    const std::string path = kQuery;
    const struct {
        const char *name;
        std::string head;  // sent at once
        std::string rest;  // sent after the reply
        int status;
        std::string line;  // the log line's start after "vip "
    } cases[] = {
        {"a 100 KB header line",
         "POST " + path + " HTTP/1.1\r\nX-Padding: " + std::string(100000, 'p') +
             "\r\nContent-Length: 2\r\n\r\n{}",
         "POST " + path + " HTTP/1.1\r\n\r\n", 400, "POST " + path + " from 127.0.0.1:"},
        {"a request line past 8 KB",
         "POST /" + std::string(9000, 'b') + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
         "GET / HTTP/1.1\r\n\r\n", 414, "POST /bbbb"},
        {"a body cut short by the first request's window",
         "POST " + path + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"access_token\":",
         std::string(90, 'x') + "\r\n\r\nPOST / HTTP/1.1\r\n\r\n", 400,
         "POST " + path + " from 127.0.0.1:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.clear();
        }
        Connection conn(server_->VipPort());
        const Reply r = conn.Exchange(c.head);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header("connection"), "close");
        conn.Send(c.rest);
        // Its line is written before the connection ends.
        EXPECT_TRUE(conn.PeerClosed());
        const std::vector<std::string> lines = Log(1);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("qd-refserver: vip " + c.line, 0), 0u) << lines[0];
        const std::regex peer("from 127\\.0\\.0\\.1:[1-9][0-9]* -> " + std::to_string(c.status));
        EXPECT_TRUE(std::regex_search(lines[0], peer)) << lines[0];
    }
}

// A new connection has 10 s by default to send its first request: a client
// on a lossy link may take seconds (a lost SYN-ACK alone costs it 1 s).
TEST_F(RefServerTest, AFirstRequestSecondsAfterTheConnectIsServed) {
    Connection late(server_->VipPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Json(late.Exchange(VipRequestBytes(kQuery, FluxBody(Identity(), {}))))["result"], 0);
    EXPECT_EQ(Log(1).size(), 1u);
    // The window is the server's setting.
    StartWith(
        [](refserver::RefServerConfig &c) { c.firstRequestTime = std::chrono::milliseconds(300); });
    Connection idle(server_->VipPort());
    EXPECT_TRUE(idle.PeerClosed());
}

TEST(StateFile, RoundTripsAndRefusesMistakes) {
    const refserver::DataSet original = refserver::DefaultDataSet();
    ASSERT_EQ(original.accounts.size(), 4u);
    ASSERT_EQ(original.resources.size(), 3u);
    std::string error;
    // Goes through text and back, so the writer and the reader are tested together. Comparing the
    // JSON of both sets avoids the need for an equality operator on each type.
    const auto again = refserver::DataSetFromJson(
        nlohmann::json::parse(refserver::DataSetToJson(original).dump()), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(refserver::DataSetToJson(*again), refserver::DataSetToJson(original));
    EXPECT_EQ(again->resources[0].peers[0].ip, 0x0A00000Bu);

    const char *bad[] = {
        R"({"accounts":[{"token":"a","capacity":1,"remian":1}]})",
        R"({"accounts":[{"token":"a","capacity":"1","remain":1}]})",
        R"({"accounts":[{"token":"a","capacity":1,"remain":1},{"token":"a","capacity":1,"remain":1}]})",
        R"({"resources":[{"size":1}]})",
        R"({"resources":[{"gcid":"XYZ","size":1}]})",
        R"({"resources":[{"gcid":"1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4","size":1,"peers":[{"peer_id":"12345678901234567"}]}]})",
        R"({"resources":[{"cid":"1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4","size":1,"peers":[{"peer_id":"p","ip":"10.0.0"}]}]})",
        R"({"resources":[{"cid":"1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4","size":1,"peers":[{"peer_id":"p","tcp_port":70000}]}]})",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        // Cleared for each text, so that a message left by the one before cannot satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(refserver::DataSetFromJson(nlohmann::json::parse(text), &error));
        EXPECT_FALSE(error.empty());
    }
}

// ---- Ports ----

// A port no one listens on just now.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0, which lets the kernel choose an unused port; getsockname then tells which.
    // Closing the socket gives it up again, so the number is reserved for no one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(RefServerTest, APortAlreadyHeldOrGivenToBothServersIsRefused) {
    const int vipHeld = server_->VipPort(), hubHeld = server_->HubPort();
    const int free = FreePort();
    struct Case {
        const char *name;
        int vip, hub;
        // An error that names the wrong port would mislead the user, so the message is searched
        // for this number and not just for any text.
        int named;  // the port the error must name
    } cases[] = {
        {"VIP port held", vipHeld, 0, vipHeld},
        {"hub port held", 0, hubHeld, hubHeld},
        {"hub port held, VIP port bound first", free, hubHeld, hubHeld},
        {"one port for both", free, free, free},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        refserver::RefServerConfig config;
        config.log = nullptr;
        config.vipPort = c.vip;
        config.hubPort = c.hub;
        refserver::RefServer other(config);
        std::string error;
        EXPECT_FALSE(other.Start(&error));
        EXPECT_NE(error.find("port " + std::to_string(c.named)), std::string::npos) << error;
    }
    // A refused start holds nothing: the port it bound first is free again.
    refserver::RefServerConfig config;
    config.log = nullptr;
    // The port from the third case, where the VIP server bound it before the hub port failed.
    config.vipPort = free;
    refserver::RefServer again(config);
    std::string error;
    EXPECT_TRUE(again.Start(&error)) << error;
    // The first server still has its ports to itself.
    EXPECT_EQ(Call(kQuery, FluxBody(Identity(), {}))["result"], 0);
}

// ---- Idle and slow connections ----

// The accept queue length allowed to the socket of this process that
// listens on port (Linux reports it in tcpi_sacked for a listening socket);
// -1 when there is none.
long ListenBacklogOf(int port) {
    // The server runs in this process, so its listening sockets are among our own descriptors.
    // Numbers that are closed or are no sockets fail the first getsockopt and are passed over.
    for (int fd = 0; fd < 65536; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        sockaddr_in a{};
        // len is both input and output: the previous call set it to the size of an int, so it has
        // to be reset before each further call.
        len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            a.sin_family != AF_INET || ntohs(a.sin_port) != port)
            continue;
        tcp_info info{};
        len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
        return info.tcpi_sacked;
    }
    return -1;
}

TEST_F(RefServerTest, BothServersListenWithTheSystemsLargestBacklog) {
    long largest = 0;
    // The kernel cuts a listen backlog down to this setting. A socket that shows exactly this
    // value was therefore opened with at least as much.
    std::ifstream("/proc/sys/net/core/somaxconn") >> largest;
    ASSERT_GT(largest, 0);
    EXPECT_EQ(ListenBacklogOf(server_->VipPort()), largest);
    EXPECT_EQ(ListenBacklogOf(server_->HubPort()), largest);
}

TEST_F(RefServerTest, IdleAndSlowConnectionsDoNotKeepAGoodRequestWaiting) {
    // A window shorter than the reads below wait.
    StartWith([](refserver::RefServerConfig &c) { c.firstRequestTime = std::chrono::seconds(2); });
    // 300 connections per server: half send nothing, half stop inside the
    // request line.
    constexpr int kPerServer = 300;
    std::vector<std::unique_ptr<Connection>> open;
    for (int port : {server_->VipPort(), server_->HubPort()}) {
        for (int i = 0; i < kPerServer; ++i) {
            open.push_back(std::make_unique<Connection>(port));
            if (i % 2) open.back()->Send("POST /high_speed_cha");
        }
    }
    const auto generous = std::chrono::seconds(2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(kQuery, FluxBody(Identity(), {}))["result"], 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, generous);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Hub(WireFrame(PlainFrame(QueryBody({})))).result, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, generous);
    // Nor are they kept for long: a connection whose first request has not
    // arrived whole soon after it opened is closed (each read waits 10 s).
    for (size_t i : {size_t{0}, size_t{1}, size_t{kPerServer}, size_t{kPerServer + 1}}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(open[i]->PeerClosed());
    }
}

// ---- Refusals of bad input ----

TEST(StateFile, RefusesWhatCannotBeMeantWithThePathOfTheFault) {
    const std::string iso = R"("gcid":"1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4")";
    const std::string isoLower = R"("gcid":"1f0c5e3a9b7d24688a1c3e5f7092b4d6e8f0a2c4")";
    const std::string cid = R"("cid":"7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B")";
    // Wraps the given members in an otherwise valid resource with a single peer, so that the error
    // path is always resources[0].peers[0].
    auto peer = [&](const std::string &members) {
        return R"({"resources":[{)" + iso + R"(,"size":1,"peers":[{"peer_id":"p",)" + members +
               "}]}]}";
    };
    struct Case {
        const char *name;
        std::string text;
        const char *error;  // what the error must say
    } cases[] = {
        {"member twice at the top", R"({"accounts":[],"accounts":[]})", "accounts is given twice"},
        {"member twice in an account",
         R"({"accounts":[{"token":"a","capacity":1,"remain":1},)"
         R"({"token":"b","capacity":1,"remain":1,"capacity":2}]})",
         "accounts[1].capacity is given twice"},
        {"member twice in a peer", peer(R"("tcp_port":1,"tcp_port":2)"),
         "resources[0].peers[0].tcp_port is given twice"},
        {"negative capacity", R"({"accounts":[{"token":"a","capacity":-1,"remain":0}]})",
         "accounts[0].capacity is negative"},
        {"negative remain", R"({"accounts":[{"token":"a","capacity":1,"remain":-5}]})",
         "accounts[0].remain is negative"},
        {"remain above capacity", R"({"accounts":[{"token":"a","capacity":10,"remain":11}]})",
         "accounts[0].remain is above its capacity"},
        {"two resources, one gcid (in either case)",
         R"({"resources":[{)" + iso + R"(,"size":1},{)" + isoLower + R"(,"size":2}]})",
         "resources[1].gcid is also the gcid of resources[0]"},
        {"two resources, one cid",
         R"({"resources":[{)" + cid + R"(,"size":1},{"name":"x",)" + cid + R"(,"size":2}]})",
         "resources[1].cid is also the cid of resources[0]"},
        {"TCP port above 65535", peer(R"("tcp_port":65536)"),
         "resources[0].peers[0].tcp_port is out of range"},
        {"negative UDP port", peer(R"("udp_port":-1)"),
         "resources[0].peers[0].udp_port is out of range"},
        {"address above 32 bits", peer(R"("ip":4294967296)"), "resources[0].peers[0].ip is above"},
        {"address text out of range", peer(R"("ip":"10.0.0.256")"),
         "resources[0].peers[0].ip is not a dotted IPv4 address"},
        {"not JSON", "{\"accounts\":[}", "not valid JSON: parse error at line 1, column 14"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Works on the text and not on parsed JSON: a parsed object holds one value per name, so a
        // member given twice would no longer be visible.
        EXPECT_FALSE(refserver::DataSetFromText(c.text, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The built-in data set passes every one of these checks.
    std::string error;
    EXPECT_TRUE(refserver::DataSetFromText(
        refserver::DataSetToJson(refserver::DefaultDataSet()).dump(), &error))
        << error;
}

struct ProgramRun {
    // The exit status, 128 plus the signal number if a signal ended the program, or -1 if it could
    // not be started.
    int status = -1;
    std::string out, err;
};

// Runs the built qd-refserver with standard input at its end and
// --exit-on-eof, so that a start that ought to have been refused still ends.
ProgramRun RunServer(std::vector<std::string> args) {
    args.insert(args.begin(), QD_REFSERVER_PATH);
    args.push_back("--exit-on-eof");
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change from here until the program
    // has been started.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps the pipes' own descriptors out of the program. The copies that dup2
    // makes on 1 and 2 do not inherit the flag and stay open there.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun run;
    EXPECT_EQ(spawned, 0);
    // Our write ends are closed by now, so a read reports the end once the program lets go of its
    // own. Both pipes are read in one loop: waiting on one alone could leave the program stuck on
    // the other when that is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int open = 2;
    while (spawned == 0 && open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Wakes at least once a second so that the 60 s deadline is noticed even when nothing is
        // printed.
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop
                // while the other is still being read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (spawned != 0) return run;
    // A pipe is still open after the deadline, so the program is ended by force. waitpid would
    // otherwise block, and the status then becomes 128 + 9 = 137.
    if (open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST_F(RefServerTest, CommandLineRefusesBadInputWithStatus2AndOneLine) {
    char dirTemplate[] = "/tmp/refserver-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string twice = dir + "/twice.json", fifo = dir + "/fifo";
    {
        FILE *f = std::fopen(twice.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"accounts":[{"token":"a","capacity":5,"capacity":6,"remain":1}]})", f);
        std::fclose(f);
    }
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> manyFaults;
    for (int i = 0; i < 65; ++i) {
        manyFaults.push_back("--fault");
        manyFaults.push_back("hub:close,count=1");
    }
    const std::string vipHeld = std::to_string(server_->VipPort());
    const std::string hubHeld = std::to_string(server_->HubPort());
    const std::string free = std::to_string(FreePort());
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"VIP port held", {"--vip-port", vipHeld}, "port " + vipHeld},
        {"hub port held", {"--hub-port", hubHeld}, "port " + hubHeld},
        {"one port for both", {"--vip-port", free, "--hub-port", free}, "port " + free},
        {"port out of range", {"--vip-port", "65536"}, "\"65536\" is not a port"},
        {"state file a directory", {"--state", dir}, "is a directory"},
        {"state file a FIFO", {"--state", fifo}, "is not a regular file"},
        {"state member twice", {"--state", twice}, "accounts[0].capacity is given twice"},
        {"65 fault rules", manyFaults, "more than 64 --fault rules"},
        {"an option for the state file",
         {"--state", "--quiet"},
         "--state needs a value, not the option --quiet"},
        {"an option for the address", {"--listen", "--quiet"}, "--listen needs a value"},
        {"a fault status out of range", {"--fault", "hub:status=99"}, "from 100 to 599"},
        {"a first-request time-out of 0",
         {"--first-request-timeout", "0"},
         "\"0\" is not 0.001 to 3600 seconds"},
        {"a first-request time-out of four decimals",
         {"--first-request-timeout", "1.2345"},
         "is not 0.001 to 3600 seconds"},
        {"a first-request time-out past an hour",
         {"--first-request-timeout", "3600.001"},
         "is not 0.001 to 3600 seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunServer(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("qd-refserver: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // A valid state file starts the server (and --exit-on-eof stops it).
    const std::string good = dir + "/good.json";
    {
        FILE *f = std::fopen(good.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"accounts":[{"token":"a","capacity":5,"remain":1}]})", f);
        std::fclose(f);
    }
    const ProgramRun run =
        RunServer({"--state", good, "--quiet", "--first-request-timeout", "0.5"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("vip_port=", 0), 0u) << run.out;
    for (const std::string &f : {twice, fifo, good}) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(RefServerTest, AFullFaultTableRefusesAFurtherRuleAndKeepsTheOldest) {
    auto post = [this](const std::string &target) {
        return Control().Post("/_control/fault", R"({"target":")" + target + R"(","status":503})",
                              "application/json");
    };
    ASSERT_EQ(post(kQuery)->status, 200);
    // Starts at 1 because the rule for the query path already takes one place, so the table is
    // exactly full when the loop ends.
    for (size_t i = 1; i < refserver::kMaxFaultRules; ++i) ASSERT_EQ(post("hub")->status, 200);
    const auto refused = post(kSubmit);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    const ojson j = ojson::parse(refused->body);
    EXPECT_EQ(j["result"], 1005);
    EXPECT_NE(j["message"].get<std::string>().find("full"), std::string::npos) << j.dump();
    const ojson list = ojson::parse(Control().Get("/_control/fault")->body)["faults"];
    ASSERT_EQ(list.size(), refserver::kMaxFaultRules);
    // The first rule is still at the front: the refused one pushed nothing out.
    EXPECT_EQ(list[0]["target"], kQuery);
    EXPECT_EQ(Vip(kSubmit, FluxBody(Identity(), {})).status, 200);  // the refused rule is not in

    // The same limit for rules given at start.
    refserver::RefServerConfig config;
    config.log = nullptr;
    config.faults.assign(refserver::kMaxFaultRules + 1, refserver::FaultRule{"hub", 503});
    refserver::RefServer tooMany(config);
    std::string error;
    EXPECT_FALSE(tooMany.Start(&error));
    EXPECT_NE(error.find("at most 64 fault rules"), std::string::npos) << error;
}

// curl may deliver a body in several pieces, so each one is appended. The return value must equal
// the number of bytes offered; any other makes curl stop the transfer with an error.
size_t CurlSink(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

TEST_F(RefServerTest, ALargeControlRequestFromCurlIsServed) {
    // curl posts with -d as a form, and asks "Expect: 100-continue" first
    // (older versions from 1 KiB on; here asked for explicitly).
    std::string rule = R"({"target":"hub","status":503,"count":1})";
    // Puts 10 KiB of blanks before the closing brace, which makes the body large while the JSON
    // stays valid. The control endpoint accepts white space, unlike the VIP paths.
    rule.insert(rule.size() - 1, std::string(10 * 1024, ' '));
    CURL *curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server_->VipPort()) + "/_control/fault";
    std::string body;
    curl_slist *headers = curl_slist_append(nullptr, "Expect: 100-continue");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, rule.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Without the server's "100 Continue" curl would wait this long.
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    // The limit lies between a prompt reply and the 20 s curl would wait on its own, so passing
    // means that the server did send its "100 Continue".
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // curl keeps only a pointer to the header list, so it is freed after the transfer and not
    // right after setopt.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(ojson::parse(body, nullptr, false)["faults"].size(), 1u) << body;
}

TEST_F(RefServerTest, AContentLengthTheServerWillNotReadIsRefusedAtOnce) {
    struct Case {
        const char *length;
        int status;
        const char *says;
    } cases[] = {
        {"-1", 400, "Content-Length \"-1\" is not a length"},
        {"+5", 400, "Content-Length \"+5\" is not a length"},
        {"0x10", 400, "Content-Length \"0x10\" is not a length"},
        {"1 2", 400, "Content-Length \"1 2\" is not a length"},
        {"1048577", 413, "body of 1048577 bytes is longer than the limit of 1048576 bytes"},
        {"99999999999999999999", 413, "is longer than the limit of 1048576 bytes"},
    };
    for (const Case &c : cases) {
        for (const bool hub : {false, true}) {
            SCOPED_TRACE(std::string(c.length) + (hub ? " hub" : " vip"));
            std::vector<std::string> lines =
                hub ? std::vector<std::string>{"POST / HTTP/1.1", "Host: 127.0.0.1",
                                               std::string("Content-Length: ") + c.length,
                                               "Content-Type: application/octet-stream",
                                               "Connection: Close"}
                    : VipHeaderLines(kQuery, 0);
            if (!hub) lines.back() = std::string("Content-Length: ") + c.length;
            Connection conn(hub ? server_->HubPort() : server_->VipPort());
            const auto start = std::chrono::steady_clock::now();
            // Only the head is sent, so the server has to decide from the length alone. One that
            // waited for the announced body would miss the 3 s limit. The case of twenty nines
            // does not fit in 64 bits and must still count as too long (413), not as malformed.
            const Reply r = conn.Exchange(Join(lines, ""));  // and no body
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.Header("connection"), "close");
            // The hub puts its reason in the body as it is; the VIP server puts it in the
            // "message" of a JSON reply with result 1001.
            if (hub) {
                EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
            } else {
                const ojson j = ojson::parse(r.body, nullptr, false);
                EXPECT_EQ(j["result"], 1001) << r.body;
                EXPECT_NE(j["message"].get<std::string>().find(c.says), std::string::npos)
                    << r.body;
            }
            EXPECT_TRUE(conn.PeerClosed());
        }
    }
    // A body that is sent, and is too long, gets the same reason from the hub.
    httplib::Client hub("127.0.0.1", server_->HubPort());
    const auto res = hub.Post("/", std::string(1024 * 1024 + 1, 'x'), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_NE(res->body.find("longer than the limit of 1048576 bytes"), std::string::npos)
        << res->body;
}

// ---- What the log and the control endpoints may show ----

// The token tags of the log, in order.
std::vector<std::string> TokenTags(const std::vector<std::string> &lines) {
    std::vector<std::string> tags;
    for (const std::string &line : lines) {
        const size_t at = line.find("token=tok:");
        // Skips the six characters of "token=" and takes twelve: "tok:" and the eight that follow.
        // Lines without a tag add nothing, so the result can be shorter than the log.
        if (at != std::string::npos) tags.push_back(line.substr(at + 6, 12));
    }
    return tags;
}

TEST_F(RefServerTest, TheTokenTagIsKeyedPerRunAndConfirmsNoGuess) {
    Identity exhausted;
    exhausted.token = "exhausted-token";
    Call(kQuery, FluxBody(Identity(), {}));
    Call(kQuery, FluxBody(exhausted, {}));
    // The collect request uses the first token again, so its tag can be compared with the first
    // one across two different paths.
    Call(kCollect, CollectBody(Identity(), WithGcid(kUnknownGcid, 1)));
    std::vector<std::string> tags = TokenTags(Log(3));
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0], tags[2]);  // one token, one tag within a run
    EXPECT_NE(tags[0], tags[1]);
    // A guessed token cannot be confirmed with its plain digest.
    EXPECT_NE(tags[0], "tok:" + Hex(Md5(kToken)).substr(0, 8));
    EXPECT_EQ(tags[0].size(), 12u);
    const ojson collects = ojson::parse(Control().Get("/_control/collects")->body);
    EXPECT_EQ(collects["collects"][0]["token"], tags[0]);

    // Another run draws another key.
    Start({});
    Call(kQuery, FluxBody(Identity(), {}));
    // Lines from the first server are still in log_, so the tag drawn by the new one is the
    // fourth.
    tags = TokenTags(Log(5));
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_NE(tags[3], tags[0]);
}

// Splits at ';' and hides what follows the first '=' of each part: "a=b=c" becomes "a=***". A part
// without '=' is hidden whole, because it may be a bare value, and an empty value stays empty.
TEST(CookieMask, MasksEveryValueAndKeepsTheNames) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"sid=abc", "sid=***"},
        {"sid=abc; lang=en", "sid=***; lang=***"},
        {"a=b=c;flag", "a=***;***"},
        {"empty=; x=1;", "empty=; x=***;"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(refserver::MaskCookieValues(c.in), c.out) << c.in;
}

TEST_F(RefServerTest, CollectCookiesAreShownInClearOnlyWhenTheServerIsAskedTo) {
    Task t = WithGcid(kUnknownGcid, 1);
    t.cookies = "session=hunter2; theme=dark";
    for (const bool show : {false, true}) {
        SCOPED_TRACE(show);
        // A new server for each setting also starts with an empty store, so index 0 is the report
        // made in this round.
        StartWith([show](refserver::RefServerConfig &c) { c.showCollectCookies = show; });
        ASSERT_EQ(Call(kCollect, CollectBody(Identity(), t))["result"], 0);
        const ojson list = ojson::parse(Control().Get("/_control/collects")->body);
        EXPECT_EQ(list["collects"][0]["cookies"], show ? t.cookies : "session=***; theme=***");
        // The store itself keeps them, for in-process tests.
        EXPECT_EQ(server_->State().Collects()[0].cookies, t.cookies);
    }
}

// ---- What a reply or the log may give away ----

TEST_F(RefServerTest, AWrongCheckIsRefusedWithoutAnyDigest) {
    // A correct token with a wrong check: the refusal may not hand out what
    // a guessed token could be confirmed against offline.
    const Identity id;
    // With no tasks the digest covers the Identity values alone, joined as in Body's constructor,
    // so the right check can be worked out here without a Body.
    const std::string expected =
        Hex(Md5(id.token + id.partner + id.peer + std::to_string(id.timestamp)));
    const std::string sent = std::string(32, '0');
    const std::string body = ReplaceOnce(FluxBody(id, {}), expected, sent);
    // Makes sure that the wrong check really is in the request; otherwise the searches below would
    // prove nothing.
    ASSERT_NE(body.find(sent), std::string::npos);
    const ojson reply = Call(kQuery, body);
    EXPECT_EQ(reply["result"], 1006);
    EXPECT_EQ(reply["message"], "check does not match the request's values");

    const std::vector<std::string> lines = Log(1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string shown = reply.dump() + "\n" + lines[0];
    EXPECT_NE(lines[0].find("result=1006"), std::string::npos) << lines[0];
    std::vector<std::string> secrets = {expected, Hex(Md5(id.token)), sent, id.token};
    // n is fixed before the loop because the loop appends the lower-case forms to the same vector;
    // testing against size() would never end. The copy in lower is needed too, as push_back may
    // move the strings.
    for (size_t i = 0, n = secrets.size(); i < n; ++i) {
        std::string lower = secrets[i];
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        secrets.push_back(lower);
    }
    for (const std::string &secret : secrets)
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << "\n" << shown;
}

// A data set whose resource the library would be refused a reply for.
TEST(StateFile, ResourcesPastTheLibrarysReplyLimitsAreRefused) {
    // Changes one resource in a copy of the default data set, so each case breaks a single limit
    // and the messages all name resources[1].
    const auto with = [](const std::function<void(refserver::Resource &)> &change) {
        refserver::DataSet data = refserver::DefaultDataSet();
        change(data.resources[1]);
        return data;
    };
    const refserver::HubPeer peer{"PEERA00000000001", 0x0A00000B, 1, 2, 3, 4, 5, 6};
    const std::string huge(70000, 'u');
    struct Case {
        const char *name;
        refserver::DataSet data;
        // The last two cases concern the 1 MiB body limit. 1,100,000 bytes pass it directly;
        // 800,000 do not, but wrapping makes four characters of every three bytes, so they grow to
        // about 1,066,668, above 1,048,576.
        const char *says;  // null: served
    } cases[] = {
        {"4096 peers", with([&](refserver::Resource &r) { r.peers.assign(4096, peer); }), nullptr},
        {"4097 peers", with([&](refserver::Resource &r) { r.peers.assign(4097, peer); }),
         "resources[1] has 4097 peers: the library refuses a reply with more than 4096"},
        {"4097 servers", with([&](refserver::Resource &r) {
             r.servers.assign(4097, {"http://a/", ""});
         }),
         "resources[1] has 4097 servers"},
        {"a hub server URL of 70,000 bytes", with([&](refserver::Resource &r) {
             r.servers = {{"http://a/" + huge, "c=1"}};
         }),
         "resources[1] servers[0].vip_url has 70009 bytes: the library refuses a hub reply with "
         "a URL or cookie above 65536 bytes"},
        {"the same off the hub", with([&](refserver::Resource &r) {
             r.servers = {{"http://a/" + huge, "c=1"}};
             r.onHub = false;
         }),
         nullptr},
        {"a VIP URL past the body limit",
         with([&](refserver::Resource &r) { r.vipUrl = std::string(1100000, 'v'); }),
         "resources[1] would get a VIP server query reply of"},
        {"a channel reply past the body limit once wrapped",
         with([&](refserver::Resource &r) { r.verifyInfo = std::string(800000, 'v'); }),
         "resources[1] would get a channel reply of"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Asks the check directly and then through Start, which must agree: a problem found here
        // has to stop the server from starting, with the same words in its error.
        const auto problem = refserver::ReplyLimitProblem(c.data);
        refserver::RefServerConfig config;
        config.log = nullptr;
        config.data = c.data;
        refserver::RefServer server(config);
        std::string error;
        const bool started = server.Start(&error);
        server.Stop();
        if (c.says == nullptr) {
            EXPECT_FALSE(problem) << *problem;
            EXPECT_TRUE(started) << error;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
        EXPECT_FALSE(started);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }

    // From a state file: exit status 2 and one line that names the file.
    char dirTemplate[] = "/tmp/refserver-limits-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string path = std::string(dirTemplate) + "/many.json";
    // The temporary stream is destroyed at the end of this statement, which writes the file out
    // before the program below opens it.
    std::ofstream(path) << refserver::DataSetToJson(cases[1].data).dump();
    const ProgramRun run = RunServer({"--state", path});
    EXPECT_EQ(run.status, 2);
    // Compares the whole line and not a part of it, so any further output, from the program or its
    // libraries, would fail the test.
    EXPECT_EQ(run.err, "qd-refserver: --state " + path + ": " +
                           *refserver::ReplyLimitProblem(cases[1].data) + "\n");
    ::unlink(path.c_str());
    ::rmdir(dirTemplate);
}

}  // namespace
