// Reply packages of the VIP server: JSON bodies (built with nlohmann-json,
// the channel reply wrapped with OpenSSL's Base64 mapped onto the body
// alphabet) decoded into their records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_protocol.h"
#include "support/test_support.h"

namespace {

using json = nlohmann::ordered_json;  // members go out in the order written

// Standard Base64 (OpenSSL) translated character by character onto the
// body alphabet.
std::string WrapBody(const std::string &plain) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. A 12-byte text gives 16 + 1 = 17.
    std::string standard(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&standard[0]),
                            reinterpret_cast<const unsigned char *>(plain.data()),
                            static_cast<int>(plain.size()));
    // The returned length leaves out the NUL, so this cuts it off before the translation and the
    // body does not carry it.
    standard.resize(static_cast<size_t>(n));
    static const char kStandard[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char kBody[] = QDVIP_BODY_ALPHABET;
    for (char &c : standard) {
        const char *at = std::strchr(kStandard, c);
        // The position in the standard alphabet picks the character at the same position in the
        // body alphabet. Padding "=" is in neither role and stays as it is.
        if (c != '=' && at != nullptr) c = kBody[at - kStandard];
    }
    return standard;
}

// A reply package of one kind, decoded from a body; released at the end.
class Reply {
public:
    // Decoding happens in the constructor, and its return value is kept for the test to check:
    // positive when the body was accepted, negative when it was refused.
    Reply(BasePackage *package, const std::string &body) : package_(package) {
        auto *http = reinterpret_cast<BaseHttpPackage *>(package_);
        result_ = http->pfnDecode(package_, reinterpret_cast<const unsigned char *>(body.data()),
                                  static_cast<int32_t>(body.size()));
    }
    // Releasing the package ends the life of its record too, so texts and arrays must be read
    // while the Reply exists. Tests that count leaks therefore put the Reply in an inner block or
    // loop body and ask for the count after it.
    ~Reply() { QDVIP_PackageRelease(package_); }
    int32_t result() const { return result_; }
    void *handle() const { return package_; }

private:
    BasePackage *package_;
    int32_t result_;
};

// The accelerate and VIP server replies are decoded from JSON as it stands; only Channel wraps its
// text first.
Reply Accelerate(const std::string &body) {
    return Reply(ProtocolHttpCommitAccelerateResponse_Create(nullptr, nullptr), body);
}
Reply VipServer(const std::string &body) {
    return Reply(ProtocolHttpQueryVipServerResponse_Create(nullptr, nullptr), body);
}
// Takes plain JSON and wraps it. A test that needs a badly wrapped body has to build a Reply
// directly.
Reply Channel(const std::string &plain) {
    return Reply(ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(nullptr, nullptr),
                 WrapBody(plain));
}

// The figures are chosen to show widths and order: the capacity is 2^40 and needs 64 bits, while
// "exist" and "code" are one above a multiple of 256 and 65536. The order of members matters
// because "needed" appears both in the task and in its nested "stfa" and lands in one field.
TEST(AccelerateReply, FillsFiguresAndTasksInReplyOrder) {
    json body = {{"result", -3},
                 {"token_error", 2},
                 {"message", "ok \"quoted\" \\ /"},
                 {"capacity", 1099511627776LL},
                 {"remain", 5},
                 {"needed", 9},
                 {"mtfa",
                  {{{"needed", 5}, {"stfa", {{"needed", 7}, {"exist", 257}, {"code", 65537}}}},
                   {{"desc", "second"}}}}};
    qdtest::AllocScope scope;
    {
        Reply reply = Accelerate(body.dump());
        ASSERT_GT(reply.result(), 0);
        QDVIP_COMMIT_ACCELERATE_RESPONSE *r =
            QDVIP_GetCommitAccelerateResponsePackage(reply.handle());
        // Both getters must hand out the same record, so a change to this layout also reaches
        // callers of the flux getter.
        EXPECT_EQ(r, QDVIP_GetQueryVipHighSpeedFluxResponsePackage(reply.handle()));
        EXPECT_EQ(r->lResult, -3);
        EXPECT_EQ(r->lTokenError, 2);
        EXPECT_STREQ(r->pszMessage, "ok \"quoted\" \\ /");
        EXPECT_EQ(r->llCapacity, 1099511627776LL);
        EXPECT_EQ(r->llRemain, 5);
        EXPECT_EQ(r->llNeeded, 9);
        EXPECT_EQ(r->wReserved, 0);
        ASSERT_EQ(r->lTaskCount, 2);
        EXPECT_EQ(r->pTasks[0].llNeeded, 7);  // "stfa" came after the element's own "needed"
        EXPECT_EQ(r->pTasks[0].byExist, 1);   // 257 keeps its low 8 bits
        EXPECT_EQ(r->pTasks[0].wCode, 1);     // 65537 keeps its low 16 bits
        EXPECT_EQ(r->pTasks[0].pszDesc, nullptr);
        // The second task has no "needed", so it must read 0 and not the 7 of the task before it.
        EXPECT_EQ(r->pTasks[1].llNeeded, 0);
        EXPECT_STREQ(r->pTasks[1].pszDesc, "second");
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// An array gives one task per element and a single object counts as one task, while several "stfa"
// entries stay within their task. Unknown members are skipped whatever they contain, even nested
// arrays and objects.
TEST(AccelerateReply, ShapesOfTheTaskArray) {
    struct Case {
        const char *body;
        int32_t tasks;
        int64_t first_needed;
    } cases[] = {
        {R"({"mtfa":[]})", 0, 0},
        {R"({"mtfa":{"needed":4}})", 1, 4},                            // a single object is one
        {R"({"mtfa":[{"stfa":[{"needed":1},{"needed":2}]}]})", 1, 2},  // last "needed" wins
        {R"({"mtfa":[{"needed":1},{"needed":2},{"needed":3}]})", 3, 1},
        {R"({"x":{"y":[1,"two",{"z":3}]},"mtfa":[{"needed":6,"w":"skip"}]})", 1, 6},
    };
    for (const Case &c : cases) {
        Reply reply = Accelerate(c.body);
        ASSERT_GT(reply.result(), 0) << c.body;
        QDVIP_COMMIT_ACCELERATE_RESPONSE *r =
            QDVIP_GetCommitAccelerateResponsePackage(reply.handle());
        EXPECT_EQ(r->lTaskCount, c.tasks) << c.body;
        // An empty array must leave the pointer null, so callers have to go by the count before
        // they touch pTasks.
        if (c.tasks == 0) {
            EXPECT_EQ(r->pTasks, nullptr);
        } else {
            EXPECT_EQ(r->pTasks[0].llNeeded, c.first_needed) << c.body;
        }
    }
}

// When a member is repeated the later value wins. For a text this means the first string has to be
// freed when the second takes its place, which the leak count checks.
TEST(AccelerateReply, RepeatedTextsReplaceWithoutLeaking) {
    qdtest::AllocScope scope;
    {
        Reply reply = Accelerate(R"({"message":"first","message":"second","result":1,"result":2})");
        ASSERT_GT(reply.result(), 0);
        QDVIP_COMMIT_ACCELERATE_RESPONSE *r =
            QDVIP_GetCommitAccelerateResponsePackage(reply.handle());
        EXPECT_STREQ(r->pszMessage, "second");
        EXPECT_EQ(r->lResult, 2);
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// The bodies cover empty and cut text, a boolean or fraction where an integer belongs, a number
// where a text belongs, a task that is not an object, and an array at the top level. The one cut
// after a complete task also checks that whatever was kept for that task is freed.
TEST(AccelerateReply, RefusesMalformedBodies) {
    const char *bodies[] = {
        "",
        "{",
        R"({"result":true})",
        R"({"result":1.5})",
        R"({"message":5})",
        R"({"mtfa":[1]})",
        R"({"mtfa":[{"needed":1},)",
        "[]",
    };
    qdtest::AllocScope scope;
    for (const char *body : bodies) {
        Reply reply = Accelerate(body);
        EXPECT_LT(reply.result(), 0) << body;
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// 5000 tasks must refuse the reply as a whole instead of keeping the first ones. The test shows
// that a limit exists below 5000 but does not fix its exact value.
TEST(AccelerateReply, TaskCountIsCapped) {
    std::string body = R"({"mtfa":[)";
    for (int i = 0; i < 5000; ++i) body += (i ? ",{}" : "{}");
    body += "]}";
    Reply reply = Accelerate(body);
    EXPECT_LT(reply.result(), 0);
}

// Decoding must use up the whole body, unknown "extra" array included. The package is handled
// directly and not through Reply because the result of the release is checked as well.
TEST(CollectReply, AcceptsTheAcknowledgementAndStoresNothing) {
    BasePackage *package = ProtocolHttpCommitCollectTaskResponse_Create(nullptr);
    ASSERT_NE(package, nullptr);
    const std::string body = R"({"result":0,"message":"recorded","token_error":0,"extra":[1]})";
    auto *http = reinterpret_cast<BaseHttpPackage *>(package);
    EXPECT_EQ(http->pfnDecode(package, reinterpret_cast<const unsigned char *>(body.data()),
                              static_cast<int32_t>(body.size())),
              static_cast<int32_t>(body.size()));
    // The package has no body of its own to send, so a null buffer of size 0 is enough and the
    // result is 0, not an error.
    EXPECT_EQ(http->pfnEncodeBody(package, nullptr, 0), 0);
    EXPECT_EQ(QDVIP_PackageRelease(package), 0);
}

// A "result" of 500 is only stored: decoding still succeeds, and the caller has to look at
// lResult. Members absent from the reply read as 0 or null.
TEST(VipServerReply, FillsUrlAndCookie) {
    json body = {{"url", "http://vip.example/a?b=1"}, {"cookie", "k=v; p=\"q\""}, {"result", 500}};
    Reply reply = VipServer(body.dump());
    ASSERT_GT(reply.result(), 0);
    QDVIP_QUERY_VIP_SERVER_RESPONSE *r = QDVIP_GetQueryVipServerResponsePackage(reply.handle());
    EXPECT_STREQ(r->pszVipUrl, "http://vip.example/a?b=1");
    EXPECT_STREQ(r->pszCookie, "k=v; p=\"q\"");
    EXPECT_EQ(r->lResult, 500);
    EXPECT_EQ(r->lTokenError, 0);
    EXPECT_EQ(r->pszMessage, nullptr);
}

// The members not passed in get the distinct values 7, 1, 2, 3 and 4, so a value stored in the
// wrong field shows up.
json Peer(const std::string &id, long long ip, long long tcp) {
    return {{"peer_id", id},  {"peer_ip", ip},      {"tcp_port", tcp}, {"udp_port", 7},
            {"res_level", 1}, {"res_use_level", 2}, {"capability", 3}, {"cdn_type", 4}};
}

// The reply has two "stsca" entries with a "cdn" object each. Their lists are joined in reply
// order into one peer array of 2 + 1 = 3 and one server array of 1 + 1 = 2.
TEST(ChannelReply, GathersPeersAndServersOfEveryCdnObject) {
    json body = {
        {"result", 0},
        {"token_error", 0},
        {"message", "welcome"},
        {"capacity", 100},
        {"remain", 60},
        {"needed", 1},
        {"mtsca",
         {{"desc", "task"},
          {"stsca",
           {{{"code", 70000},
             {"needed", 5},
             {"cdn",
              {{"verify_info", "v1"},
               {"peerlist", {Peer("0123456789abcdef", 1LL << 40, 65536), Peer("abcde", 2, 80)}},
               {"serverlist", {{{"vip_url", "http://s1"}, {"cookie", "c1"}}}}}}},
            {{"cdn",
              {{"peerlist", {Peer("p3", 3, 81)}},
               {"serverlist", {{{"vip_url", "http://s2"}}}}}}}}}}}};
    qdtest::AllocScope scope;
    {
        Reply reply = Channel(body.dump());
        ASSERT_GT(reply.result(), 0);
        QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r =
            QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(reply.handle());
        EXPECT_EQ(r->lResult, 0);
        EXPECT_STREQ(r->pszMessage, "welcome");
        // The second "cdn" object has no "verify_info", and that must not clear the text taken
        // from the first.
        EXPECT_STREQ(r->pszVerifyInfo, "v1");
        // 70000 does not fit in 16 bits and is stored as 70000 - 65536 = 4464.
        EXPECT_EQ(r->wCode, 70000 & 0xFFFF);
        EXPECT_EQ(r->llCapacity, 100);
        EXPECT_EQ(r->llRemain, 60);
        EXPECT_EQ(r->llNeeded, 5);  // the inner "needed" came last
        ASSERT_EQ(r->lPeerCount, 3);
        // An id of 16 characters fills the field and leaves no room for a terminator, so ids are
        // compared as bytes, not as strings.
        EXPECT_EQ(std::memcmp(r->pPeers[0].abPeerId, "0123456789abcdef", 16), 0);
        EXPECT_EQ(r->pPeers[0].ullPeerIp, 1ULL << 40);
        EXPECT_EQ(r->pPeers[0].usTcpPort, 0);  // 65536 keeps its low 16 bits
        EXPECT_EQ(r->pPeers[0].usUdpPort, 7);
        EXPECT_EQ(r->pPeers[0].ulResLevel, 1u);
        EXPECT_EQ(r->pPeers[0].ulResUseLevel, 2u);
        EXPECT_EQ(r->pPeers[0].ulCapability, 3u);
        EXPECT_EQ(r->pPeers[0].ulCdnType, 4u);
        // The 11 bytes after "abcde" are zero here, so comparing all 16 also checks that a short
        // id is padded with zeros.
        const unsigned char short_id[16] = {'a', 'b', 'c', 'd', 'e'};
        EXPECT_EQ(std::memcmp(r->pPeers[1].abPeerId, short_id, 16), 0);
        EXPECT_EQ(r->pPeers[2].usTcpPort, 81);
        ASSERT_EQ(r->lServerCount, 2);
        EXPECT_STREQ(r->pServers[0].pszVipUrl, "http://s1");
        EXPECT_STREQ(r->pServers[0].pszCookie, "c1");
        EXPECT_STREQ(r->pServers[1].pszVipUrl, "http://s2");
        EXPECT_EQ(r->pServers[1].pszCookie, nullptr);
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// Here "mtsca", "stsca" and "cdn" are single objects and are accepted without arrays around them.
// A "cdn" object without lists leaves both counts 0 and both pointers null.
TEST(ChannelReply, NoPeersGivesNullArrays) {
    Reply reply = Channel(R"({"result":0,"mtsca":{"stsca":{"cdn":{"verify_info":"x"}}}})");
    ASSERT_GT(reply.result(), 0);
    QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r =
        QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(reply.handle());
    EXPECT_EQ(r->lPeerCount, 0);
    EXPECT_EQ(r->pPeers, nullptr);
    EXPECT_EQ(r->lServerCount, 0);
    EXPECT_EQ(r->pServers, nullptr);
}

TEST(ChannelReply, RefusesBadWrappingAndOverlongPeerIds) {
    qdtest::AllocScope scope;
    {
        // A plain JSON body is not in the wrapped form (length not a multiple of 4).
        Reply plain(ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(nullptr, nullptr),
                    R"({"result":0})");
        EXPECT_LT(plain.result(), 0);
        // The record holds 16 bytes per peer id. An id of 17 refuses the whole reply; it is not
        // cut to fit.
        json body = {
            {"mtsca", {{"stsca", {{"cdn", {{"peerlist", {Peer(std::string(17, 'x'), 1, 1)}}}}}}}}};
        Reply overlong = Channel(body.dump());
        EXPECT_LT(overlong.result(), 0);
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// The channel body has to be unwrapped before it can be read, and that must not happen in place:
// the caller's buffer has to hold the same bytes after decoding.
TEST(ChannelReply, DecodeLeavesTheCallersBytesAlone) {
    const std::string wrapped = WrapBody(R"({"result":0})");
    std::string copy = wrapped;
    BasePackage *package =
        ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(nullptr, nullptr);
    auto *http = reinterpret_cast<BaseHttpPackage *>(package);
    EXPECT_GT(http->pfnDecode(package, reinterpret_cast<const unsigned char *>(copy.data()),
                              static_cast<int32_t>(copy.size())),
              0);
    EXPECT_EQ(copy, wrapped);
    QDVIP_PackageRelease(package);
}

// Every text member of every reply kind goes through the one reader, so a
// \u escape reaches the record decoded. The expected bytes are what
// nlohmann-json makes of the same string literal.
TEST(ReplyDecode, EscapedTextsOfEveryMemberArriveDecoded) {
    const char *const literals[] = {
        R"("caf\u00e9")",                     // non-ASCII
        R"("a\u0026b\u003dc\u003Cd\u003e")",  // &, =, <, > as some servers write them
        R"("x\u0001\u001fy\u007F")",          // control bytes, as the reference server writes them
        R"("\u20ac \ud83d\ude00 \/")",        // three bytes, a surrogate pair, a plain escape
        R"("plain")",
    };
    // Tells the loop which factory decodes the body, as each kind has its own package and only the
    // channel reply is wrapped.
    enum Kind { kAccelerate, kVipServer, kChannel };
    // One text member to test: body puts a JSON string literal in that member's place, and text
    // reads the decoded string back from the record. Both are plain function pointers, so the
    // lambdas in the table must not capture anything.
    struct Member {
        const char *name;
        Kind kind;
        std::string (*body)(const std::string &literal);
        const char *(*text)(void *package);
    };
    using Acc = QDVIP_COMMIT_ACCELERATE_RESPONSE;
    using Vip = QDVIP_QUERY_VIP_SERVER_RESPONSE;
    using Chan = QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE;
    // Nine members with five literals each make 45 replies. A new text member of a reply needs a
    // row here to be covered.
    const Member members[] = {
        {"accelerate message", kAccelerate,
         [](const std::string &l) { return R"({"message":)" + l + "}"; },
         [](void *p) -> const char * {
             return static_cast<Acc *>(QDVIP_GetCommitAccelerateResponsePackage(p))->pszMessage;
         }},
        {"accelerate task desc", kAccelerate,
         [](const std::string &l) { return R"({"mtfa":[{"desc":)" + l + "}]}"; },
         [](void *p) -> const char * {
             Acc *r = QDVIP_GetCommitAccelerateResponsePackage(p);
             // With any other count the row gives null, which the loop reports as a failure,
             // instead of indexing an array that may be null.
             return r->lTaskCount == 1 ? r->pTasks[0].pszDesc : nullptr;
         }},
        {"VIP server url", kVipServer, [](const std::string &l) { return R"({"url":)" + l + "}"; },
         [](void *p) -> const char * {
             return static_cast<Vip *>(QDVIP_GetQueryVipServerResponsePackage(p))->pszVipUrl;
         }},
        {"VIP server cookie", kVipServer,
         [](const std::string &l) { return R"({"cookie":)" + l + "}"; },
         [](void *p) -> const char * {
             return static_cast<Vip *>(QDVIP_GetQueryVipServerResponsePackage(p))->pszCookie;
         }},
        {"VIP server message", kVipServer,
         [](const std::string &l) { return R"({"message":)" + l + "}"; },
         [](void *p) -> const char * {
             return static_cast<Vip *>(QDVIP_GetQueryVipServerResponsePackage(p))->pszMessage;
         }},
        {"channel message", kChannel,
         [](const std::string &l) { return R"({"message":)" + l + "}"; },
         [](void *p) -> const char * {
             return static_cast<Chan *>(QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(p))
                 ->pszMessage;
         }},
        {"channel verify info", kChannel,
         [](const std::string &l) {
             return R"({"mtsca":{"stsca":{"cdn":{"verify_info":)" + l + "}}}}";
         },
         [](void *p) -> const char * {
             return static_cast<Chan *>(QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(p))
                 ->pszVerifyInfo;
         }},
        {"channel server url", kChannel,
         [](const std::string &l) {
             return R"({"mtsca":{"stsca":{"cdn":{"serverlist":[{"vip_url":)" + l + "}]}}}}";
         },
         [](void *p) -> const char * {
             Chan *r = QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(p);
             // The same guard as for the task text: the server array is read only when it holds
             // exactly one entry.
             return r->lServerCount == 1 ? r->pServers[0].pszVipUrl : nullptr;
         }},
        {"channel server cookie", kChannel,
         [](const std::string &l) {
             return R"({"mtsca":{"stsca":{"cdn":{"serverlist":[{"cookie":)" + l + "}]}}}}";
         },
         [](void *p) -> const char * {
             Chan *r = QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(p);
             return r->lServerCount == 1 ? r->pServers[0].pszCookie : nullptr;
         }},
    };
    qdtest::AllocScope scope;
    for (const Member &m : members) {
        for (const char *literal : literals) {
            SCOPED_TRACE(std::string(m.name) + " " + literal);
            // The last escaped literal, for example, becomes 3 + 1 + 4 + 1 + 1 = 10 bytes of
            // UTF-8.
            const std::string expected = json::parse(literal).get<std::string>();
            const std::string body = m.body(literal);
            // Makes sure that the row itself built valid JSON, so a mistake in the table is not
            // taken for a refusal by the decoder.
            ASSERT_TRUE(json::accept(body));
            Reply reply = m.kind == kAccelerate  ? Accelerate(body)
                          : m.kind == kVipServer ? VipServer(body)
                                                 : Channel(body);
            ASSERT_GT(reply.result(), 0);
            const char *text = m.text(reply.handle());
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), expected);
        }
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// A peer id (16 bytes, no terminator) written with \u escapes, as the
// reference server writes the control bytes of a peer id, is decoded before
// its length is checked against the 16 bytes.
TEST(ChannelReply, EscapedPeerIdsDecodeToTheirBytes) {
    // Three control bytes and "peer" make 7 bytes, and nine "z" fill up to 16. In the JSON text
    // each control byte takes six characters, so the id is 3 * 6 + 13 = 31 characters long there,
    // and a length check before decoding would refuse it.
    std::string id = "\x01\x02peer\x1f";
    id += std::string(16 - id.size(), 'z');
    json escaped = Peer(id, 1, 1);  // nlohmann writes the control bytes as \u00XX
    json body = {{"mtsca", {{"stsca", {{"cdn", {{"peerlist", {escaped}}}}}}}}};
    // Confirms that the escapes really are in the text; without them the test would pass without
    // showing anything.
    ASSERT_NE(body.dump().find("\\u0001"), std::string::npos);
    Reply reply = Channel(body.dump());
    ASSERT_GT(reply.result(), 0);
    QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r =
        QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(reply.handle());
    ASSERT_EQ(r->lPeerCount, 1);
    EXPECT_EQ(std::memcmp(r->pPeers[0].abPeerId, id.data(), 16), 0);

    // Sixteen characters that decode to more than sixteen bytes are refused.
    json wide = {
        {"mtsca",
         {{"stsca", {{"cdn", {{"peerlist", {Peer(std::string(15, 'a') + "\xc3\xa9", 1, 1)}}}}}}}}};
    Reply refused = Channel(wide.dump(-1, ' ', true));
    EXPECT_LT(refused.result(), 0);
}

namespace {

// White space to put between tokens: after an opening brace or bracket,
// before a closing one, before and after a colon, after a comma.
struct Spacing {
    std::string open, close, beforeColon, afterColon, comma;
};

// A document written with that spacing (nlohmann-json writes each scalar).
std::string Spaced(const json &v, const Spacing &s) {
    if (v.is_object() || v.is_array()) {
        const bool object = v.is_object();
        std::string out(1, object ? '{' : '[');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            out += first ? s.open : "," + s.comma;
            first = false;
            if (object) out += json(it.key()).dump() + s.beforeColon + ":" + s.afterColon;
            out += Spaced(*it, s);
        }
        out += (first ? "" : s.close) + std::string(1, object ? '}' : ']');
        return out;
    }
    return v.dump();
}

std::string Crlf(const std::string &text) {
    std::string out;  // raw line feeds are structural: strings escape theirs
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The forms servers and proxies write a reply in: compact; Python's
// json.dumps default (", " and ": "); indented with spaces, with tabs, with
// CR LF line ends; white space of all four kinds at every place; and a line
// feed before and after the whole.
std::vector<std::string> Forms(const json &doc) {
    return {doc.dump(),
            Spaced(doc, {"", "", "", " ", " "}),
            doc.dump(2),
            doc.dump(1, '\t'),
            Crlf(doc.dump(4)),
            Spaced(doc, {"\r\n\t", " \n", "\t ", "\r\n ", "\n\n"}),
            "\n" + doc.dump(2) + "\r\n"};
}

std::string Text(const char *text) {
    return text == nullptr ? "(null)" : "\"" + std::string(text) + "\"";
}

// Everything a record holds, as one text to compare.
std::string Describe(const QDVIP_COMMIT_ACCELERATE_RESPONSE *r) {
    std::string out = std::to_string(r->lResult) + "," + std::to_string(r->lTokenError) + "," +
                      Text(r->pszMessage) + "," + std::to_string(r->llCapacity) + "," +
                      std::to_string(r->llRemain) + "," + std::to_string(r->llNeeded);
    for (int32_t i = 0; i < r->lTaskCount; ++i) {
        const AccelerateTaskEntry &t = r->pTasks[i];
        out += ";" + std::to_string(t.llNeeded) + "," + std::to_string(t.byExist) + "," +
               std::to_string(t.wCode) + "," + Text(t.pszDesc);
    }
    return out;
}
std::string Describe(const QDVIP_QUERY_VIP_SERVER_RESPONSE *r) {
    return std::to_string(r->lResult) + "," + std::to_string(r->lTokenError) + "," +
           Text(r->pszMessage) + "," + Text(r->pszVipUrl) + "," + Text(r->pszCookie);
}
std::string Describe(const QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r) {
    std::string out = std::to_string(r->lResult) + "," + std::to_string(r->lTokenError) + "," +
                      std::to_string(r->wCode) + "," + Text(r->pszMessage) + "," +
                      Text(r->pszVerifyInfo) + "," + std::to_string(r->llCapacity) + "," +
                      std::to_string(r->llRemain) + "," + std::to_string(r->llNeeded);
    for (int32_t i = 0; i < r->lPeerCount; ++i) {
        const VipPeerEntry &p = r->pPeers[i];
        out += ";" + std::string(reinterpret_cast<const char *>(p.abPeerId), 16) + "," +
               std::to_string(p.ullPeerIp) + "," + std::to_string(p.usTcpPort) + "," +
               std::to_string(p.usUdpPort) + "," + std::to_string(p.ulResLevel) + "," +
               std::to_string(p.ulResUseLevel) + "," + std::to_string(p.ulCapability) + "," +
               std::to_string(p.ulCdnType);
    }
    for (int32_t i = 0; i < r->lServerCount; ++i)
        out += ";" + Text(r->pServers[i].pszVipUrl) + "," + Text(r->pServers[i].pszCookie);
    return out;
}

}  // namespace

// Every reply kind goes through the one reader: a reply pretty-printed or
// spaced in any of the usual ways decodes to the same record as its compact
// form, and the decode counts the characters up to the closing brace.
TEST(ReplyDecode, PrettyPrintedRepliesDecodeLikeCompactOnes) {
    const json accelerate = {
        {"result", 0},
        {"token_error", 0},
        {"message", "ok: \"fine\", {really}\n"},
        {"capacity", 1099511627776LL},
        {"remain", -5},
        {"needed", 9},
        {"mtfa",
         {{{"needed", 5}, {"stfa", {{"needed", 7}, {"exist", 1}, {"code", 300}}}},
          {{"desc", "second, [x]"}, {"unknown", {{"a", {1, "b", json::object()}}}}},
          json::object()}},
        {"empty", json::array()}};
    const json vipServer = {{"result", 0},
                            {"message", "a : b"},
                            {"url", "http://vip.example/a?b=1"},
                            {"cookie", "k=v; p=\"q\""},
                            {"token_error", 3}};
    const json channel = {
        {"result", 0},
        {"message", "welcome"},
        {"capacity", 100},
        {"mtsca",
         {{"desc", "task"},
          {"stsca",
           {{{"code", 7},
             {"needed", 5},
             {"cdn",
              {{"verify_info", "v1"},
               {"peerlist", {Peer("0123456789abcdef", 1LL << 40, 80), Peer("ab", 2, 81)}},
               {"serverlist", {{{"vip_url", "http://s1"}, {"cookie", "c1"}}}}}}},
            {{"cdn", {{"serverlist", {{{"vip_url", "http://s2"}}}}}}}}}}}};
    const json collect = {{"result", 0}, {"message", "recorded"}, {"extra", {1, 2}}};

    qdtest::AllocScope scope;
    std::string compact[4];
    for (const std::string &text : Forms(accelerate)) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(json::accept(text));
        Reply reply = Accelerate(text);
        EXPECT_EQ(reply.result(), static_cast<int32_t>(text.rfind('}') + 1));
        const std::string got = Describe(QDVIP_GetCommitAccelerateResponsePackage(reply.handle()));
        if (compact[0].empty()) compact[0] = got;
        EXPECT_EQ(got, compact[0]);
    }
    EXPECT_NE(compact[0].find("second, [x]"), std::string::npos) << compact[0];
    for (const std::string &text : Forms(vipServer)) {
        SCOPED_TRACE(text);
        Reply reply = VipServer(text);
        EXPECT_EQ(reply.result(), static_cast<int32_t>(text.rfind('}') + 1));
        const std::string got = Describe(QDVIP_GetQueryVipServerResponsePackage(reply.handle()));
        if (compact[1].empty()) compact[1] = got;
        EXPECT_EQ(got, compact[1]);
    }
    EXPECT_EQ(compact[1], "0,3,\"a : b\",\"http://vip.example/a?b=1\",\"k=v; p=\"q\"\"");
    for (const std::string &text : Forms(channel)) {
        SCOPED_TRACE(text);
        Reply reply = Channel(text);
        EXPECT_EQ(reply.result(), static_cast<int32_t>(text.rfind('}') + 1));
        const std::string got =
            Describe(QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(reply.handle()));
        if (compact[2].empty()) compact[2] = got;
        EXPECT_EQ(got, compact[2]);
    }
    EXPECT_NE(compact[2].find("\"http://s2\""), std::string::npos) << compact[2];
    for (const std::string &text : Forms(collect)) {
        SCOPED_TRACE(text);
        Reply reply(ProtocolHttpCommitCollectTaskResponse_Create(nullptr), text);
        EXPECT_EQ(reply.result(), static_cast<int32_t>(text.rfind('}') + 1));
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// Several peers, servers and tasks, with and without texts, spread the allocations over creation,
// decoding and the building of arrays, so that a failure can strike when a record is only partly
// filled.
TEST(ReplyDecode, EveryAllocationFailureIsCleanlyRefused) {
    json channel = {
        {"message", "m"},
        {"mtsca",
         {{"stsca",
           {{"cdn",
             {{"verify_info", "v"},
              {"peerlist", {Peer("a", 1, 1), Peer("b", 2, 2), Peer("c", 3, 3)}},
              {"serverlist", {{{"vip_url", "u1"}, {"cookie", "c1"}}, {{"vip_url", "u2"}}}}}}}}}}};
    // Both bodies are prepared before the loop, so each run repeats only the work of the two
    // packages.
    const std::string wrapped = WrapBody(channel.dump());
    const std::string accelerate =
        R"({"message":"m","mtfa":[{"desc":"a"},{"desc":"b"},{"desc":"c"}]})";
    // The reader's scratch buffer lives for the process; make it exist before
    // the loop so that it is not counted as a leak of the first run.
    { Reply warm = Accelerate(accelerate); }
    int covered = qdtest::ForEachAllocationFailure([&] {
        BasePackage *package =
            ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(nullptr, nullptr);
        // A failed creation leaves nothing to release, so the run simply ends here.
        if (package == nullptr) return;
        auto *http = reinterpret_cast<BaseHttpPackage *>(package);
        // The result is ignored because a run may fail here or get through. What counts is that
        // the package can be released afterwards in either case and that nothing leaks.
        http->pfnDecode(package, reinterpret_cast<const unsigned char *>(wrapped.data()),
                        static_cast<int32_t>(wrapped.size()));
        QDVIP_PackageRelease(package);
        package = ProtocolHttpCommitAccelerateResponse_Create(nullptr, nullptr);
        // The channel package is already released at this point, so returning leaves nothing
        // behind.
        if (package == nullptr) return;
        http = reinterpret_cast<BaseHttpPackage *>(package);
        http->pfnDecode(package, reinterpret_cast<const unsigned char *>(accelerate.data()),
                        static_cast<int32_t>(accelerate.size()));
        QDVIP_PackageRelease(package);
    });
    // More than five points must have been reached; a lower count would mean that the runs hardly
    // got into decoding.
    EXPECT_GT(covered, 5);
}

}  // namespace
