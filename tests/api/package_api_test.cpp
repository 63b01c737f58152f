// The package API as a host doing its own networking uses it: factories,
// encode through the flat functions, push replies into parsers, pop and
// read records, and the handle checks the API makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdvip_api.h"
#include "qdvip_package.h"
#include "qdvip_protocol.h"
#include "support/test_support.h"

namespace {

// The byte count goes along explicitly, so a piece of a reply can be pushed as well as a whole
// one, and the parser's result code comes back unchanged, 0 when nothing was refused.
int32_t Push(void *parser, const std::string &bytes) {
    return QDVIP_PushPackageData(parser, reinterpret_cast<const unsigned char *>(bytes.data()),
                                 static_cast<int32_t>(bytes.size()));
}

// Content-Length is taken from the body, so framing and body agree: Reply("{}") announces 2 bytes.
// A test that wants a refusal must therefore spoil the body or write its own status line.
std::string Reply(const std::string &body, const char *connection = "Keep-Alive") {
    return "HTTP/1.1 200 OK\r\nConnection: " + std::string(connection) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(PackageFactory, HttpFactoryMakesEveryVipServerKindAndNothingElse) {
    const HttpPackageFactory *factory = ProtocolHttpPackageFactory_GetInstance();
    EXPECT_EQ(factory, ProtocolHttpPackageFactory_GetInstance());
    // Counting starts after the factory was fetched, so only packages made below can show up as
    // leaked.
    qdtest::AllocScope scope;
    // -11: the enter-channel request has no kind of its own (its reply is -10).
    for (QDVIP_COMMAND_TYPE type : {0, -1, -11, -12, 1003, 1004}) {
        EXPECT_EQ(factory->pfnCreate(factory, type), nullptr) << type;
    }
    // The types refused above and made here leave no gap from 0 down to -12, so a kind added to
    // the factory has to move from one list to the other.
    for (QDVIP_COMMAND_TYPE type : {-2, -3, -4, -5, -6, -7, -8, -9, -10}) {
        BasePackage *package = factory->pfnCreate(factory, type);
        ASSERT_NE(package, nullptr) << type;
        EXPECT_EQ(package->lRefCount, 1);
        // A package from the factory has been given no host, unlike one from the create functions
        // that take it as an argument.
        EXPECT_EQ(reinterpret_cast<BaseHttpPackage *>(package)->pszHost, nullptr);
        EXPECT_EQ(QDVIP_PackageRelease(package), 0);
    }
    // The accelerate and flux replies are one kind.
    BasePackage *accelerate = factory->pfnCreate(factory, -4);
    BasePackage *flux = factory->pfnCreate(factory, -6);
    // Packages of this layer show their kind by their function pointers. Equal destroy and decode
    // functions mean one record layout, which is why a flux reply can be read as a
    // QDVIP_COMMIT_ACCELERATE_RESPONSE further down.
    EXPECT_EQ(accelerate->pfnDestroy, flux->pfnDestroy);
    EXPECT_EQ(reinterpret_cast<BaseHttpPackage *>(accelerate)->pfnDecode,
              reinterpret_cast<BaseHttpPackage *>(flux)->pfnDecode);
    QDVIP_PackageRelease(accelerate);
    QDVIP_PackageRelease(flux);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST(PackageFactory, ShubFactoryMakesOnlyTheReply) {
    const ProtocolShubPackageFactory *factory = ProtocolShubPackageFactory_GetInstance();
    // 1003 too: its creator refuses a null task array.
    for (QDVIP_COMMAND_TYPE type : {-2, 0, 1003}) {
        EXPECT_EQ(factory->pfnCreate(factory, type), nullptr) << type;
    }
    BasePackage *reply = factory->pfnCreate(factory, 1004);
    ASSERT_NE(reply, nullptr);
    // The type is readable straight after creation, before anything was decoded into the reply.
    EXPECT_EQ(QDVIP_GetCommandType(reply), QDVIP_CMD_QUERY_VIP_CDN_RESPONSE);
    QDVIP_PackageRelease(reply);
}

TEST(PackageApi, NullParserQueriesAnswerMinusOne) {
    EXPECT_EQ(QDVIP_GetHttpResponseValue(nullptr), -1);
    // -1 keeps a missing parser apart from 0, which a live parser gives when the connection is to
    // close.
    EXPECT_EQ(QDVIP_IsKeepAlive(nullptr), -1);
    QDVIP_DestroyPackageParser(nullptr);  // does nothing
}

TEST(PackageApi, HeaderAndTypeOnlyForShubPackages) {
    void *http = QDVIP_CreateQueryVipHighSpeedFluxPackage("vip");
    EXPECT_EQ(QDVIP_GetPackageHeader(http), nullptr);
    // A VIP server package answers QDVIP_CMD_NONE and not its own negative type, so a host has to
    // remember what it created.
    EXPECT_EQ(QDVIP_GetCommandType(http), QDVIP_CMD_NONE);
    QDVIP_PackageRelease(http);
    // Zeroed on purpose: a task without texts and with size 0 is enough to create the package.
    QDVIP_QUERY_RESOURCE_TASK_INFO info{};
    void *shub = QDVIP_CreateQueryVipResourcePackage("hub", &info, 1);
    ASSERT_NE(QDVIP_GetPackageHeader(shub), nullptr);
    EXPECT_EQ(QDVIP_GetPackageHeader(shub)->ulProtocolVersion, 2012u);
    EXPECT_EQ(QDVIP_GetCommandType(shub), QDVIP_CMD_QUERY_VIP_CDN);
    QDVIP_PackageRelease(shub);
}

TEST(PackageApi, ReferenceCountsThroughTheApi) {
    void *package = QDVIP_CreateQueryVipHighSpeedFluxPackage("vip.example");
    ASSERT_NE(package, nullptr);
    // Both calls return the count that is left, here 2, 1 and 0. At 0 the package is destroyed and
    // the handle must not be used again.
    EXPECT_EQ(QDVIP_PackageAddRef(package), 2);
    EXPECT_EQ(QDVIP_PackageRelease(package), 1);
    EXPECT_EQ(QDVIP_PackageRelease(package), 0);
}

TEST(PackageApi, EncodeLengthIsComputedOnceAndBoundsTheEncoding) {
    // The identity is process-wide and outlives a test, so it is set here and not taken from
    // whichever test ran before.
    QDVIP_SetPeerId(reinterpret_cast<const unsigned char *>("0123456789abcdef"));
    QDVIP_SetPartnerId("partner");
    QDVIP_SetUserAccessToken("token");
    const unsigned char cid[20] = {1};
    QDVIP_QUERY_RESOURCE_TASK_INFO info{};
    info.pszUrl = "http://example.org/file";
    info.pszFileName = "file";
    info.pbCid = cid;
    info.ullFileSize = 42;
    void *packages[] = {
        QDVIP_CreateCommitAcceleratePackage("h", &info, 1),
        QDVIP_CreateQueryVipHighSpeedFluxPackage("h"),
        QDVIP_CreateEnterHighSpeedChannelImmediatePackage("h", &info),
        QDVIP_CreateQueryVipServerPackage("h", &info),
        QDVIP_CreateCommitCollectTaskPackage("h", &info),
        QDVIP_CreateQueryVipResourcePackage("h", &info, 1),
    };
    for (void *package : packages) {
        ASSERT_NE(package, nullptr);
        int32_t size = QDVIP_GetPackageEncodeLength(package);
        // The first length query sets the valid flag and the second must repeat its number. The
        // cast holds for the Shub package at the end of the list too, which shares this leading
        // layout.
        EXPECT_EQ(reinterpret_cast<BaseHttpPackage *>(package)->lEncodeLengthValid, 1u);
        EXPECT_EQ(QDVIP_GetPackageEncodeLength(package), size);
        // The buffer has exactly the promised size, with no room to spare. The encoding may come
        // out shorter, so the length is an upper bound and the returned n is what a host sends.
        std::vector<char> buffer(static_cast<size_t>(size));
        int32_t n = QDVIP_EncodePackage(package, buffer.data(), size);
        EXPECT_GT(n, 0);
        EXPECT_LE(n, size);
        EXPECT_EQ(std::string(buffer.data(), 5), "POST ");
        QDVIP_PackageRelease(package);
    }
}

TEST(PackageApi, HostDrivenExchangeOfOneFluxReply) {
    qdtest::AllocScope scope;
    void *parser = QDVIP_CreateHttpPackageParser();
    ASSERT_NE(parser, nullptr);
    // The reply itself does not name its kind. The parser picks the package to decode into from
    // this expected type, so it has to be set before the push.
    QDVIP_PackageParserSetExpectCommandType(parser, QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE);
    const std::string body = R"({"result":0,"capacity":100,"remain":40,"message":"ok"})";
    ASSERT_EQ(Push(parser, Reply(body)), 0);
    ASSERT_EQ(QDVIP_IsHavePackage(parser), 1);
    EXPECT_EQ(QDVIP_GetHttpResponseValue(parser), 200);
    EXPECT_EQ(QDVIP_IsKeepAlive(parser), 1);
    // The pop hands the caller the one reference there is: the release below brings it to 0, and
    // the parser has nothing more to give.
    void *package = QDVIP_PopPackage(parser);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(QDVIP_IsHavePackage(parser), 0);
    EXPECT_EQ(QDVIP_PopPackage(parser), nullptr);
    // The record and its texts belong to the package, so they are read before the release.
    QDVIP_COMMIT_ACCELERATE_RESPONSE *record =
        QDVIP_GetQueryVipHighSpeedFluxResponsePackage(package);
    EXPECT_EQ(record->llCapacity, 100);
    EXPECT_EQ(record->llRemain, 40);
    EXPECT_STREQ(record->pszMessage, "ok");
    EXPECT_EQ(QDVIP_PackageRelease(package), 0);

    // A second reply that is never popped is released with the parser.
    ASSERT_EQ(Push(parser, Reply(body, "close")), 0);
    EXPECT_EQ(QDVIP_IsKeepAlive(parser), 0);
    EXPECT_EQ(QDVIP_IsHavePackage(parser), 1);
    QDVIP_DestroyPackageParser(parser);
    EXPECT_EQ(scope.Leaked(), 0);
}

// Popping parses what follows the reply: the status and keep-alive flag of
// the popped reply are read before the pop, and QDVIP_IsHaveData tells
// that bytes are buffered behind it.
TEST(PackageApi, BytesBehindAReplyShowBeforeThePopAndAreParsedByIt) {
    void *parser = QDVIP_CreateHttpPackageParser();
    QDVIP_PackageParserSetExpectCommandType(parser, QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE);
    ASSERT_EQ(Push(parser, Reply("{}")), 0);
    EXPECT_EQ(QDVIP_IsHaveData(parser), 0) << "nothing behind a lone reply";
    void *package = QDVIP_PopPackage(parser);
    ASSERT_NE(package, nullptr);
    QDVIP_PackageRelease(package);

    const std::string second = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n";
    // The ten extra bytes are "HTTP/1.1 5", which ends inside the status code. They stay buffered
    // behind the finished reply, so the push still answers 0 and the status is still 200.
    ASSERT_EQ(Push(parser, Reply("{}") + second.substr(0, 10)), 0);
    EXPECT_EQ(QDVIP_IsHaveData(parser), 1);
    EXPECT_EQ(QDVIP_GetHttpResponseValue(parser), 200);
    EXPECT_EQ(QDVIP_IsKeepAlive(parser), 1);
    package = QDVIP_PopPackage(parser);
    ASSERT_NE(package, nullptr);
    QDVIP_PackageRelease(package);
    EXPECT_EQ(QDVIP_IsHaveData(parser), 1) << "the start of the next reply";
    EXPECT_EQ(QDVIP_GetHttpResponseValue(parser), -1) << "forgotten by the pop";
    EXPECT_EQ(QDVIP_IsKeepAlive(parser), 0);
    // The rest completes the 503, refused as any push would refuse it.
    EXPECT_EQ(Push(parser, second.substr(10)), QDVIP_PARSER_NOT_OK_STATUS);
    EXPECT_EQ(QDVIP_GetHttpResponseValue(parser), 503);
    QDVIP_ResetPackageParser(parser);
    // A reset drops the buffered bytes as well as the failure.
    EXPECT_EQ(QDVIP_IsHaveData(parser), 0);
    QDVIP_DestroyPackageParser(parser);
}

TEST(PackageApi, RefusedRepliesAndResetKeepTheStatusReadable) {
    void *parser = QDVIP_CreateHttpPackageParser();
    QDVIP_PackageParserSetExpectCommandType(parser, QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE);
    EXPECT_EQ(Push(parser, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"), -2);
    EXPECT_EQ(QDVIP_GetHttpResponseValue(parser), 503);
    // Unlike a pop, which sets the status back to -1, a reset keeps it, so a host can clear the
    // parser first and report the 503 afterwards.
    QDVIP_ResetPackageParser(parser);
    EXPECT_EQ(QDVIP_GetHttpResponseValue(parser), 503);
    // A reply that does not decode as the expected kind.
    EXPECT_EQ(Push(parser, Reply("not json")), -3);
    // Without this reset the parser would repeat its failure code for the good reply that follows.
    QDVIP_ResetPackageParser(parser);
    EXPECT_EQ(Push(parser, Reply("{}")), 0);
    void *package = QDVIP_PopPackage(parser);
    ASSERT_NE(package, nullptr);
    QDVIP_PackageRelease(package);
    QDVIP_DestroyPackageParser(parser);
}

TEST(PackageApi, EveryAllocationFailureOfAnExchangeIsClean) {
    const std::string reply = Reply(R"({"result":0,"message":"m","mtfa":[{"desc":"d"}]})");
    int covered = qdtest::ForEachAllocationFailure([&] {
        void *request = QDVIP_CreateQueryVipHighSpeedFluxPackage("host");
        if (request != nullptr) {
            int32_t size = QDVIP_GetPackageEncodeLength(request);
            // When memory ran short the length may not be positive, and converted to size_t a
            // negative one would ask for a huge vector.
            if (size > 0) {
                std::vector<char> buffer(static_cast<size_t>(size));
                QDVIP_EncodePackage(request, buffer.data(), size);
            }
            QDVIP_PackageRelease(request);
        }
        void *parser = QDVIP_CreateHttpPackageParser();
        if (parser == nullptr) return;
        QDVIP_PackageParserSetExpectCommandType(parser, -4);
        // A push that answered 0 must leave a package to pop, whichever allocation failed. After a
        // refused push the parser is destroyed as it stands, without a reset.
        if (Push(parser, reply) == 0) {
            void *package = QDVIP_PopPackage(parser);
            EXPECT_NE(package, nullptr);
            if (package != nullptr) QDVIP_PackageRelease(package);
        }
        QDVIP_DestroyPackageParser(parser);
    });
    // A low count would mean that the exchange stopped early and most of its allocations were not
    // tried.
    EXPECT_GT(covered, 4);
}

}  // namespace
