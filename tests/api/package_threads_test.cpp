// The package layer used from several threads at once, each with its own
// packages and parsers (run under ThreadSanitizer by the test command):
// requests whose texts need escaping encode to exactly the bytes one thread
// alone makes, replies decode to their own texts, Shub packages take
// distinct sequence numbers, and each thread's JSON work areas are given
// back when the thread exits (LeakSanitizer and valgrind, which run this
// test, report them otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/qd_clock.h"
#include "qdvip_api.h"
#include "support/test_support.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 200;

int64_t FixedClock() { return 1700000000; }

// Texts of thread t: long enough to pass the work areas' floor now and
// then, with characters the writer escapes and \u escapes for the reader.
std::string TaskText(int t, int round) {
    return "t" + std::to_string(t) + "\"\\/" +
           std::string(static_cast<size_t>(round % 7) * 900, static_cast<char>('a' + t));
}

std::string Encode(int t, int round) {
    const std::string url = "http://h/" + TaskText(t, round);
    const std::string name = "file-" + std::to_string(t) + "\"q\"";
    QDVIP_QUERY_RESOURCE_TASK_INFO info = {url.c_str(), nullptr, nullptr, name.c_str(),
                                           nullptr,     nullptr, 42};
    void *package = QDVIP_CreateCommitAcceleratePackage("host", &info, 1);
    if (package == nullptr) return "no package";
    std::vector<char> buffer(static_cast<size_t>(QDVIP_GetPackageEncodeLength(package)));
    int32_t n = QDVIP_EncodePackage(package, buffer.data(), static_cast<int32_t>(buffer.size()));
    QDVIP_PackageRelease(package);
    return n < 0 ? "no encode" : std::string(buffer.data(), static_cast<size_t>(n));
}

// The message of thread t's reply, as written (escaped) and as decoded.
std::string MessageJson(int t, int round) {
    return "\"caf\\u00e9 " + std::to_string(t) + " \\ud83d\\ude00 " + TaskText(t, round).substr(5) +
           "\"";
}
std::string MessageText(int t, int round) {
    return "caf\xc3\xa9 " + std::to_string(t) + " \xf0\x9f\x98\x80 " + TaskText(t, round).substr(5);
}

std::string Decode(void *parser, int t, int round) {
    const std::string body = R"({"result":0,"message":)" + MessageJson(t, round) + "}";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    QDVIP_PackageParserSetExpectCommandType(parser, QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE);
    if (QDVIP_PushPackageData(parser, reinterpret_cast<const unsigned char *>(reply.data()),
                              static_cast<int32_t>(reply.size())) != 0) {
        QDVIP_ResetPackageParser(parser);
        return "refused";
    }
    void *package = QDVIP_PopPackage(parser);
    if (package == nullptr) return "no package";
    const char *message = QDVIP_GetQueryVipHighSpeedFluxResponsePackage(package)->pszMessage;
    std::string text = message != nullptr ? message : "null";
    QDVIP_PackageRelease(package);
    return text;
}

struct ThreadResult {
    int wrongEncodes = 0;
    int wrongDecodes = 0;
    std::vector<uint32_t> sequences;
};

TEST(PackageThreads, ThreadsEncodeDecodeAndNumberShubFramesAtOnce) {
    const unsigned char peer[16] = {'p', 'e', 'e', 'r'};
    QDVIP_SetPeerId(peer);
    QDVIP_SetPartnerId("partner");
    QDVIP_SetUserAccessToken("token \"with\" quotes");
    QDVIP_SetCorvaneVersion("1.2.3.4");
    qd_clock_set_hook(FixedClock);

    // What one thread alone makes, in the order the threads will ask.
    std::vector<std::vector<std::string>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int round = 0; round < kRounds; ++round) expected[t].push_back(Encode(t, round));
    qdtest::WarmScratchBuffers();

    std::vector<ThreadResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &expected, &results] {
            ThreadResult &out = results[static_cast<size_t>(t)];
            void *parser = QDVIP_CreateHttpPackageParser();
            for (int round = 0; round < kRounds; ++round) {
                if (Encode(t, round) !=
                    expected[static_cast<size_t>(t)][static_cast<size_t>(round)])
                    ++out.wrongEncodes;
                if (Decode(parser, t, round) != MessageText(t, round)) ++out.wrongDecodes;
                QDVIP_QUERY_RESOURCE_TASK_INFO info = {nullptr, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, 1};
                void *shub = QDVIP_CreateQueryVipResourcePackage("hub", &info, 1);
                if (shub != nullptr) {
                    out.sequences.push_back(QDVIP_GetPackageHeader(shub)->ulSequence);
                    QDVIP_PackageRelease(shub);
                }
            }
            QDVIP_DestroyPackageParser(parser);
        });
    }
    for (std::thread &thread : threads) thread.join();
    qd_clock_set_hook(nullptr);

    std::set<uint32_t> numbers;
    for (int t = 0; t < kThreads; ++t) {
        const ThreadResult &r = results[static_cast<size_t>(t)];
        EXPECT_EQ(r.wrongEncodes, 0) << "thread " << t;
        EXPECT_EQ(r.wrongDecodes, 0) << "thread " << t;
        EXPECT_EQ(r.sequences.size(), static_cast<size_t>(kRounds)) << "thread " << t;
        EXPECT_TRUE(std::is_sorted(r.sequences.begin(), r.sequences.end()));
        numbers.insert(r.sequences.begin(), r.sequences.end());
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads * kRounds)) << "no number twice";
}

}  // namespace
