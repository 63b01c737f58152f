// The commit collect task request: one task under "mt", with the referring
// page and the cookies. Bodies are parsed with nlohmann-json and the
// "check" recomputed with OpenSSL.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/request_oracle.h"
#include "support/test_support.h"

using oracle::Identity;
using oracle::Json;
using oracle::Task;

namespace {

const unsigned char kCid[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC,
                                0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0x00, 0x11, 0x22, 0x33};
const unsigned char kGcid[20] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69,
                                 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F, 0x00, 0xFF, 0x80, 0x7F};
constexpr int64_t kNow = 1600000000;
constexpr int64_t kVersion = (5 << 24) + (6 << 16) + 8;  // 5.6.7.8
// The order is version, peer id, partner id, token. The peer id fills its 16 bytes exactly.
const Identity kIdentity = {"5.6.7.8", "collect-peer-id!", "partner", "access-token-1"};

class CommitCollectTaskRequest : public ::testing::Test {
protected:
    void SetUp() override {
        oracle::SetIdentity(kIdentity);
        oracle::FixClock(kNow);
        // Encodes one package before a test opens an AllocScope. Memory the library sets up on
        // first use and then keeps would otherwise be counted as a leak of whichever test ran
        // first.
        void *warm = QDVIP_CreateCommitCollectTaskPackage("h", nullptr);
        oracle::Encode(warm);
        oracle::Release(warm);
    }
    void TearDown() override { qd_clock_set_hook(nullptr); }

    // Checks one body completely. A null text in the task is expected as an empty JSON string, so
    // null and "" cannot be told apart on the wire. The ASSERT inside leaves this helper only; the
    // calling test goes on.
    static void ExpectBody(const std::string &text, const Identity &id, const Task &task,
                           int64_t timestamp = kNow, int64_t version = kVersion) {
        Json body = oracle::Parse(text);
        ASSERT_FALSE(body.is_discarded());
        EXPECT_EQ(oracle::Keys(body),
                  (std::vector<std::string>{"access_token", "partner_id", "peerid",
                                            "client_version", "timestamp", "mt", "check"}));
        oracle::ExpectHead(body, id, timestamp, version);
        oracle::ExpectTask(body["mt"], task, {"refer_url", "cookies"});
        EXPECT_EQ(body["mt"]["refer_url"], task.referUrl ? task.referUrl : "");
        EXPECT_EQ(body["mt"]["cookies"], task.cookies ? task.cookies : "");
        // The referring page and the cookies come after the common task part, raw and without
        // separators. Using the escaped text or swapping the two would change the check.
        std::string digest = oracle::HeadDigestInput(id, timestamp) +
                             oracle::TaskDigestInput(task) + (task.referUrl ? task.referUrl : "") +
                             (task.cookies ? task.cookies : "");
        EXPECT_EQ(body["check"], oracle::Md5Hex(digest));
    }
};

TEST_F(CommitCollectTaskRequest, BodyHoldsTheTaskUnderMt) {
    // The four tasks go from everything set to everything null. The last one mixes an empty
    // referring page with cookies made only of control characters that have a short escape.
    std::vector<Task> tasks(4);
    tasks[0].url = "http://cdn.example.com/dl/file.zip";
    tasks[0].referUrl = "http://www.example.com/page.html";
    tasks[0].cookies = "sid=\"a/b\"; path=/; q=\\x";
    tasks[0].fileName = "file.zip";
    tasks[0].cid = kCid;
    tasks[0].gcid = kGcid;
    tasks[0].fileSize = 123456789;
    tasks[1].url = "http://x/y";  // no referring page, no cookies
    tasks[1].fileName = "y";
    // tasks[2]: everything null
    tasks[3].referUrl = "";
    tasks[3].cookies = "\b\f\n\r\t";
    tasks[3].gcid = kGcid;

    qdtest::AllocScope scope;
    for (const Task &task : tasks) {
        QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
        void *package = QDVIP_CreateCommitCollectTaskPackage("collect.example.com", &info);
        ASSERT_NE(package, nullptr);
        oracle::Wire wire = oracle::Encode(package);
        oracle::Release(package);
        ASSERT_GT(wire.result, 0);
        EXPECT_EQ(wire.header, oracle::ExpectedHeader("/high_speed_channel/commit_collect_resource",
                                                      "collect.example.com", wire.body.size()));
        ExpectBody(wire.body, kIdentity, task);
    }
    EXPECT_EQ(scope.Leaked(), 0);

    // The cookie's quotation marks and solidi are escaped in the text.
    QDVIP_QUERY_RESOURCE_TASK_INFO info = tasks[0].Info();
    void *package = QDVIP_CreateCommitCollectTaskPackage("h", &info);
    std::string body = oracle::Encode(package).body;
    oracle::Release(package);
    // The closing brace in the search text also shows that "cookies" is the last key of the task.
    EXPECT_NE(body.find("\"cookies\":\"sid=\\\"a\\/b\\\"; path=\\/; q=\\\\x\"}"), std::string::npos)
        << body;
}

TEST_F(CommitCollectTaskRequest, WithoutARecordSendsEmptyTexts) {
    // The host is null as well as the record. Task{} then stands for a task with no texts, no ids
    // and size 0.
    void *package = QDVIP_CreateCommitCollectTaskPackage(nullptr, nullptr);
    ASSERT_NE(package, nullptr);
    ExpectBody(oracle::Encode(package).body, kIdentity, Task{});
    oracle::Release(package);
}

TEST_F(CommitCollectTaskRequest, NeededLengthFollowsTheFormula) {
    // 455 + 2T + P + 2U + 4N + 2R + 2C.
    struct Case {
        size_t url, name, refer, cookies;
    };
    // T is 14 and P is 7, so the first row needs 455 + 28 + 7 = 490. Rows three to six lengthen
    // one text by 10 each, which tells the factors apart: the name adds 40, the others 20. The
    // last row comes to 490 + 1000 + 756 + 800 + 600 = 3646.
    const Case cases[] = {{0, 0, 0, 0},  {1, 1, 1, 1},  {10, 0, 0, 0},       {0, 10, 0, 0},
                          {0, 0, 10, 0}, {0, 0, 0, 10}, {500, 189, 400, 300}};
    const int64_t T = static_cast<int64_t>(kIdentity.token.size());
    const int64_t P = static_cast<int64_t>(kIdentity.partnerId.size());
    for (const Case &c : cases) {
        std::string url(c.url, 'u'), name(c.name, 'n'), refer(c.refer, 'r'),
            cookies(c.cookies, 'c');
        Task task;
        task.url = url.c_str();
        task.fileName = name.c_str();
        task.referUrl = refer.c_str();
        task.cookies = cookies.c_str();
        task.cid = kCid;
        task.gcid = kGcid;
        // The longest size text, 20 digits. The formula has no term for it, so the fixed 455 has
        // to cover it.
        task.fileSize = 18446744073709551615ull;
        QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
        void *package = QDVIP_CreateCommitCollectTaskPackage("h", &info);
        ASSERT_NE(package, nullptr);
        int64_t expected = 455 + 2 * T + P + 2 * static_cast<int64_t>(c.url) +
                           4 * static_cast<int64_t>(c.name) + 2 * static_cast<int64_t>(c.refer) +
                           2 * static_cast<int64_t>(c.cookies);
        EXPECT_EQ(oracle::BodyNeeded(package), expected);
        ExpectBody(oracle::BodyWithNeededBuffer(package), kIdentity, task);
        oracle::Release(package);
    }
}

TEST_F(CommitCollectTaskRequest, PackageKeepsItsOwnCopyAndRefusesOverlongNames) {
    std::string url = "http://a/b", refer = "http://c/d", cookies = "k=v", name = "f.txt";
    QDVIP_QUERY_RESOURCE_TASK_INFO info{};
    info.pszUrl = url.c_str();
    info.pszReferUrl = refer.c_str();
    info.pszCookies = cookies.c_str();
    info.pszFileName = name.c_str();
    void *package = QDVIP_CreateCommitCollectTaskPackage("h", &info);
    ASSERT_NE(package, nullptr);
    // Overwrites the caller's strings at their old length, so the record still points to readable
    // memory with other contents. A package that had kept the pointers would send runs of Z.
    for (std::string *text : {&url, &refer, &cookies, &name}) text->assign(text->size(), 'Z');
    Task task;
    task.url = "http://a/b";
    task.referUrl = "http://c/d";
    task.cookies = "k=v";
    task.fileName = "f.txt";
    ExpectBody(oracle::Encode(package).body, kIdentity, task);
    oracle::Release(package);

    // In base64 190 bytes take 256 characters, one group of four more than the 252 of a name of
    // 189 bytes, which NeededLengthFollowsTheFormula shows being accepted.
    const std::string tooLong(190, 'n');
    info.pszFileName = tooLong.c_str();
    // Opened after the first package was released, so the count covers the refused creation alone.
    qdtest::AllocScope scope;
    EXPECT_EQ(QDVIP_CreateCommitCollectTaskPackage("h", &info), nullptr);
    EXPECT_EQ(scope.Leaked(), 0);
}

// Every identity and task text at a worst-case length, all of it made of
// characters that escape to two.
TEST_F(CommitCollectTaskRequest, WorstCaseTextsNeverGiveACutBody) {
    const Identity id = {"1.1.1.1", std::string(16, '/'), std::string(1023, '\\'),
                         std::string(1023, '"')};
    oracle::SetIdentity(id);
    oracle::FixClock(-2147483648LL);
    // Each of the three texts that use this string grows from 6000 to 12000 characters when
    // escaped.
    const std::string quotes(6000, '"');
    const std::string name(189, '"');
    Task task;
    task.url = quotes.c_str();
    task.referUrl = quotes.c_str();
    task.cookies = quotes.c_str();
    task.fileName = name.c_str();
    task.cid = kCid;
    task.gcid = kGcid;
    task.fileSize = 18446744073709551615ull;
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    void *package = QDVIP_CreateCommitCollectTaskPackage("h", &info);
    ASSERT_NE(package, nullptr);
    const int64_t version = (1 << 24) + (1 << 16) + 1;
    std::string body = oracle::BodyWithNeededBuffer(package);
    ExpectBody(body, id, task, -2147483648LL, version);
    oracle::ExpectShortBuffersRefused(package, static_cast<int32_t>(body.size()), 211);
    // Encode is compared with the body written into a buffer of the needed length, so both ways
    // out have to give the same bytes.
    oracle::Wire wire = oracle::Encode(package);
    ASSERT_GT(wire.result, 0);
    EXPECT_EQ(wire.body, body);
    oracle::Release(package);

    // Texts at the item's limit make a body too large to encode: refused,
    // not cut; the body operation still writes it whole.
    const std::string longest(32767, '"');
    task.url = task.referUrl = task.cookies = longest.c_str();
    // The record has to be made again: the earlier one was built from the task before its pointers
    // were changed.
    info = task.Info();
    package = QDVIP_CreateCommitCollectTaskPackage("h", &info);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(oracle::EncodeLength(package), -1);
    // The three escaped texts take 3 * 65534 = 196602 characters, far less than this buffer. The
    // -1 therefore comes from the size of the package and not from lack of room.
    std::vector<char> buffer(1 << 20);
    EXPECT_EQ(oracle::EncodeInto(package, buffer.data(), static_cast<int32_t>(buffer.size())), -1);
    ExpectBody(oracle::BodyWithNeededBuffer(package), id, task, -2147483648LL, version);
    oracle::Release(package);
}

// Control bytes in the URL, referring page and cookies go out as \u00XX:
// the body is JSON that holds each text as given, the check is over the raw
// texts, and at six characters a byte the needed length still holds it.
TEST_F(CommitCollectTaskRequest, ControlBytesGoOutAsUnicodeEscapes) {
    std::string controls;
    for (char c = 1; c < 0x20; ++c) controls += c;
    const std::string url = "http://a/" + controls;
    const std::string many(5000, '\x1e');
    Task task;
    task.url = url.c_str();
    task.referUrl = many.c_str();
    const std::string cookies = "k=" + controls;
    task.cookies = cookies.c_str();
    task.fileName = "f";
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    void *package = QDVIP_CreateCommitCollectTaskPackage("h", &info);
    ASSERT_NE(package, nullptr);
    std::string body = oracle::BodyWithNeededBuffer(package);
    for (char b : body) ASSERT_GE(static_cast<unsigned char>(b), 0x20u) << "raw control byte";
    ExpectBody(body, kIdentity, task);
    oracle::ExpectShortBuffersRefused(package, static_cast<int32_t>(body.size()), 331);
    oracle::Wire wire = oracle::Encode(package);
    ASSERT_GT(wire.result, 0);
    EXPECT_EQ(wire.body, body);
    oracle::Release(package);
}

TEST_F(CommitCollectTaskRequest, AllocationFailureAtEveryPointGivesNullOrMinusOneAndNoLeak) {
    Task task;
    task.url = "http://a/b";
    task.referUrl = "http://c/";
    task.cookies = "a=b";
    task.fileName = "f";
    task.cid = kCid;
    task.gcid = kGcid;
    task.fileSize = 5;
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    // The second function runs on bodies that were produced in spite of a failure, so a body must
    // be complete or not be there at all. The count of failure points is checked afterwards,
    // because a run that made nothing fail would prove nothing.
    int points = oracle::EncodeUnderEveryAllocationFailure(
        [&] { return QDVIP_CreateCommitCollectTaskPackage("host", &info); },
        [&](const std::string &body) { ExpectBody(body, kIdentity, task); });
    EXPECT_GT(points, 5);
}

}  // namespace
