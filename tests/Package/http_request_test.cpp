// HTTP request encoding: the fixed header byte for byte, its sizing bound
// and fit rule, and the default encode length / encode operations driven
// through a small fake package kind whose body is a given byte string.
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Package/HttpRequest.h"
#include "qdvip_package.h"
#include "support/test_support.h"

namespace {

const char kQueryFluxPath[] = "/high_speed_channel/query_flux";

std::string ExpectedHeader(const std::string &method, const std::string &path,
                           const std::string &host, long contentLength) {
    return method + " " + path + " HTTP/1.1\r\n" +
           "Content-Type: application/octet-stream\r\n"
           "Connection: Keep-Alive\r\n"
           "Accept: */*\r\n"
           "User-Agent: \r\n"
           "Host: " +
           host + "\r\n" +
           "Cookie: \r\n"
           "Content-Length: " +
           std::to_string(contentLength) + "\r\n\r\n";
}

// ---- EncodeHttpRequestHeader ----

TEST(EncodeHttpRequestHeader, QueryFluxHeaderByteForByte) {
    const std::string expected =
        "POST /high_speed_channel/query_flux HTTP/1.1\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Connection: Keep-Alive\r\n"
        "Accept: */*\r\n"
        "User-Agent: \r\n"
        "Host: vip.example.net\r\n"
        "Cookie: \r\n"
        "Content-Length: 321\r\n"
        "\r\n";
    char buffer[512];
    std::memset(buffer, 'z', sizeof(buffer));
    int32_t n = EncodeHttpRequestHeader("POST", kQueryFluxPath, "", "vip.example.net", "", 321,
                                        buffer, sizeof(buffer));
    ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(buffer, n), expected);
    EXPECT_EQ(buffer[n], '\0');
}

TEST(EncodeHttpRequestHeader, NullTextsGoOutEmpty) {
    char buffer[256];
    int32_t n = EncodeHttpRequestHeader(nullptr, nullptr, nullptr, nullptr, nullptr, 0, buffer,
                                        sizeof(buffer));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, n), ExpectedHeader("", "", "", 0));
    EXPECT_EQ(std::string(buffer, 12), "  HTTP/1.1\r\n");
}

TEST(EncodeHttpRequestHeader, SizingBoundIsFixedPartPlusTextsPlusDigits) {
    struct Case {
        const char *method, *path, *agent, *host, *cookie;
        int32_t contentLength;
        int32_t bound;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 156},
        {nullptr, nullptr, nullptr, nullptr, nullptr, 9, 156},
        {nullptr, nullptr, nullptr, nullptr, nullptr, 10, 157},
        {nullptr, nullptr, nullptr, nullptr, nullptr, -5, 156},
        {nullptr, nullptr, nullptr, nullptr, nullptr, -10, 157},
        {nullptr, nullptr, nullptr, nullptr, nullptr, INT32_MAX, 165},
        {nullptr, nullptr, nullptr, nullptr, nullptr, INT32_MIN, 165},
        {"POST", kQueryFluxPath, "agent", "vip.example.net", "k=v", 65535,
         155 + 4 + 30 + 5 + 15 + 3 + 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contentLength);
        int32_t bound = EncodeHttpRequestHeader(c.method, c.path, c.agent, c.host, c.cookie,
                                                c.contentLength, nullptr, 12345);
        EXPECT_EQ(bound, c.bound);
        // The bound is a buffer size that always holds the header and NUL.
        std::unique_ptr<char[]> buffer(new char[bound]);
        int32_t n = EncodeHttpRequestHeader(c.method, c.path, c.agent, c.host, c.cookie,
                                            c.contentLength, buffer.get(), bound);
        EXPECT_GT(n, 0);
        EXPECT_LT(n, bound);
    }
}

TEST(EncodeHttpRequestHeader, NeedsRoomForTheNulAndNeverWritesPastSize) {
    const std::string header = ExpectedHeader("POST", kQueryFluxPath, "h", 42);
    const int32_t length = static_cast<int32_t>(header.size());
    for (int32_t size : {-1, 0, 1, length - 1, length}) {
        SCOPED_TRACE(size);
        // Heap buffer of exactly size bytes (at least one): the sanitizer
        // catches any write past it; the canary catches one inside it.
        int32_t allocated = size > 0 ? size : 1;
        std::unique_ptr<char[]> buffer(new char[allocated]);
        std::memset(buffer.get(), 'z', allocated);
        EXPECT_EQ(
            EncodeHttpRequestHeader("POST", kQueryFluxPath, "", "h", "", 42, buffer.get(), size),
            -1);
        if (size <= 0) {
            EXPECT_EQ(buffer[0], 'z');
        }
    }
    std::unique_ptr<char[]> buffer(new char[length + 1]);
    EXPECT_EQ(
        EncodeHttpRequestHeader("POST", kQueryFluxPath, "", "h", "", 42, buffer.get(), length + 1),
        length);
    EXPECT_EQ(std::string(buffer.get(), length), header);
    EXPECT_EQ(buffer[length], '\0');
}

TEST(EncodeHttpResponseHeader, WritesNothingAndAnswersZero) {
    char buffer[8] = "abcdefg";
    EXPECT_EQ(EncodeHttpResponseHeader("POST", "/", "", "h", "", 5, nullptr, 0), 0);
    EXPECT_EQ(EncodeHttpResponseHeader("POST", "/", "", "h", "", 5, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "abcdefg");
}

// ---- Default encode length and encode ----

// A package kind with a scripted body: the body op honours its size
// argument, and its bound and a padding tail (like the Shub frame's cipher
// padding) can be set apart from the body text.
struct FakePackage {
    BaseHttpPackage stHttp;
    std::string *pBody;
    int32_t lBodyBound;    // returned for a null buffer
    int32_t lPadding;      // extra bytes written after the body
    int32_t lBodyFailure;  // non-zero: the writing call returns this
    int bodyBoundCalls;
    int headerBoundCalls;
    int32_t lLastBoundBody;  // body length the header was sized for
};

FakePackage *AsFake(BasePackage *pPackage) { return reinterpret_cast<FakePackage *>(pPackage); }

int32_t FakeEncodeBody(BasePackage *pPackage, char *pBuffer, int32_t lSize) {
    FakePackage *pFake = AsFake(pPackage);
    if (pBuffer == nullptr) {
        ++pFake->bodyBoundCalls;
        return pFake->lBodyBound;
    }
    if (pFake->lBodyFailure != 0) return pFake->lBodyFailure;
    std::string bytes = *pFake->pBody + std::string(pFake->lPadding, 'p');
    int32_t n = std::min<int32_t>(lSize, static_cast<int32_t>(bytes.size()));
    std::memcpy(pBuffer, bytes.data(), n);
    return n;
}

int32_t FakeEncodeHeader(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer, int32_t lSize) {
    FakePackage *pFake = AsFake(pPackage);
    if (pBuffer == nullptr) {
        ++pFake->headerBoundCalls;
        pFake->lLastBoundBody = lBodyLength;
    }
    return EncodeHttpRequestHeader("POST", kQueryFluxPath, "", pFake->stHttp.pszHost, "",
                                   lBodyLength, pBuffer, lSize);
}

class DefaultEncode : public ::testing::Test {
protected:
    void SetUp() override { Make("vip.example.net", std::string(300, 'b')); }
    void TearDown() override { BaseHttpPackage_Uninit(&fake_.stHttp); }

    void Make(const char *host, const std::string &body) {
        body_ = body;
        fake_ = FakePackage{};
        BaseHttpPackage_Init(&fake_.stHttp, host);
        fake_.stHttp.pfnEncodeBody = FakeEncodeBody;
        fake_.stHttp.pfnEncodeHeader = FakeEncodeHeader;
        fake_.pBody = &body_;
        fake_.lBodyBound = static_cast<int32_t>(body.size());
    }
    BasePackage *Package() { return &fake_.stHttp.stBase; }
    int32_t Length(int32_t useCached = 1) {
        return Package()->pfnGetEncodeLength(Package(), useCached);
    }
    int32_t Encode(char *buffer, int32_t size) {
        return Package()->pfnEncode(Package(), buffer, size);
    }
    std::string Expected() const {
        const char *host = fake_.stHttp.pszHost != nullptr ? fake_.stHttp.pszHost : "";
        return ExpectedHeader("POST", kQueryFluxPath, host, static_cast<long>(body_.size())) +
               body_;
    }

    FakePackage fake_{};
    std::string body_;
};

TEST_F(DefaultEncode, EncodesHeaderThenBodyWithinTheEncodeLength) {
    int32_t size = Length();
    // Header bound for the body bound, plus body bound, plus 32.
    EXPECT_EQ(size, EncodeHttpRequestHeader("POST", kQueryFluxPath, "", "vip.example.net", "", 300,
                                            nullptr, 0) +
                        300 + 32);
    std::unique_ptr<char[]> buffer(new char[size]);
    int32_t n = Encode(buffer.get(), size);
    ASSERT_EQ(n, static_cast<int32_t>(Expected().size()));
    EXPECT_EQ(std::string(buffer.get(), n), Expected());
}

TEST_F(DefaultEncode, NullHostGivesAnEmptyHostLine) {
    TearDown();
    Make(nullptr, "{}");
    EXPECT_EQ(fake_.stHttp.pszHost, nullptr);
    char buffer[512];
    int32_t n = Encode(buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, n).find("\r\nHost: \r\n"), std::string::npos);
    EXPECT_EQ(std::string(buffer, n), Expected());
}

TEST_F(DefaultEncode, ShortBufferReportsTheFullLengthToEncodeAgainWith) {
    const std::string expected = Expected();
    const int32_t full = static_cast<int32_t>(expected.size());
    const int32_t headerOnly = full - 300 + 1;  // header and its NUL, no body
    for (int32_t size : {headerOnly, headerOnly + 150, full - 1}) {
        SCOPED_TRACE(size);
        std::unique_ptr<char[]> shortBuffer(new char[size]);  // exact: overruns trap
        EXPECT_EQ(Encode(shortBuffer.get(), size), full);
        // Only the header, terminated; no part of the body behind it.
        EXPECT_EQ(std::string(shortBuffer.get(), strnlen(shortBuffer.get(), size)),
                  expected.substr(0, full - 300));
    }
    std::unique_ptr<char[]> exact(new char[full]);
    EXPECT_EQ(Encode(exact.get(), full), full);
    EXPECT_EQ(std::string(exact.get(), full), expected);
}

TEST_F(DefaultEncode, FailuresReturnMinusOne) {
    char buffer[1024];
    EXPECT_EQ(Encode(nullptr, 1024), -1);
    EXPECT_EQ(Encode(buffer, -1), -1);
    EXPECT_EQ(Encode(buffer, 0), -1);
    EXPECT_EQ(Encode(buffer, 100), -1);  // not even the header fits

    fake_.lBodyFailure = -3;
    EXPECT_EQ(Encode(buffer, sizeof(buffer)), -1);
    fake_.lBodyFailure = 0;

    fake_.lBodyBound = -1;
    EXPECT_EQ(Length(0), -1);
    EXPECT_EQ(Encode(buffer, sizeof(buffer)), -1);
}

TEST_F(DefaultEncode, BodyBeyondItsOwnBoundIsRefusedNotCut) {
    // The body op honours its size but understated its bound: whatever part
    // of the body fits the work area must not go out as a request.
    fake_.lBodyBound = 100;
    std::unique_ptr<char[]> buffer(new char[4096]);
    EXPECT_EQ(Encode(buffer.get(), 4096), -1);
}

TEST_F(DefaultEncode, PaddingWithinTheSlackIsEncoded) {
    // A frame that grows by up to 16 bytes after sizing (cipher padding)
    // still fits the encode length.
    fake_.lPadding = 16;
    int32_t size = Length();
    std::unique_ptr<char[]> buffer(new char[size]);
    int32_t n = Encode(buffer.get(), size);
    const std::string padded = body_ + std::string(16, 'p');
    const std::string expected =
        ExpectedHeader("POST", kQueryFluxPath, "vip.example.net", 316) + padded;
    ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
    EXPECT_LE(n, size);
    EXPECT_EQ(std::string(buffer.get(), n), expected);
}

TEST_F(DefaultEncode, EncodeLengthIsComputedOnceAndCached) {
    int32_t first = Length();
    int32_t second = Length();
    EXPECT_EQ(first, second);
    EXPECT_EQ(fake_.bodyBoundCalls, 1);
    EXPECT_EQ(fake_.headerBoundCalls, 1);
    EXPECT_EQ(fake_.lLastBoundBody, 300);  // the header is sized for the body bound
    EXPECT_EQ(fake_.stHttp.lEncodeLengthValid, 1u);
    EXPECT_EQ(fake_.stHttp.usEncodeLength + 32, first);

    // Without the cache the length is recomputed and replaces it.
    fake_.lBodyBound = 1000;
    int32_t fresh = Length(0);
    EXPECT_EQ(fake_.bodyBoundCalls, 2);
    EXPECT_EQ(fresh, first + 700 + 1);  // one more Content-Length digit
    EXPECT_EQ(Length(), fresh);
    EXPECT_EQ(fake_.bodyBoundCalls, 2);
}

TEST_F(DefaultEncode, PackageTooLargeForTheLengthCacheIsRefused) {
    const int32_t header = EncodeHttpRequestHeader("POST", kQueryFluxPath, "", "vip.example.net",
                                                   "", 65535, nullptr, 0);
    // Largest package the 16-bit cache holds: header bound + body bound =
    // 65535 (the body bound has five digits either way).
    fake_.lBodyBound = 65535 - header;
    EXPECT_EQ(Length(0), 65535 + 32);

    std::unique_ptr<char[]> buffer(new char[70000]);
    for (int32_t bound : {65536 - header, 70000, INT32_MAX}) {
        SCOPED_TRACE(bound);
        fake_.lBodyBound = bound;
        EXPECT_EQ(Length(0), -1);
        EXPECT_EQ(fake_.stHttp.lEncodeLengthValid, 0u);
        EXPECT_EQ(Length(1), -1);  // a refusal is not cached as a length
        EXPECT_EQ(Encode(buffer.get(), 70000), -1);
    }
}

TEST_F(DefaultEncode, WorkAreaAllocationFailureLeavesNothing) {
    // No host copy: the failure loop starts with no live allocation.
    TearDown();
    Make(nullptr, std::string(300, 'b'));
    const std::string expected = Expected();
    std::unique_ptr<char[]> buffer(new char[1024]);
    int covered = qdtest::ForEachAllocationFailure([&] {
        int32_t n = Encode(buffer.get(), 1024);
        if (qd_alloc_get_stats().failures != 0) {
            EXPECT_EQ(n, -1);
        } else {
            EXPECT_EQ(std::string(buffer.get(), n), expected);
        }
    });
    EXPECT_EQ(covered, 1);
}

}  // namespace
