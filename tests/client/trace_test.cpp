// The trace hook over loopback sockets: every event of a session (connect,
// each request in plain form, each reply as received and in plain form,
// each public call's end) for the three kinds of exchange: a JSON request,
// the channel's Base64-wrapped one and a Shub frame. The access token (with
// characters that JSON escapes) must be absent from every byte given to
// the handler, in every encoding the library uses: plain, JSON-escaped,
// Base64 in each alphabet and alignment, hex, and the MD5 check keyed by
// it. Without a handler, a call allocates no more than it always did.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "client_fixture.h"

namespace clienttest {
namespace {

#if defined(QD_HAVE_NLOHMANN) && defined(QD_HAVE_OPENSSL)

const char kToken[] = "tok\"en\\xyz-42/ab";

struct Event {
    int32_t kind;
    std::string host;
    uint16_t port;
    int32_t result, status, attempts;
    uint32_t elapsed;
    std::string call;
    std::string data;
};

void Capture(void *context, const QDQVR_TRACE_EVENT *e) {
    auto *events = static_cast<std::vector<Event> *>(context);
    Event out{e->lKind,
              e->pszHost != nullptr ? e->pszHost : "",
              e->usPort,
              e->lResult,
              e->lStatus,
              e->lAttempts,
              e->ulElapsedMs,
              e->pszCall != nullptr ? e->pszCall : "",
              e->pbData != nullptr ? std::string(reinterpret_cast<const char *>(e->pbData),
                                                 static_cast<size_t>(e->lLength))
                                   : std::string()};
    events->push_back(out);
}

std::string Base64(const std::string &in, const char *alphabet) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        for (int k = 0; k < 4; ++k) out += alphabet[(v >> (18 - 6 * k)) & 63];
    }
    return out;
}

// Every form in which the token could appear: plain, JSON-escaped, hex,
// and its Base64 run inside a longer text at each of the three byte
// alignments, in the standard, URL-safe and body alphabets.
std::vector<std::string> TokenForms(const std::string &token) {
    std::vector<std::string> forms = {token, json(token).dump().substr(1)};
    forms.back().pop_back();             // without the quotes
    std::string slashes = forms.back();  // and with the solidus escaped too
    for (size_t at = slashes.find('/'); at != std::string::npos; at = slashes.find('/', at + 2))
        slashes.replace(at, 1, "\\/");
    forms.push_back(slashes);
    std::string lower = Hex(reinterpret_cast<const unsigned char *>(token.data()), token.size());
    forms.push_back(lower);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    forms.push_back(lower);
    for (const char *alphabet :
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", QDVIP_BODY_ALPHABET})
        for (int shift = 0; shift < 3; ++shift) {
            std::string b64 =
                Base64(std::string(static_cast<size_t>(shift), 'x') + token, alphabet);
            // The groups that mix in the neighbours are not the token's own.
            forms.push_back(b64.substr(shift == 0 ? 0 : 4, b64.size() - (shift == 0 ? 4 : 8)));
        }
    return forms;
}

class TraceTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_EQ(QDQVR_SetUserAccessToken(kToken), 0);
        ASSERT_EQ(QDQVR_SetTraceHandler(Capture, &events_), 0);
    }
    void TearDown() override {
        QDQVR_SetTraceHandler(nullptr, nullptr);
        ClientTest::TearDown();
    }
    void ExpectHeaderEchoMasked(const std::string &token, const std::string &tail,
                                std::initializer_list<size_t> pieces);
    // The events of kind, in order.
    std::vector<Event> Of(int32_t kind) const {
        std::vector<Event> out;
        for (const Event &e : events_)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<Event> events_;
};

std::string Body(const std::string &message) {
    return json({{"result", 0},
                 {"token_error", 0},
                 {"message", message},
                 {"capacity", 1000},
                 {"remain", 5}})
        .dump();
}

TEST_F(TraceTest, EveryEventOfASessionAndNeverTheToken) {
    // The flux reply echoes the token in a header line: the trace must not
    // show it either.
    std::string fluxReply = JsonReply(Body("ok"));
    fluxReply.insert(fluxReply.find("\r\n") + 2, std::string("X-Echo: ") + kToken + "\r\n");
    const json channel = {{"result", 0}, {"message", "in"}, {"peerlist", json::array()}};
    const std::string channelReply = ChannelReply(channel);
    const std::string cdnBody = CdnReplyBody(0, {{{"PEERPEERPEERPEER", 1, 2, 3, 4, 5, 6, 7}}});
    const std::string cdnReply = ShubReply(cdnBody);
    ScriptServer vip(
        {{ServerStep::Answer(fluxReply), ServerStep::Answer(fluxReply),
          ServerStep::Answer(channelReply), ServerStep::Answer(JsonReply(json({{"result", 0}})))}});
    ScriptServer hub({{ServerStep::AnswerAndClose(cdnReply)}});
    Connect(&vip, &hub);

    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = nullptr;
    int32_t status = 0;
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFlux(&flux, &status), 0);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFluxImpl(&flux, nullptr), 0);  // kept alive: no connect
    QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
    QDQVR_QUERY_VIP_RESOURCE_RESULT *entered = nullptr;
    ASSERT_EQ(QDQVR_EnterHighSpeedChannelImmediate(Task(), &entered, nullptr), 0);  // + report
    QDQVR_DestoryEnterHighSpeedChannelImmediateResult(entered);
    QDQVR_CDN_PEER_RESOURCE_INFO *peers = nullptr;
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeer(Task(), &peers, nullptr), 0);
    QDQVR_DestoryCdnPeerResourceInfo(peers);

    // The order of one call: connect, request, reply pieces, plain reply,
    // end.
    std::string kinds;
    for (const Event &e : events_) kinds += static_cast<char>('0' + e.kind);
    std::string squeezed;  // runs of raw reply pieces as one
    for (char k : kinds)
        if (!(k == '3' && !squeezed.empty() && squeezed.back() == '3')) squeezed += k;
    // flux (connects), flux kept alive, channel and its collect report,
    // the hub
    EXPECT_EQ(squeezed,
              "12345"
              "2345"
              "2342345"
              "12345")
        << kinds;

    const auto connects = Of(QDQVR_TRACE_CONNECT);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].host, "127.0.0.1");
    EXPECT_EQ(connects[0].port, vip.port());
    EXPECT_EQ(connects[0].result, 0);
    EXPECT_EQ(connects[1].port, hub.port());

    // Requests in plain form: the channel's body unwrapped, the Shub frame
    // decrypted, token and check masked.
    const auto requests = Of(QDQVR_TRACE_REQUEST);
    const auto sent = vip.requests();
    ASSERT_EQ(requests.size(), 5u);
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const std::string &plain = requests[i].data;
        const size_t head = plain.find("\r\n\r\n") + 4;
        EXPECT_EQ(plain.substr(0, sent[i].head.size()), sent[i].head);
        json body = json::parse(plain.substr(head), nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << plain;
        EXPECT_EQ(body["access_token"], "********");
        EXPECT_EQ(body["check"], "********");
        json wire = RequestJson(sent[i]);
        wire["access_token"] = "********";
        wire["check"] = "********";
        EXPECT_EQ(body, wire) << i;
    }
    EXPECT_EQ(requests[0].data.rfind("POST /high_speed_channel/query_flux ", 0), 0u);
    EXPECT_EQ(requests[2].data.rfind("POST /high_speed_channel/use_speedup_channel ", 0), 0u);
    const std::string shub = requests[4].data;
    const std::string frame = ShubDecrypt(hub.requests()[0].body);
    ASSERT_FALSE(frame.empty());
    // The same frame; its length field gives the plain length.
    const std::string plainFrame = shub.substr(shub.find("\r\n\r\n") + 4);
    EXPECT_EQ(plainFrame.substr(0, 8), frame.substr(0, 8));
    EXPECT_EQ(plainFrame.substr(12), frame.substr(12));

    // Replies: the raw pieces add up to what the servers sent; the plain
    // bodies are the JSON texts and the decrypted frame.
    std::string raw;
    for (const Event &e : Of(QDQVR_TRACE_REPLY_RAW)) raw += e.data;
    EXPECT_EQ(raw.size(), 2 * fluxReply.size() + channelReply.size() +
                              JsonReply(json({{"result", 0}})).size() + cdnReply.size());
    const auto replies = Of(QDQVR_TRACE_REPLY);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(json::parse(replies[2].data, nullptr, false), channel);
    EXPECT_EQ(replies[4].data.substr(20), cdnBody);
    EXPECT_EQ(GetLe(replies[4].data, 18, 2), 1004u);

    // Ends: the public calls with their code, status and attempts.
    const auto ends = Of(QDQVR_TRACE_CALL_END);
    ASSERT_EQ(ends.size(), 4u);
    const char *names[] = {"QDQVR_QueryVipHighSpeedFlux", "QDQVR_QueryVipHighSpeedFluxImpl",
                           "QDQVR_EnterHighSpeedChannelImmediate", "QDQVR_QueryAccelerateCdnPeer"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ends[i].call, names[i]);
        EXPECT_EQ(ends[i].result, 0);
        EXPECT_EQ(ends[i].status, 200);
        EXPECT_EQ(ends[i].attempts, 1);
        EXPECT_LT(ends[i].elapsed, 5000u);
    }

    // The token in no form, and not the check digest it keys.
    std::vector<std::string> secrets = TokenForms(kToken);
    for (const ServerRequest &r : sent) {
        json wire = RequestJson(r);
        if (wire.contains("check")) secrets.push_back(wire["check"].get<std::string>());
    }
    for (const Event &e : events_)
        for (const std::string &secret : secrets) {
            EXPECT_EQ(e.data.find(secret), std::string::npos) << e.kind << " shows " << secret;
            EXPECT_EQ(e.host.find(secret), std::string::npos);
            EXPECT_EQ(e.call.find(secret), std::string::npos);
        }
}

// Replies that are not taken reach the handler only raw: a 500 whose body
// is the channel's wrapped JSON echoing the token (at each alignment of the
// Base64), and one that echoes it in every form at once. Sent whole with
// 500, and in small pieces with 200 (so that the whole body is read: the
// echo is then a taken reply, the other one undecodable). No form of the
// token shows in any event.
TEST_F(TraceTest, RepliesNeverShowTheTokenInAnyForm) {
    std::string everyForm;
    for (const std::string &form : TokenForms(kToken)) everyForm += "[" + form + "]";
    for (const char *alphabet :
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", QDVIP_BODY_ALPHABET})
        for (const char *pad : {"", "p", "pp"})
            everyForm += "<" + Base64(pad + std::string(kToken) + "!", alphabet) + ">";
    std::vector<std::string> bodies = {everyForm};
    for (const char *pad : {"", "a", "ab"}) {
        const json echo = {{"result", 401},
                           {"token_error", 1},
                           {"message", std::string("token ") + pad + kToken + " is not valid"}};
        bodies.push_back(BodyBase64Encode(echo.dump()));
    }
    for (size_t piece : {size_t{0}, size_t{7}})
        for (const std::string &body : bodies) {
            SCOPED_TRACE(body.substr(0, 20) + " in pieces of " + std::to_string(piece));
            const int status = piece == 0 ? 500 : 200;
            const std::string reply = HttpReply(status, body, "close");
            ServerStep step = ServerStep::AnswerAndClose(reply);
            step.piece = piece;
            step.pieceDelayMs = piece != 0 ? 1 : 0;
            ScriptServer vip({{step}});
            Connect(&vip);
            events_.clear();
            QDQVR_QUERY_VIP_RESOURCE_RESULT *entered = nullptr;
            int32_t got = 0;
            const int32_t rc = QDQVR_EnterHighSpeedChannelImmediateImpl(Task(), &entered, &got);
            QDQVR_DestoryEnterHighSpeedChannelImmediateResult(entered);
            EXPECT_EQ(rc, status == 200 && body != everyForm ? 0 : QDQVR_E_REPLY);
            EXPECT_EQ(got, status);
            std::string raw;
            for (const Event &e : Of(QDQVR_TRACE_REPLY_RAW)) raw += e.data;
            EXPECT_EQ(raw.size(), reply.size());
            for (const std::string &secret : TokenForms(kToken)) {
                EXPECT_EQ(raw.find(secret), std::string::npos) << "shows " << secret;
                for (const Event &e : events_)
                    EXPECT_EQ(e.data.find(secret), std::string::npos)
                        << e.kind << " shows " << secret;
            }
        }
}

// A server may escape an echoed token its own way: any character as
// \uXXXX in either case (Go writes & < > so, Python every non-ASCII one,
// with surrogate pairs beyond the BMP), the short escapes, '/' escaped or
// not, control bytes as \u00XX as the request carried them. Each echo, sent whole and in pieces of
// 1 and 5 bytes (so that piece boundaries fall inside escapes), is masked in every event: the
// message an independent JSON parser reads from the traced bytes never holds the token, and the
// whole echo, no more, is masked. An echo of another token stays as it is.
TEST_F(TraceTest, EscapedEchoesAreMasked) {
    const std::string go = "s3cr/et+T0ken=ABCdef>&";
    const std::string wide = "t\xC3\xB6k-\xF0\x9F\x98\x80-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87";
    const std::string control =
        "tok\x01"
        "en\x1f/x";
    struct Case {
        std::string token, echo;
        bool isToken;  // false: the echo is another token's
    } cases[] = {
        {go, R"(s3cr\/et+T0ken=ABCdef\u003e\u0026)", true},
        {go, R"(s3cr/et+T0ken=ABCdef\u003E\u0026)", true},
        {go,
         R"(\u0073\u0033\u0063\u0072\u002f\u0065\u0074\u002b\u0054\u0030\u006b\u0065)"
         R"(\u006e\u003d\u0041\u0042\u0043\u0064\u0065\u0066\u003e\u0026)",
         true},
        {go,
         R"(\u0073\u0033\u0063\u0072\u002F\u0065\u0074\u002B\u0054\u0030\u006B\u0065)"
         R"(\u006E\u003D\u0041\u0042\u0043\u0064\u0065\u0066\u003E\u0026)",
         true},
        {go, R"(s3cr\u002Fet\u002bT0ken\u003dABCdef>\u0026)", true},
        {go, R"(s3cr\/et+T0ken=ABCdef\u003e\u0027)", false},
        {kToken, R"(tok\"en\\xyz-42\/ab)", true},
        {kToken, R"(tok\u0022en\u005Cxyz\u002d42/ab)", true},
        {wide, R"(t\u00f6k-\ud83d\ude00-\u043a\u043b\u044e\u0447)", true},
        {wide, R"(t\u00F6k-\uD83D\uDE00-\u043A\u043B\u044E\u0447)", true},
        {wide, "t\\u00f6k-\xF0\x9F\x98\x80-\\u043a\xD0\xBB\\u044e\xD1\x87", true},
        {wide, R"(t\u00f6k-\ud83d\ude01-\u043a\u043b\u044e\u0447)", false},
        // Control bytes, as the request carried them (\u00XX) and otherwise.
        {control, R"(tok\u0001en\u001f\/x)", true},
        {control, R"(tok\u0001en\u001F/x)", true},
        {control, R"(\u0074ok\u0001en\u001f\u002fx)", true},
        {control, R"(tok\u0002en\u001f\/x)", false},
    };
    for (const Case &c : cases)
        for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
            SCOPED_TRACE(c.echo + " in pieces of " + std::to_string(piece));
            // The echo is the token for the parser too, or differs from it.
            const std::string read = json::parse("\"" + c.echo + "\"").get<std::string>();
            ASSERT_EQ(read == c.token, c.isToken);
            ASSERT_EQ(QDQVR_SetUserAccessToken(c.token.c_str()), 0);
            const std::string body = R"({"result":401,"token_error":1,"message":"token )" + c.echo +
                                     R"( is not valid","capacity":0,"remain":0})";
            ServerStep step = ServerStep::AnswerAndClose(JsonReply(body, "close"));
            step.piece = piece;
            step.pieceDelayMs = piece != 0 ? 1 : 0;
            ScriptServer vip({{step}});
            Connect(&vip);
            events_.clear();
            QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = nullptr;
            QDQVR_QueryVipHighSpeedFluxImpl(&flux, nullptr);
            QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);

            std::string raw;
            for (const Event &e : Of(QDQVR_TRACE_REPLY_RAW)) raw += e.data;
            const auto replies = Of(QDQVR_TRACE_REPLY);
            ASSERT_EQ(replies.size(), 1u);
            // Masked: the echo's bytes; not masked: the text the parser reads.
            const std::string shown =
                "token " + (c.isToken ? std::string(c.echo.size(), '*') : read) + " is not valid";
            EXPECT_EQ(json::parse(replies[0].data)["message"], shown);
            // Pieces may lose bytes that merely end like the start of a form
            // to the mask, but every byte of the echo is masked.
            if (piece == 0) {
                const json whole = json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
                EXPECT_EQ(whole["message"], shown);
            } else if (c.isToken) {
                ASSERT_EQ(raw.size(), step.bytes.size());
                EXPECT_EQ(raw.substr(step.bytes.find(c.echo), c.echo.size()),
                          std::string(c.echo.size(), '*'));
            }
            if (!c.isToken) continue;
            for (const Event &e : events_) {
                EXPECT_EQ(e.data.find(c.echo), std::string::npos) << e.kind;
                for (const std::string &secret : TokenForms(c.token))
                    EXPECT_EQ(e.data.find(secret), std::string::npos)
                        << e.kind << " shows " << secret;
            }
        }
}

// Sets the token, and for each cut of the reply into pieces (0: whole)
// makes a flux call to a server that echoes the token followed by tail in
// a header line, outside any JSON string: the echo is masked in the raw
// reply, and no event shows the token.
void TraceTest::ExpectHeaderEchoMasked(const std::string &token, const std::string &tail,
                                       std::initializer_list<size_t> pieces) {
    ASSERT_EQ(QDQVR_SetUserAccessToken(token.c_str()), 0);
    for (size_t piece : pieces) {
        std::string reply = JsonReply(Body("ok"), "close");
        reply.insert(reply.find("\r\n") + 2, "X-Echo: " + token + tail + "\r\n");
        ServerStep step = ServerStep::AnswerAndClose(reply);
        step.piece = piece;
        step.pieceDelayMs = piece != 0 ? 1 : 0;
        ScriptServer vip({{step}});
        Connect(&vip);
        events_.clear();
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = nullptr;
        ASSERT_EQ(QDQVR_QueryVipHighSpeedFluxImpl(&flux, nullptr), 0);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
        std::string raw;
        for (const Event &e : Of(QDQVR_TRACE_REPLY_RAW)) raw += e.data;
        ASSERT_EQ(raw.size(), reply.size());
        EXPECT_EQ(raw.substr(reply.find(token), token.size()), std::string(token.size(), '*'))
            << piece;
        for (const Event &e : events_) EXPECT_EQ(e.data.find(token), std::string::npos);
    }
}

// A token that holds escape-like text is masked where it is echoed byte for
// byte, outside any JSON string (a header line), whole and in pieces.
TEST_F(TraceTest, TokenWithBackslashesEchoedAsItIs) {
    ExpectHeaderEchoMasked("k\\\\n\\u0041-1", "", {0, 1, 3});
}

// A token that ends in a backslash, echoed byte for byte before a 'u' and
// no hex digits. Cut into small pieces, the bytes from its backslash on are
// first held as the start of a \u escape, then read as the token's last
// byte, which ends the form inside the bytes held from the piece before.
TEST_F(TraceTest, TokenEndingInABackslashBeforeATextThatIsNoEscape) {
    ExpectHeaderEchoMasked("tok-9\\", "uvwxyz", {0, 1, 2, 3, 5});
}

TEST_F(TraceTest, FailedConnectAndSecondAttempt) {
    ScriptServer vip(
        {{ServerStep::CloseAfterRequest()}, {ServerStep::Answer(JsonReply(Body(""), "close"))}});
    Connect(&vip);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = nullptr;
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFlux(&flux, nullptr), 0);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
    auto ends = Of(QDQVR_TRACE_CALL_END);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].attempts, 2);
    EXPECT_EQ(Of(QDQVR_TRACE_REQUEST).size(), 2u);

    events_.clear();
    vip.Stop();
    EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(&flux, nullptr), QDQVR_E_CONNECT);
    const auto connects = Of(QDQVR_TRACE_CONNECT);
    ASSERT_EQ(connects.size(), 4u);  // two per attempt
    for (const Event &e : connects) EXPECT_EQ(e.result, QDQVR_E_CONNECT);
    ends = Of(QDQVR_TRACE_CALL_END);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].result, QDQVR_E_CONNECT);
    EXPECT_EQ(ends[0].status, -1);
    EXPECT_EQ(ends[0].attempts, 2);
}

// A collect report is the call's command when called for itself, and
// neither an attempt nor the status of a call that makes one after its own
// command (the hub names no peer; the VIP server answers that report with
// 404).
TEST_F(TraceTest, CollectReportCountsOnlyForItself) {
    ScriptServer vip({{ServerStep::Answer(JsonReply(json({{"result", 0}}), "close"))},
                      {ServerStep::AnswerAndClose(HttpReply(404, "{}"))}});
    ScriptServer hub({{ServerStep::AnswerAndClose(ShubReply(CdnReplyBody(0, {})))}});
    Connect(&vip, &hub);
    EXPECT_EQ(QDQVR_CommitCollectTask(Task()), 0);
    QDQVR_CDN_PEER_RESOURCE_INFO *peers = nullptr;
    int32_t status = 0;
    ASSERT_EQ(QDQVR_QueryAccelerateCdnPeer(Task(), &peers, &status), 0);
    QDQVR_DestoryCdnPeerResourceInfo(peers);
    ASSERT_EQ(vip.requestCount(), 2);
    EXPECT_EQ(vip.requests()[1].connection, 1);  // the report met the 404
    const auto ends = Of(QDQVR_TRACE_CALL_END);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].call, "QDQVR_CommitCollectTask");
    EXPECT_EQ(ends[0].attempts, 1);
    EXPECT_EQ(ends[0].status, 200);
    EXPECT_EQ(ends[1].call, "QDQVR_QueryAccelerateCdnPeer");
    EXPECT_EQ(ends[1].attempts, 1);
    EXPECT_EQ(ends[1].status, status);
    EXPECT_EQ(status, 200);
}

// The connect event names the address connected to, not the text it came
// from; where the text gave no address, the text.
int NamedLoopback(const char *host, uint32_t *addr) {
    if (std::string(host) != "vip.example.test") return QD_NET_NO_ENTRY;
    *addr = htonl(INADDR_LOOPBACK);
    return QD_NET_RESOLVED;
}

TEST_F(TraceTest, ConnectShowsTheAddressConnected) {
    qd_net_ops ops = *qd_net_system_ops();
    ops.pfnSetTimeouts = ShortTimeouts;
    ops.pfnResolve = NamedLoopback;
    qd_net_set_ops(&ops);
    ScriptServer vip({{ServerStep::Answer(JsonReply(Body(""), "close"))}});
    for (const char *host : {"vip.example.test", "unknown.example.test"}) {
        QDQVR_SERVER_ADDRESS server = {host, vip.port()};
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(nullptr, &server, &connected), 0);
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = nullptr;
        QDQVR_QueryVipHighSpeedFluxImpl(&flux, nullptr);
        QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
    }
    const auto connects = Of(QDQVR_TRACE_CONNECT);
    ASSERT_EQ(connects.size(), 3u);  // the second host: two connects, both 102
    EXPECT_EQ(connects[0].result, 0);
    EXPECT_EQ(connects[0].host, "127.0.0.1");
    EXPECT_EQ(connects[0].port, vip.port());
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(connects[i].result, QDQVR_E_RESOLVE);
        EXPECT_EQ(connects[i].host, "unknown.example.test");
    }
}

#endif  // QD_HAVE_NLOHMANN && QD_HAVE_OPENSSL

// Without a handler the trace costs no allocation: a kept-alive flux call
// makes the 8 allocations it made before tracing existed, and the
// handler's absence is the only test on the way.
TEST_F(ClientTest, NoHandlerNoAllocation) {
    const std::string reply = JsonReply(std::string(
        "{\"result\":0,\"token_error\":0,\"message\":\"ok\",\"capacity\":1,\"remain\":1}"));
    ScriptServer vip({{ServerStep::Answer(reply), ServerStep::Answer(reply)}});
    Connect(&vip);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = nullptr;
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFlux(&flux, nullptr), 0);  // connects, warms the parser
    QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
    QDQVR_SetTraceHandler(nullptr, nullptr);
    qd_alloc_reset_stats();
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFlux(&flux, nullptr), 0);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
    EXPECT_EQ(qd_alloc_get_stats().allocations, 8u);
}

}  // namespace
}  // namespace clienttest
