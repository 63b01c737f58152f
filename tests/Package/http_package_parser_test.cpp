// The HTTP reply parser: the same packages and reply fields however the
// bytes are split, header rules, pipelined replies, create-operation
// results, the buffer cap against hostile servers, amortised growth, and
// clean failure when any allocation fails.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Package/HttpPackageParser/HttpPackageParser.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Shared by the factory's known type and the parser's expected type, so a parser from NewParser
// produces packages unless a test makes the two differ.
constexpr QDVIP_COMMAND_TYPE kReplyType = QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE;
constexpr int32_t kCap = QDVIP_PARSER_MAX_BUFFER;

Bytes ToBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Allocations made through the seam so far. (Resetting the counters would
// upset the leak accounting of scopes that are open.)
uint64_t Allocations() { return qd_alloc_get_stats().allocations; }

// Each extra line must bring its own CR LF, because the blank line that ends the header is added
// straight after them. Reply("hello") is 43 bytes: 17 of status line, 19 of Content-Length line, 2
// of blank line and 5 of body.
std::string Reply(const std::string &body, const std::string &extraLines = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraLines + "\r\n" + body;
}

// ---- A small reply package kind and its factory ----

struct TestFactory;

// Allocated through the seam, so the leak checks count its destroys.
struct TestPackage {
    // Must stay the first member: the parser handles packages as BasePackage pointers, and Decode
    // and BodyOf cast those straight back to TestPackage.
    BaseHttpPackage stHttp;
    // Borrowed pointer, so the factory has to outlive its packages up to their last decode.
    const TestFactory *pOwner;
    size_t index;  // into the factory's decoded bodies
};

// Knows one command type; records every body its packages decoded and
// where the decoder found it.
struct TestFactory : HttpPackageFactory {
    QDVIP_COMMAND_TYPE eKnownType = kReplyType;
    bool bFailDecode = false;
    // These records are mutable because the parser holds the factory as const, and both Create and
    // Decode update them through that const pointer.
    mutable int lCreated = 0;
    mutable std::vector<std::string> decoded;
    mutable std::vector<const unsigned char *> decodedAt;

    // Installs the creation hook. The parser knows only the HttpPackageFactory base, so Create
    // casts back down to reach the test state.
    TestFactory() { pfnCreate = Create; }

    // Reads the factory's copy of the body, not the package's memory. The index is valid only once
    // Decode has run; at() throws for one outside the list.
    std::string BodyOf(BasePackage *package) const {
        return decoded.at(reinterpret_cast<TestPackage *>(package)->index);
    }

    static int32_t Destroy(BasePackage *package) {
        // Uninit has to come before the free, since it works on the memory being returned. The
        // free matches the qd_calloc in Create.
        BasePackage_Uninit(package);
        qd_free(package);
        return 0;
    }

    static int32_t Decode(BasePackage *package, const unsigned char *pbData, int32_t lLength) {
        TestPackage *test = reinterpret_cast<TestPackage *>(package);
        const TestFactory *owner = test->pOwner;
        // Taken before the append, so it is the position the new body is about to get: 0 for the
        // first decode, 1 for the second.
        test->index = owner->decoded.size();
        // Recorded before the scripted failure is reported, so a failing decode still counts; the
        // "decode fails" case relies on seeing one decode. The body is copied because pbData may
        // point into bytes that are gone after the push.
        owner->decoded.emplace_back(reinterpret_cast<const char *>(pbData), lLength);
        owner->decodedAt.push_back(pbData);
        return owner->bFailDecode ? -1 : lLength;
    }

    static BasePackage *Create(const HttpPackageFactory *factory, QDVIP_COMMAND_TYPE type) {
        const TestFactory *self = static_cast<const TestFactory *>(factory);
        // An unknown type and a failed allocation both give null, so the parser reports -2 for
        // either one.
        if (type != self->eKnownType) return nullptr;
        // Zeroed memory stands in for a constructor: the fields not assigned below start as zero
        // or null.
        TestPackage *package = static_cast<TestPackage *>(qd_calloc(1, sizeof(TestPackage)));
        if (package == nullptr) return nullptr;
        BasePackage_Init(&package->stHttp.stBase);
        package->stHttp.stBase.pfnDestroy = Destroy;
        package->stHttp.pfnDecode = Decode;
        package->pOwner = self;
        // Counts only packages really handed out; both null returns leave it unchanged.
        ++self->lCreated;
        return &package->stHttp.stBase;
    }
};

// Returns null when the parser cannot be allocated, which the allocation failure test depends on.
// The parser keeps the factory's address, so the factory must be declared before it and outlive
// it.
HttpPackageParser *NewParser(const TestFactory &factory, QDVIP_COMMAND_TYPE expected = kReplyType) {
    HttpPackageParser *parser = HttpPackageParser_Create(&factory);
    if (parser != nullptr) parser->eExpectCommandType = expected;
    return parser;
}

// Pushes the half-open range [from, to). An end past the data is cut to its size, so fixed-step
// loops need no special last piece; from must not lie beyond the end.
int32_t Push(HttpPackageParser *parser, const Bytes &bytes, size_t from = 0, size_t to = SIZE_MAX) {
    if (to > bytes.size()) to = bytes.size();
    return parser->pfnPushData(parser, bytes.data() + from, static_cast<int32_t>(to - from));
}

// The converted bytes die when the call returns, so a decodedAt pointer recorded during such a
// push must not be used afterwards.
int32_t Push(HttpPackageParser *parser, const std::string &text) {
    return Push(parser, ToBytes(text));
}

// ---- Feeding a byte stream in pieces ----

struct Outcome {
    // The three header fields below describe the last reply whose header was parsed, not a sum
    // over the stream: two pipelined replies with lengths 37 and 12 leave 12.
    int32_t result = 0;  // first negative push result, else 0
    std::vector<std::string> bodies;
    int32_t status = 0;
    int32_t contentLength = 0;
    int32_t keepAlive = 0;
};

// Compares every field, so a split that yields the right bodies but a different keep-alive flag or
// status still counts as a difference.
bool operator==(const Outcome &a, const Outcome &b) {
    return a.result == b.result && a.bodies == b.bodies && a.status == b.status &&
           a.contentLength == b.contentLength && a.keepAlive == b.keepAlive;
}

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    out << "{result " << o.result << ", bodies [";
    for (const std::string &body : o.bodies) out << '"' << body << "\" ";
    return out << "], status " << o.status << ", length " << o.contentLength << ", keep-alive "
               << o.keepAlive << "}";
}

// Pushes the stream cut at the given piece ends, popping every package as
// soon as it is complete, like the transport. A final push of no bytes
// reports a failure found while a pop parsed the bytes behind its reply.
Outcome Feed(const Bytes &stream, const std::vector<size_t> &pieceEnds) {
    TestFactory factory;
    HttpPackageParser *parser = NewParser(factory);
    Outcome out;
    size_t from = 0;
    for (size_t end : pieceEnds) {
        out.result = Push(parser, stream, from, end);
        from = end;
        EXPECT_LE(parser->lBufferSize, kCap);
        if (out.result < 0) break;
        // A loop, not a single check: popping one package lets the parser work on the bytes behind
        // it, which may complete the next one at once.
        while (parser->pfnIsHavePackage(parser)) {
            BasePackage *package = parser->pfnPopPackage(parser);
            out.bodies.push_back(factory.BodyOf(package));
            BasePackage_Release(package);
        }
    }
    // Skipped after a failed push, so the first failure is the one kept.
    if (out.result == 0) out.result = parser->pfnPushData(parser, nullptr, 0);
    // Read before the destroy below, which ends the parser's life.
    out.status = parser->lHttpResponseValue;
    out.contentLength = parser->lContentLength;
    out.keepAlive = parser->lKeepAlive;
    parser->pfnDestroy(parser);
    return out;
}

std::vector<size_t> Whole(const Bytes &s) { return {s.size()}; }

// Ends run from 1 to the size, so each piece holds exactly one byte and none is empty.
std::vector<size_t> ByteByByte(const Bytes &s) {
    std::vector<size_t> ends;
    for (size_t i = 1; i <= s.size(); ++i) ends.push_back(i);
    return ends;
}

// Every split of the stream gives the outcome of pushing it whole, and
// that outcome is the expected one.
void ExpectSameForEverySplit(const Bytes &stream, const Outcome &expected) {
    EXPECT_EQ(Feed(stream, Whole(stream)), expected) << "pushed whole";
    EXPECT_EQ(Feed(stream, ByteByByte(stream)), expected) << "pushed byte by byte";
    // Includes both ends, so the first or the last piece is empty in the outermost cuts: a 43-byte
    // stream gives 44 two-piece feeds, and pushes of zero bytes are exercised too.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        ASSERT_EQ(Feed(stream, {cut, stream.size()}), expected) << "split at " << cut;
    }
}

struct StreamCase {
    const char *name;
    std::string stream;
    Outcome expected;
};

// Loads a stored raw reply, header and body together, so fixtures can be joined with + to form
// pipelined streams.
std::string Fixture(const std::string &name) {
    return qdtest::ReadDataText("replies/" + name + ".http");
}

// 37 bytes long, which is the Content-Length expected wherever this body is the last reply parsed.
const std::string kFluxBody = "{\"result\":0,\"flux\":1048576,\"mtfa\":[]}";

TEST(HttpPackageParser, FixturesGiveTheSameOutcomeForEverySplit) {
    // The expected columns are push result, bodies, status, content length and keep-alive. A
    // status other than 200 gives -2 with no body, yet its header fields are still filled in. A
    // 200 reply without Content-Length counts as complete with an empty body.
    const StreamCase cases[] = {
        {"ok_keepalive", Fixture("ok_keepalive"), {0, {kFluxBody}, 200, 37, 1}},
        {"ok_close", Fixture("ok_close"), {0, {"{\"result\":0}"}, 200, 12, 0}},
        // A "Keep-Alive:" line is not a Connection line.
        {"ok_no_connection",
         Fixture("ok_no_connection"),
         {0, {"{\"result\":0,\"vip_url\":\"http://10.0.0.1/v\"}"}, 200, 42, 0}},
        {"ok_lower_case", Fixture("ok_lower_case"), {0, {"1234567"}, 200, 7, 1}},
        {"ok_no_content_length", Fixture("ok_no_content_length"), {0, {""}, 200, 0, 1}},
        {"not_found", Fixture("not_found"), {-2, {}, 404, 8, 0}},
        {"unavailable", Fixture("unavailable"), {-2, {}, 503, 12, 0}},
        {"two pipelined",
         Fixture("ok_keepalive") + Fixture("ok_close"),
         {0, {kFluxBody, "{\"result\":0}"}, 200, 12, 0}},
        {"empty body then another",
         Fixture("ok_no_content_length") + Fixture("ok_lower_case"),
         {0, {"", "1234567"}, 200, 7, 1}},
        // The second reply is parsed from the buffer at a pop; the rest of
        // the third then needs the buffered bytes moved to its start.
        {"buffered replies crossing the buffer end",
         Reply("a") + Reply(std::string(2000, 'b')) + Reply(std::string(3000, 'c')),
         {0, {"a", std::string(2000, 'b'), std::string(3000, 'c')}, 200, 3000, 0}},
        // The failure of the reply behind a popped one surfaces at the next
        // push, however the bytes came.
        {"ok then 404",
         Fixture("ok_keepalive") + Fixture("not_found"),
         {-2, {kFluxBody}, 404, 8, 0}},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSameForEverySplit(ToBytes(c.stream), c.expected);
    }
}

TEST(HttpPackageParser, HeaderRules) {
    // Rows without a usable Content-Length still expect one empty body, so such a reply yields a
    // package instead of waiting for more bytes. In the 9-byte status line no digits follow the
    // space, so the status stays -1. The value 99999999999 exceeds INT32_MAX and is clamped to it,
    // not wrapped.
    const StreamCase cases[] = {
        {"no space after colon",
         "HTTP/1.1 200 OK\r\nContent-Length:7\r\n\r\n1234567",
         {0, {"1234567"}, 200, 7, 0}},
        {"leading spaces on a line",
         "HTTP/1.1 200 OK\r\n   Content-Length: 3\r\n\r\nabc",
         {0, {"abc"}, 200, 3, 0}},
        {"spaces after Connection:",
         "HTTP/1.1 200 OK\r\nConnection:    kEEP-aLIVE\r\n\r\n",
         {0, {""}, 200, 0, 1}},
        {"Keep-Alive among other tokens",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive, Upgrade\r\n\r\n",
         {0, {""}, 200, 0, 1}},
        {"later Connection line wins",
         "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nConnection: close\r\n\r\n",
         {0, {""}, 200, 0, 0}},
        {"truncated Keep-Alive",
         "HTTP/1.1 200 OK\r\nConnection: Keep-Aliv\r\n\r\n",
         {0, {""}, 200, 0, 0}},
        {"a line of spaces does not end the header",
         "HTTP/1.1 200 OK\r\n   \r\nContent-Length: 2\r\n\r\nhi",
         {0, {"hi"}, 200, 2, 0}},
        {"lone CR inside a line",
         "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 1\r\n\r\nz",
         {0, {"z"}, 200, 1, 0}},
        {"Content-Length without a value",
         "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
         {0, {""}, 200, 0, 0}},
        // The number is read within its line, never from the next one.
        {"number only on the next line",
         "HTTP/1.1 200 OK\r\nContent-Length: \r\n7\r\n\r\n",
         {0, {""}, 200, 0, 0}},
        {"lower-case status line", "http/1.1 200 ok\r\n\r\n", {0, {""}, 200, 0, 0}},
        {"extra space before the status", "HTTP/1.1  200 OK\r\n\r\n", {0, {""}, 200, 0, 0}},
        {"no reason phrase", "HTTP/1.0 200\r\n\r\n", {0, {""}, 200, 0, 0}},
        {"201 is refused", "HTTP/1.1 201 Created\r\n\r\n", {-2, {}, 201, 0, 0}},
        {"status line of 9 bytes", "HTTP/1.1 \r\n\r\n", {-2, {}, -1, 0, 0}},
        {"huge status saturates", "HTTP/1.1 99999999999\r\n\r\n", {-2, {}, INT32_MAX, 0, 0}},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSameForEverySplit(ToBytes(c.stream), c.expected);
    }
}

TEST(HttpPackageParser, WholeReplyIsDecodedFromTheCallersBytes) {
    TestFactory factory;
    HttpPackageParser *parser = NewParser(factory);
    Bytes reply = ToBytes(Reply("hello"));
    // Sampled after the parser exists, so the parser's own allocation is not part of the
    // difference.
    uint64_t before = Allocations();
    ASSERT_EQ(Push(parser, reply), 0);
    EXPECT_EQ(Allocations() - before, 1u);  // the package, no buffer
    EXPECT_EQ(parser->pbBuffer, nullptr);
    ASSERT_EQ(factory.decodedAt.size(), 1u);
    // The last five bytes of the caller's array are "hello", so this pointer match shows the body
    // was not copied before decoding. It needs reply to be a named variable that is still alive.
    EXPECT_EQ(factory.decodedAt[0], reply.data() + reply.size() - 5);
    EXPECT_EQ(parser->pfnIsHaveData(parser), 0);

    BasePackage *package = parser->pfnPopPackage(parser);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(factory.BodyOf(package), "hello");
    EXPECT_EQ(parser->pfnIsHavePackage(parser), 0);
    // Popping with nothing waiting answers null and is not an error.
    EXPECT_EQ(parser->pfnPopPackage(parser), nullptr);
    BasePackage_Release(package);
    parser->pfnDestroy(parser);
}

TEST(HttpPackageParser, SecondPipelinedReplyIsReadyAtTheFirstPop) {
    TestFactory factory;
    HttpPackageParser *parser = NewParser(factory);
    ASSERT_EQ(Push(parser, Reply("one") + Reply("two", "Connection: Keep-Alive\r\n")), 0);
    ASSERT_EQ(factory.decoded.size(), 1u);  // the second waits behind the first
    // Only one package waits at a time, so the bytes of "two" sit unparsed in the buffer until
    // "one" is popped.
    EXPECT_EQ(parser->pfnIsHaveData(parser), 1);
    BasePackage *first = parser->pfnPopPackage(parser);
    EXPECT_EQ(parser->pfnIsHavePackage(parser), 1);
    // Already the flag of the second reply, although that one has not been popped. A caller that
    // needs the first reply's header fields must read them before popping it.
    EXPECT_EQ(parser->lKeepAlive, 1);
    BasePackage *second = parser->pfnPopPackage(parser);
    EXPECT_EQ(factory.BodyOf(first), "one");
    EXPECT_EQ(factory.BodyOf(second), "two");
    EXPECT_EQ(parser->pfnIsHaveData(parser), 0);
    BasePackage_Release(first);
    BasePackage_Release(second);
    parser->pfnDestroy(parser);
}

TEST(HttpPackageParser, ManyPipelinedRepliesInRandomPieces) {
    std::string stream;
    std::vector<std::string> bodies;
    // The fixed seed makes the same stream and cuts on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        // Bodies range from 0 to 4999 bytes and pieces from 1 to 3000, so one reply can span
        // several pieces and one piece can hold several replies.
        bodies.push_back(std::string(random() % 5000, static_cast<char>('a' + i % 26)));
        stream += Reply(bodies.back(), i % 2 ? "Connection: Keep-Alive\r\n" : "");
    }
    Bytes bytes = ToBytes(stream);
    std::vector<size_t> ends;
    for (size_t at = 0; at < bytes.size();) {
        // The added 1 guarantees progress even when the random part is 0. The last end may
        // overshoot, hence the min below.
        at += 1 + random() % 3000;
        ends.push_back(std::min(at, bytes.size()));
    }
    // Keep-alive is 1 because the last reply has the odd index 199, and odd replies carry the
    // Connection line.
    Outcome expected{0, bodies, 200, static_cast<int32_t>(bodies.back().size()), 1};
    EXPECT_EQ(Feed(bytes, ends), expected);
}

TEST(HttpPackageParser, NonOkStatusStaysReadableAcrossReset) {
    TestFactory factory;
    HttpPackageParser *parser = NewParser(factory);
    ASSERT_EQ(Push(parser,
                   "HTTP/1.1 404 Not Found\r\nConnection: Keep-Alive\r\n"
                   "Content-Length: 3\r\n\r\nabc"),
              -2);
    EXPECT_EQ(factory.lCreated, 0);
    EXPECT_EQ(parser->pfnIsHaveData(parser), 0);  // pushed whole: nothing kept
    // Failed until reset, whatever comes next.
    EXPECT_EQ(Push(parser, Reply("ok")), -2);
    EXPECT_EQ(parser->pfnPushData(parser, nullptr, 0), -2);

    // Reset clears the failure and the buffered bytes but keeps the last reply's header fields and
    // the expected type, so a caller can reset first and inspect the status later.
    parser->pfnReset(parser);
    EXPECT_EQ(parser->lHttpResponseValue, 404);
    EXPECT_EQ(parser->lKeepAlive, 1);
    EXPECT_EQ(parser->lContentLength, 3);
    EXPECT_EQ(parser->eExpectCommandType, kReplyType);
    EXPECT_EQ(parser->pfnIsHaveData(parser), 0);

    ASSERT_EQ(Push(parser, Reply("ok")), 0);
    EXPECT_EQ(parser->lHttpResponseValue, 200);
    // The new reply has no Connection line, so the 1 kept across the reset gives way to 0 and does
    // not leak into this reply.
    EXPECT_EQ(parser->lKeepAlive, 0);
    parser->pfnDestroy(parser);
}

// Four bytes tell whether a reply starts; ones that cannot start one (a
// stray CR LF before the status line, a request, garbage) are refused at
// the fourth byte, however they arrive, instead of being buffered up to
// the cap. Fewer than four are only buffered.
TEST(HttpPackageParser, BytesThatCannotStartAReplyAreRefusedAtTheFourth) {
    TestFactory factory;
    struct Case {
        // A std::string, not a char pointer, because one case contains a NUL byte and needs its
        // explicit length of 4.
        std::string text;
        int32_t result;
    };
    const Case cases[] = {
        {"HTT", 0},
        {"http/1.1 200 OK\r\n", 0},  // the keyword in any case
        {"POST / HTTP/1.1\r\n\r\n", QDVIP_PARSER_NOT_HTTP},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", QDVIP_PARSER_NOT_HTTP},
        {"HTTX", QDVIP_PARSER_NOT_HTTP},
        {std::string("HT\0P", 4), QDVIP_PARSER_NOT_HTTP},
    };
    for (const Case &c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(c.text + (byteByByte ? " byte by byte" : " whole"));
            HttpPackageParser *parser = NewParser(factory);
            const Bytes bytes = ToBytes(c.text);
            int32_t r = 0;
            size_t pushed = 0;
            if (byteByByte) {
                // Stops at the first failure, so pushed then holds the number of bytes that were
                // needed for the refusal.
                while (r == 0 && pushed < bytes.size()) {
                    r = Push(parser, bytes, pushed, pushed + 1);
                    ++pushed;
                }
            } else {
                r = Push(parser, bytes, 0, bytes.size());
                pushed = bytes.size();
            }
            EXPECT_EQ(r, c.result);
            if (r < 0) {
                EXPECT_EQ(pushed, byteByByte ? 4u : bytes.size()) << "refused at the fourth byte";
                EXPECT_EQ(Push(parser, Reply("ok")), r) << "until reset";
            } else {
                EXPECT_EQ(parser->pfnIsHaveData(parser), 1);
            }
            EXPECT_EQ(parser->pfnIsHavePackage(parser), 0);
            // Still -1 even for the case with a complete status line: the status is not published
            // until the blank line ending the header has arrived.
            EXPECT_EQ(parser->lHttpResponseValue, -1);
            parser->pfnDestroy(parser);
        }
    }
    EXPECT_EQ(factory.lCreated, 0);
}

TEST(HttpPackageParser, CreateOperationResults) {
    struct Case {
        const char *name;
        QDVIP_COMMAND_TYPE expected;
        QDVIP_COMMAND_TYPE known;
        bool failDecode;
        int32_t result;
        int decodes;
    };
    // Each failing step has its own code: -1 when no type is expected, -2 when the factory returns
    // null, -3 when decoding fails. Only the last one reaches Decode, hence its single decode.
    const Case cases[] = {
        {"expected type never set", QDVIP_CMD_NONE, kReplyType, false, -1, 0},
        {"factory without the type", QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, kReplyType, false, -2,
         0},
        {"decode fails", kReplyType, kReplyType, true, -3, 1},
    };
    for (const Case &c : cases) {
        for (bool whole : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (whole ? ", pushed whole" : ", in two pieces"));
            TestFactory factory;
            factory.eKnownType = c.known;
            factory.bFailDecode = c.failDecode;
            // Opened before the parser is created and checked after it is destroyed, so the
            // parser, its buffer and any refused package all fall within the count.
            qdtest::AllocScope scope;
            HttpPackageParser *parser = NewParser(factory, c.expected);
            Bytes reply = ToBytes(Reply("body"));
            // The first ten bytes end at the "2" of the status, well inside the header. The second
            // push then completes the reply from buffered bytes, whereas the whole push decodes it
            // from the caller's.
            int32_t r = Push(parser, reply, 0, whole ? reply.size() : 10);
            if (!whole) {
                EXPECT_EQ(r, 0);
                r = Push(parser, reply, 10);
            }
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(parser->pfnIsHavePackage(parser), 0);
            EXPECT_EQ(static_cast<int>(factory.decoded.size()), c.decodes);
            EXPECT_EQ(Push(parser, reply), c.result);  // until reset
            parser->pfnDestroy(parser);
            EXPECT_EQ(scope.Leaked(), 0);  // the refused package was released
        }
    }
}

TEST(HttpPackageParser, CreatePackageKeepsAWaitingPackage) {
    TestFactory factory;
    HttpPackageParser *parser = NewParser(factory);
    ASSERT_EQ(Push(parser, Reply("first")), 0);
    BasePackage *waiting = parser->pPackage;
    const unsigned char body[] = "x";
    // Called directly while a package is waiting: it answers 0, and the unchanged creation count
    // shows the factory was not asked, so the waiting package is neither replaced nor lost.
    EXPECT_EQ(HttpPackageParser_CreatePackage(parser, body, 1), 0);
    EXPECT_EQ(parser->pPackage, waiting);
    EXPECT_EQ(factory.lCreated, 1);
    parser->pfnDestroy(parser);
}

// The Shub parser's shape: the same parser with another create operation,
// whose results push passes on unchanged.
int32_t g_lCreateResult = 0;
std::string g_createdFrom;

int32_t RecordingCreate(HttpPackageParser *, const unsigned char *pbBody, int32_t lLength) {
    g_createdFrom.assign(reinterpret_cast<const char *>(pbBody), lLength);
    return g_lCreateResult;
}

TEST(HttpPackageParser, OtherCreateOperationsResultsPassThrough) {
    TestFactory factory;
    // Includes -4 and -7, which the default create cases do not produce, to show that push hands
    // the code on without mapping it.
    for (int32_t result : {-1, -3, -4, -7}) {
        HttpPackageParser *parser = HttpPackageParser_CreateWith(&factory, RecordingCreate);
        g_lCreateResult = result;
        EXPECT_EQ(Push(parser, Reply("frame")), result);
        EXPECT_EQ(g_createdFrom, "frame");
        EXPECT_EQ(Push(parser, "more"), result);
        parser->pfnDestroy(parser);
    }
    // Bytes it does not consume stay buffered behind the reply.
    HttpPackageParser *parser = HttpPackageParser_CreateWith(&factory, RecordingCreate);
    // A positive result is the number of body bytes taken: 2 of the 5 in "frame" are used and 3
    // remain. Push itself still reports 0, not the count.
    g_lCreateResult = 2;
    EXPECT_EQ(Push(parser, Reply("frame")), 0);
    EXPECT_EQ(parser->lDataLength, 3);
    parser->pfnDestroy(parser);
}

TEST(HttpPackageParser, DestroyReleasesAnUnpoppedPackage) {
    TestFactory factory;
    qdtest::AllocScope scope;
    HttpPackageParser *parser = NewParser(factory);
    // Leaves one package waiting and one reply in the buffer, so destroy has both kinds of memory
    // to give back.
    ASSERT_EQ(Push(parser, Reply("a") + Reply("b")), 0);
    EXPECT_EQ(parser->pfnIsHavePackage(parser), 1);
    // Copied out first, because the parser holding the pointer is gone after the first call and
    // the null call below still needs it.
    void (*destroy)(HttpPackageParser *) = parser->pfnDestroy;
    destroy(parser);
    EXPECT_EQ(scope.Leaked(), 0);
    destroy(nullptr);
}

// ---- Hostile servers: the buffer cap ----

// Pushes chunks of the generator's bytes until push fails; the buffer must
// stay within the cap all the way and the failure must be the cap's.
void ExpectCapReached(HttpPackageParser *parser, const std::string &start, char filler) {
    ASSERT_EQ(Push(parser, start), 0);
    // Sixteen chunks of 64 KiB make up the whole cap of 1048576 bytes, so the seventeenth push at
    // the latest has to fail. The limit of 20 below only keeps a parser that accepts everything
    // from looping forever.
    Bytes chunk(64 * 1024, static_cast<unsigned char>(filler));
    int32_t r = 0;
    int pushes = 0;
    while ((r = Push(parser, chunk)) == 0) {
        ASSERT_LE(parser->lDataLength, kCap);
        ASSERT_LE(parser->lBufferSize, kCap);
        ASSERT_LT(++pushes, 20) << "never refused";
    }
    EXPECT_EQ(r, QDVIP_PARSER_TOO_LARGE);
    EXPECT_LE(parser->lBufferSize, kCap);
    // Even one byte is refused afterwards: the failure lasts, it is not a judgement on that push's
    // size.
    EXPECT_EQ(Push(parser, "x"), QDVIP_PARSER_TOO_LARGE);
}

TEST(HttpPackageParser, BufferNeverExceedsTheCap) {
    TestFactory factory;
    struct Case {
        const char *name;
        std::string start;
        char filler;
    };
    // The 'z' bytes could not start a reply, but they are not examined while a package waits in
    // front of them. That is why this case ends with the cap's code and not with
    // QDVIP_PARSER_NOT_HTTP.
    const Case cases[] = {
        {"a header that never completes", "HTTP/1.1 200 OK\r\nX-Long: ", 'a'},
        {"header lines without end", "HTTP/1.1 200 OK\r\n", '\n'},
        {"bytes behind an unpopped package", Reply("done"), 'z'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpPackageParser *parser = NewParser(factory);
        ExpectCapReached(parser, c.start, c.filler);
        parser->pfnDestroy(parser);
    }
}

TEST(HttpPackageParser, PackageBeforeTheOverflowCanStillBePopped) {
    TestFactory factory;
    HttpPackageParser *parser = NewParser(factory);
    Bytes stream = ToBytes(Reply("kept"));
    // Puts 1048577 bytes behind the reply, one more than the buffer may hold. The reply itself is
    // decoded first, so its package exists although the push fails.
    stream.resize(stream.size() + kCap + 1, 'z');
    EXPECT_EQ(Push(parser, stream), QDVIP_PARSER_TOO_LARGE);
    BasePackage *package = parser->pfnPopPackage(parser);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(factory.BodyOf(package), "kept");
    BasePackage_Release(package);
    // Popping the package does not clear the failure; the reset below does.
    EXPECT_EQ(Push(parser, Reply("next")), QDVIP_PARSER_TOO_LARGE);
    parser->pfnReset(parser);
    EXPECT_EQ(Push(parser, Reply("next")), 0);
    parser->pfnDestroy(parser);
}

TEST(HttpPackageParser, ContentLengthOutsideTheCapIsRefused) {
    // The second column is the length left readable after the refusal. Text beyond the 32-bit
    // range is clamped, so 99999999999 reads as INT32_MAX. Three body bytes follow each header, so
    // the refusal does not depend on the announced body arriving.
    const struct {
        const char *text;
        int32_t value;
    } lengths[] = {{"-1", -1},
                   {"-2147483648", INT32_MIN},
                   {"1048577", kCap + 1},
                   {"2147483647", INT32_MAX},
                   {"99999999999", INT32_MAX}};
    for (const auto &length : lengths) {
        SCOPED_TRACE(length.text);
        std::string reply =
            std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length.text + "\r\n\r\nabc";
        ExpectSameForEverySplit(ToBytes(reply), {QDVIP_PARSER_TOO_LARGE, {}, 200, length.value, 0});
    }
}

TEST(HttpPackageParser, BodyOfExactlyTheCapIsTaken) {
    TestFactory factory;
    HttpPackageParser *parser = NewParser(factory);
    // The header takes 44 bytes, so the whole reply is 1048620 bytes and exceeds the cap. It can
    // pass only if the header no longer occupies the buffer once the body fills it.
    std::string body(kCap, 'b');
    Bytes reply = ToBytes(Reply(body));
    for (size_t at = 0; at < reply.size(); at += 128) {
        ASSERT_EQ(Push(parser, reply, at, at + 128), 0) << at;
    }
    EXPECT_LE(parser->lBufferSize, kCap);
    ASSERT_EQ(factory.decoded.size(), 1u);
    EXPECT_EQ(factory.decoded[0], body);
    parser->pfnDestroy(parser);
}

TEST(HttpPackageParser, NegativeLengthIsRefused) {
    TestFactory factory;
    HttpPackageParser *parser = NewParser(factory);
    const unsigned char byte = 'H';
    // The length is checked before anything is buffered, so the null buffer below proves that no
    // memory was requested for it.
    EXPECT_EQ(parser->pfnPushData(parser, &byte, -1), QDVIP_PARSER_TOO_LARGE);
    EXPECT_EQ(parser->pbBuffer, nullptr);
    parser->pfnDestroy(parser);
}

// ---- Growth is amortised ----

TEST(HttpPackageParser, ByteByBytePushesReallocateOnlyAFewTimes) {
    struct Case {
        const char *name;
        std::string stream;
    };
    std::string longHeader;
    // Gives a header of nearly 39 KB with no blank line until its end, so the parser has to hold
    // all of it before it can act.
    for (int i = 0; i < 2000; ++i) longHeader += "X-Line-" + std::to_string(i) + ": value\r\n";
    const Case cases[] = {
        {"large body", Reply(std::string(200 * 1024, 'b'))},
        {"long header", Reply("b", longHeader)},
        {"bytes behind an unpopped package", Reply("first") + std::string(300 * 1024, 'z')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestFactory factory;
        HttpPackageParser *parser = NewParser(factory);
        Bytes bytes = ToBytes(c.stream);
        uint64_t before = Allocations();
        // One push per byte means up to 307200 pushes in the last case. Growing by a fixed small
        // step would allocate in proportion to that, while growing by a factor needs only a few
        // buffers.
        for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(Push(parser, bytes, i, i + 1), 0);
        // Also 1 for the last case: the unpopped "first" keeps the bytes behind it from being
        // parsed, so they only exercise buffer growth.
        EXPECT_EQ(factory.decoded.size(), 1u);
        // One package plus a handful of buffers, not one per push.
        EXPECT_LE(Allocations() - before, 10u);
        parser->pfnDestroy(parser);
    }
}

// ---- Allocation failures ----

TEST(HttpPackageParser, EveryAllocationFailureFailsCleanly) {
    const Bytes stream =
        ToBytes(Fixture("ok_keepalive") + Fixture("ok_close") + Reply(std::string(10000, 'q')));
    // The three splits differ in what gets buffered, so the same allocation failure strikes at
    // different stages of parsing.
    const std::vector<std::vector<size_t>> splits = {
        Whole(stream), ByteByByte(stream), {40, 200, 300, stream.size()}};
    for (const std::vector<size_t> &ends : splits) {
        int covered = qdtest::ForEachAllocationFailure([&] {
            TestFactory factory;
            HttpPackageParser *parser = NewParser(factory);
            // Creating the parser is itself one of the allocations made to fail; then there is
            // nothing to destroy.
            if (parser == nullptr) return;
            size_t from = 0;
            int32_t failure = 0;
            for (size_t end : ends) {
                int32_t r = Push(parser, stream, from, end);
                from = end;
                // The remaining pieces are still pushed after a failure, to check that each one
                // reports the original code.
                if (failure != 0) {
                    EXPECT_EQ(r, failure);  // stays failed
                    continue;
                }
                if (r < 0) {
                    // No buffer, or the factory could not allocate the package.
                    EXPECT_TRUE(r == QDVIP_PARSER_NO_MEMORY || r == -2) << r;
                    failure = r;
                }
                // Also runs in the round that failed, so a package completed before the failure is
                // popped and released.
                while (parser->pfnIsHavePackage(parser)) {
                    BasePackage_Release(parser->pfnPopPackage(parser));
                }
            }
            // A pop may have failed while parsing the next reply, which no push has reported yet.
            // The empty push brings it out; if it answers 0, all three replies must have been
            // decoded.
            if (failure == 0) {
                int32_t r = parser->pfnPushData(parser, nullptr, 0);
                EXPECT_TRUE(r == 0 || r == QDVIP_PARSER_NO_MEMORY || r == -2) << r;
                if (r == 0) {
                    EXPECT_EQ(factory.decoded.size(), 3u);
                }
            }
            parser->pfnDestroy(parser);
        });
        // The parser and the three packages already make four allocations, so a smaller count
        // would mean some were never made to fail.
        EXPECT_GE(covered, 4);
    }
}

}  // namespace
