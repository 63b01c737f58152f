// The query VIP server request: one task, flat in the body. Bodies are
// parsed with nlohmann-json and the "check" recomputed with OpenSSL.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/request_oracle.h"
#include "support/test_support.h"

using oracle::Identity;
using oracle::Json;
using oracle::Task;

namespace {

// The cid and gcid bytes differ, so a body or digest that swapped the two would fail the
// comparison.
const unsigned char kCid[20] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x00, 0x01,
                                0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xFF};
const unsigned char kGcid[20] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0x9A, 0xBC,
                                 0xDE, 0xF0, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
constexpr int64_t kNow = 1712345678;
// The third part of the version text, the 5, does not enter the number: 50331648 + 262144 + 99 =
// 50593891.
constexpr int64_t kVersion = (3 << 24) + (4 << 16) + 99;  // 3.4.5.99
const Identity kIdentity = {"3.4.5.99", "PEER0123456789AB", "partner-7", "token:xyz"};

// Compared as a whole vector, so a missing, extra or renamed key fails, and so does a change of
// order.
const std::vector<std::string> kKeys = {"access_token", "partner_id", "peerid",   "client_version",
                                        "timestamp",    "res_type",   "res_id",   "gcid",
                                        "cid",          "filesize",   "filename", "check"};

class QueryVipServerRequest : public ::testing::Test {
protected:
    // Identity and clock are set before any package exists, because both end up in the body and
    // its digest. The package built, encoded and released here takes whatever the first request
    // sets up once and keeps out of the leak counts of the tests.
    void SetUp() override {
        oracle::SetIdentity(kIdentity);
        oracle::FixClock(kNow);
        void *warm = QDVIP_CreateQueryVipServerPackage("h", nullptr);
        oracle::Encode(warm);
        oracle::Release(warm);
    }
    // Removes the fixed clock so that later tests in the program do not run on it. The identity
    // stays until the next SetUp replaces it.
    void TearDown() override { qd_clock_set_hook(nullptr); }

    // Checks one whole body against the identity and task it was built from. A test that changes
    // the identity must also pass the matching version number, since the default belongs to
    // kIdentity. A failed ASSERT here leaves only this helper, and the calling test goes on.
    static void ExpectBody(const std::string &text, const Identity &id, const Task &task,
                           int64_t timestamp = kNow, int64_t version = kVersion) {
        Json body = oracle::Parse(text);
        ASSERT_FALSE(body.is_discarded());
        EXPECT_EQ(oracle::Keys(body), kKeys);
        oracle::ExpectHead(body, id, timestamp, version);
        // Comparing by value would also accept 0.0, so the kind of number is checked separately.
        EXPECT_TRUE(oracle::IsSigned(body["res_type"]));
        EXPECT_EQ(body["res_type"], 0);
        EXPECT_EQ(body["res_id"], "");
        EXPECT_EQ(body["gcid"], task.GcidHex());
        EXPECT_EQ(body["cid"], task.CidHex());
        EXPECT_TRUE(oracle::IsUnsigned(body["filesize"]));
        EXPECT_EQ(body["filesize"].get<uint64_t>(), task.fileSize);
        EXPECT_EQ(body["filename"], task.Name64());
        // The digest input is the values without separators: the head, "0" for res_type, nothing
        // for the empty res_id, then gcid, cid, the size in decimal and the Base64 name. It takes
        // the raw values, not their escaped JSON form.
        std::string digest = oracle::HeadDigestInput(id, timestamp) + "0" + task.GcidHex() +
                             task.CidHex() + std::to_string(task.fileSize) + task.Name64();
        EXPECT_EQ(body["check"], oracle::Md5Hex(digest));
    }
};

// The four tasks cover a full record, an empty one, a non-ASCII name with the largest 64-bit size
// and no cid, and a cid alone. The size 4700000000 is above 2^32, so cutting it to 32 bits would
// give 405032704 and fail.
TEST_F(QueryVipServerRequest, BodyHoldsTheTaskFlat) {
    std::vector<Task> tasks(4);
    tasks[0].fileName = "movie.mkv";
    tasks[0].cid = kCid;
    tasks[0].gcid = kGcid;
    tasks[0].fileSize = 4700000000ull;
    // tasks[1]: no cid, gcid, name; size 0
    tasks[2].fileName = "\xE4\xB8\xAD\xE6\x96\x87/\"x\".txt";
    tasks[2].gcid = kGcid;
    tasks[2].fileSize = 18446744073709551615ull;
    tasks[3].cid = kCid;
    tasks[3].fileSize = 1;

    qdtest::AllocScope scope;
    for (const Task &task : tasks) {
        QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
        // The URL, referring page and cookies are never read.
        info.pszUrl = reinterpret_cast<const char *>(1);
        // Address 1 is not readable, so code that followed one of these pointers would crash here
        // instead of passing unnoticed.
        info.pszReferUrl = reinterpret_cast<const char *>(1);
        info.pszCookies = reinterpret_cast<const char *>(1);
        void *package = QDVIP_CreateQueryVipServerPackage("vip.example.com:8080", &info);
        ASSERT_NE(package, nullptr);
        oracle::Wire wire = oracle::Encode(package);
        // Released before the assertions, because a failed ASSERT returns at once and would leave
        // the package behind.
        oracle::Release(package);
        ASSERT_GT(wire.result, 0);
        EXPECT_EQ(wire.header, oracle::ExpectedHeader("/high_speed_channel/get_vip_url",
                                                      "vip.example.com:8080", wire.body.size()));
        ExpectBody(wire.body, kIdentity, task);
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// A null host is expected as an empty host in the header, and a null record must give the same
// body as a default Task.
TEST_F(QueryVipServerRequest, WithoutARecordSendsSizeZeroAndEmptyIdentifiers) {
    void *package = QDVIP_CreateQueryVipServerPackage(nullptr, nullptr);
    ASSERT_NE(package, nullptr);
    oracle::Wire wire = oracle::Encode(package);
    oracle::Release(package);
    EXPECT_EQ(wire.header,
              oracle::ExpectedHeader("/high_speed_channel/get_vip_url", "", wire.body.size()));
    ExpectBody(wire.body, kIdentity, Task{});
}

// With T = 9 and P = 9 the fixed part is 361 + 18 + 9 = 388, so a 3-byte name needs 394 and a
// 189-byte name 766.
TEST_F(QueryVipServerRequest, NeededLengthFollowsTheFormula) {
    // 361 + 2T + P + 2N.
    const int64_t T = static_cast<int64_t>(kIdentity.token.size());
    const int64_t P = static_cast<int64_t>(kIdentity.partnerId.size());
    // Lengths 1, 2 and 3 cover the three Base64 remainders. 188 and 189 both encode to 252
    // characters, the first with padding, and 189 is the longest name accepted.
    for (size_t n : {0u, 1u, 2u, 3u, 100u, 188u, 189u}) {
        std::string name(n, 'q');
        Task task;
        task.fileName = n == 0 ? nullptr : name.c_str();
        task.cid = kCid;
        task.gcid = kGcid;
        task.fileSize = 18446744073709551615ull;
        QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
        void *package = QDVIP_CreateQueryVipServerPackage("h", &info);
        ASSERT_NE(package, nullptr);
        EXPECT_EQ(oracle::BodyNeeded(package), 361 + 2 * T + P + 2 * static_cast<int64_t>(n));
        std::string body = oracle::BodyWithNeededBuffer(package);
        ExpectBody(body, kIdentity, task);
        if (n == 189) {
            EXPECT_EQ(oracle::Parse(body)["filename"].get<std::string>().size(), 252u);
        }
        oracle::Release(package);
    }
    // One byte more would need 256 Base64 characters. Creation itself refuses the name, so there
    // is no package to release.
    const std::string tooLong(190, 'q');
    Task task;
    task.fileName = tooLong.c_str();
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    qdtest::AllocScope scope;
    EXPECT_EQ(QDVIP_CreateQueryVipServerPackage("h", &info), nullptr);
    EXPECT_EQ(scope.Leaked(), 0);
}

// The peer id holds the eight characters that have a short JSON escape, twice over to fill 16
// bytes. The parsed values and the digest must both match the raw texts.
TEST_F(QueryVipServerRequest, EscapedInTheTextRawInTheDigest) {
    const Identity id = {"1.0", "\"/\\\b\f\n\r\t\"/\\\b\f\n\r\t", "a/b\"c\\d", "x\ty\nz/\"\\"};
    oracle::SetIdentity(id);
    Task task;
    task.fileName = "n";
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    void *package = QDVIP_CreateQueryVipServerPackage("h", &info);
    ASSERT_NE(package, nullptr);
    std::string body = oracle::Encode(package).body;
    oracle::Release(package);
    ExpectBody(body, id, task, kNow, 1 << 24);
    // A parser reads "/" and "\/" alike, so only a search in the raw text shows that the slash was
    // escaped.
    EXPECT_NE(body.find("\"partner_id\":\"a\\/b\\\"c\\\\d\""), std::string::npos) << body;
}

// The worst case: identity texts at their longest and all escaping to two
// characters, the longest file name. The partner id and peer id then need
// twice their formula share; the body must still come out whole.
TEST_F(QueryVipServerRequest, WorstCaseTextsNeverGiveACutBody) {
    const Identity id = {"9.9.9.9", std::string(16, '\\'), std::string(1023, '"'),
                         std::string(1023, '/')};
    oracle::SetIdentity(id);
    // The lowest 32-bit value has the longest decimal form, 11 characters with its sign.
    oracle::FixClock(-2147483648LL);
    const std::string name(189, '"');
    Task task;
    task.fileName = name.c_str();
    task.cid = kCid;
    task.gcid = kGcid;
    task.fileSize = 18446744073709551615ull;
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    void *package = QDVIP_CreateQueryVipServerPackage("h", &info);
    ASSERT_NE(package, nullptr);

    // This comes to 3808. The 1023 quotes of the partner id alone escape to 2046 characters where
    // the formula allows 1023, so the needed length must exceed it.
    int32_t formula = 361 + 2 * 1023 + 1023 + 2 * 189;
    EXPECT_GT(oracle::BodyNeeded(package), formula);
    std::string body = oracle::BodyWithNeededBuffer(package);
    EXPECT_GT(body.size(), static_cast<size_t>(formula));
    const int64_t version = (9 << 24) + (9 << 16) + 9;
    ExpectBody(body, id, task, -2147483648LL, version);
    oracle::ExpectShortBuffersRefused(package, static_cast<int32_t>(body.size()), 13);
    // Encoding the same package again, after the short buffers, must give the same bytes.
    oracle::Wire wire = oracle::Encode(package);
    EXPECT_EQ(wire.body, body);
    oracle::Release(package);
}

// The identity's control bytes go out as \u00XX, six characters each: at
// their longest the partner id and token need six times their length, the
// body is JSON and holds them as given, and no buffer short of it is used.
TEST_F(QueryVipServerRequest, ControlBytesGoOutAsUnicodeEscapes) {
    const Identity id = {"9.9.9.9", std::string(16, '\x1f'), std::string(1023, '\x01'),
                         std::string(1023, '\x0b')};
    oracle::SetIdentity(id);
    Task task;
    task.fileName = "n";
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    void *package = QDVIP_CreateQueryVipServerPackage("h", &info);
    ASSERT_NE(package, nullptr);
    std::string body = oracle::BodyWithNeededBuffer(package);
    EXPECT_GT(body.size(), static_cast<size_t>(6 * (1023 + 1023 + 16)));
    EXPECT_NE(body.find("\"peerid\":\"\\u001f\\u001f"), std::string::npos);
    ExpectBody(body, id, task, kNow, (9 << 24) + (9 << 16) + 9);
    oracle::ExpectShortBuffersRefused(package, static_cast<int32_t>(body.size()), 101);
    oracle::Release(package);
}

// The second callback checks a finished body in full, so a body that lost a field to a failed
// allocation does not pass as a success.
TEST_F(QueryVipServerRequest, AllocationFailureAtEveryPointGivesNullOrMinusOneAndNoLeak) {
    Task task;
    task.fileName = "name.bin";
    task.cid = kCid;
    task.gcid = kGcid;
    task.fileSize = 99;
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    int points = oracle::EncodeUnderEveryAllocationFailure(
        [&] { return QDVIP_CreateQueryVipServerPackage("host", &info); },
        [&](const std::string &body) { ExpectBody(body, kIdentity, task); });
    // Guards against a run that met hardly any allocations and so proved nothing.
    EXPECT_GT(points, 3);
}

}  // namespace
