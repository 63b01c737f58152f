// The accelerate family: commit accelerate, query high speed flux and enter
// high speed channel immediately. Bodies are parsed with nlohmann-json and
// the "check" recomputed with OpenSSL from the values the test set.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/qd_json_internal.h"
#include "protocol/request_oracle.h"
#include "support/test_support.h"

using oracle::Identity;
using oracle::Json;
using oracle::Task;

namespace {

// The tests hand out bare pointers to these arrays, so they have static storage and outlive every
// package. The first byte is zero, so code that took the id for a C string would see nothing of
// it.
const unsigned char kCid[20] = {0x00, 0x9F, 0xA0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xFE, 0xFF};
const unsigned char kGcid[20] = {0xDE, 0xAD, 0xBE, 0xEF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x11};

constexpr int64_t kNow = 1700000000;
// The parts are packed as 7 * 2^24 + 12 * 2^16 + 456 = 118227400. The third part, 3, has no share
// in the number.
constexpr int64_t kVersion = 118227400;  // 7.12.3.456

// The order is version, peer id, partner id, token. It differs from the order of the keys in the
// body, so take care when adding another identity by position.
const Identity kIdentity = {"7.12.3.456", "0123456789ABCDEF", "10020", "tok-abc"};

// Given in wire order. The comparison is between vectors, so a key that moved fails it just as a
// missing or extra one does.
std::vector<std::string> TopKeys() {
    return {"access_token", "partner_id", "peerid", "client_version", "timestamp", "mta", "check"};
}

// Each test starts from the same identity and a fixed clock and may replace either one, since
// SetUp puts both back before the next test. Query flux bodies go through the commit checker too:
// they have the same keys, with an empty "mta".
class AccelerateRequest : public ::testing::Test {
protected:
    void SetUp() override {
        oracle::SetIdentity(kIdentity);
        oracle::FixClock(kNow);
        // The JSON writer's scratch buffer lives for the process; make it
        // exist before any leak accounting starts.
        void *warm = QDVIP_CreateQueryVipHighSpeedFluxPackage("h");
        oracle::Encode(warm);
        oracle::Release(warm);
    }
    // Takes the fixed clock away again, so that tests outside this fixture do not run on it.
    void TearDown() override { qd_clock_set_hook(nullptr); }

    // Checks a parsed commit body against its tasks, the check included.
    static void ExpectCommitBody(const std::string &text, const Identity &id,
                                 const std::vector<Task> &tasks, int64_t timestamp = kNow,
                                 int64_t version = kVersion) {
        Json body = oracle::Parse(text);
        // An ASSERT in a helper leaves the helper, not the test that called it. It stops the
        // indexing below from running on text that did not parse, but the caller goes on with its
        // next statement.
        ASSERT_FALSE(body.is_discarded());
        EXPECT_EQ(oracle::Keys(body), TopKeys());
        oracle::ExpectHead(body, id, timestamp, version);
        ASSERT_TRUE(body["mta"].is_array());
        // Has to come before the loop: indexing a non-const nlohmann array past its end adds null
        // elements instead of failing, so a short array would show up only as confusing task
        // errors.
        ASSERT_EQ(body["mta"].size(), tasks.size());
        // The digest input is the head followed by the tasks in array order, joined without
        // separators. Swapping two different tasks would therefore change the check as well as the
        // array.
        std::string digest = oracle::HeadDigestInput(id, timestamp);
        for (size_t i = 0; i < tasks.size(); ++i) {
            oracle::ExpectTask(body["mta"][i], tasks[i]);
            digest += oracle::TaskDigestInput(tasks[i]);
        }
        EXPECT_EQ(body["check"], oracle::Md5Hex(digest));
    }

    // Tasks hold bare pointers to their texts. Strings passed in with c_str() have to live until
    // the last check that reads the task, not just until the package is made.
    static std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> Infos(const std::vector<Task> &tasks) {
        std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos;
        for (const Task &task : tasks) infos.push_back(task.Info());
        return infos;
    }
};

TEST_F(AccelerateRequest, QueryFluxRequestIsByteExact) {
    // The test's own strings are still alive when Leaked() is read and 0 is expected, so the count
    // can hold only if it leaves out ordinary C++ strings and looks at the library's allocations.
    qdtest::AllocScope scope;
    void *package = QDVIP_CreateQueryVipHighSpeedFluxPackage("vip.example.com");
    ASSERT_NE(package, nullptr);
    oracle::Wire wire = oracle::Encode(package);
    // The wire is used after the package is gone, so it has to hold its own copy of the header and
    // body.
    oracle::Release(package);

    // The input is token "tok-abc", partner "10020", peer id "0123456789ABCDEF" and the timestamp
    // in decimal, run together. The client version is in the body but not in the digest.
    std::string check = oracle::Md5Hex("tok-abc100200123456789ABCDEF1700000000");
    std::string body =
        "{\"access_token\":\"tok-abc\",\"partner_id\":\"10020\",\"peerid\":\"0123456789ABCDEF\","
        "\"client_version\":118227400,\"timestamp\":1700000000,\"mta\":[],\"check\":\"" +
        check + "\"}";
    // Compares whole strings rather than parsed values, so spacing, key order and number format
    // are fixed here. The parsed checks in the other tests would let a change of spacing pass.
    EXPECT_EQ(wire.header + wire.body, oracle::ExpectedHeader("/high_speed_channel/query_flux",
                                                              "vip.example.com", body.size()) +
                                           body);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST_F(AccelerateRequest, CommitBodyHoldsEveryTaskInOrder) {
    std::vector<Task> tasks(4);
    tasks[0].url = "http://dl.example.com/files/a.bin?x=1&y=2";
    tasks[0].fileName = "a.bin";
    tasks[0].cid = kCid;
    tasks[0].gcid = kGcid;
    // The largest unsigned 64-bit value. A writer that went through a signed type would send -1.
    tasks[0].fileSize = 18446744073709551615ull;
    // tasks[1]: every pointer null, size 0.
    tasks[2].url = "u";
    // The byte 0xFF cannot occur in valid UTF-8, yet the body still has to parse. It can because
    // the name travels as base64, unlike the url, which is sent as escaped text.
    tasks[2].fileName = "\xC3\xA9t\xC3\xA9 \xFF\x01.mkv";  // any bytes but NUL
    tasks[2].cid = kCid;                                   // gcid absent
    tasks[2].fileSize = 7;
    tasks[3].fileName = "";  // empty text, not null
    tasks[3].gcid = kGcid;

    qdtest::AllocScope scope;
    std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos = Infos(tasks);
    void *package = QDVIP_CreateCommitAcceleratePackage("vip.example.com", infos.data(),
                                                        static_cast<int32_t>(infos.size()));
    ASSERT_NE(package, nullptr);
    oracle::Wire wire = oracle::Encode(package);
    ASSERT_GT(wire.result, 0);
    EXPECT_EQ(wire.header, oracle::ExpectedHeader("/high_speed_channel/submit_flux",
                                                  "vip.example.com", wire.body.size()));
    ExpectCommitBody(wire.body, kIdentity, tasks);
    // Request packages have nothing to decode.
    EXPECT_EQ(oracle::Http(package)->pfnDecode(static_cast<BasePackage *>(package),
                                               reinterpret_cast<const unsigned char *>("{}"), 2),
              0);
    oracle::Release(package);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST_F(AccelerateRequest, NeededLengthFollowsTheFormula) {
    // 170 + 2T + P, plus 259 + 2U + 4N per task and one per separator.
    struct Case {
        std::vector<std::pair<std::string, std::string>> tasks;  // url, file name
    };
    // With T = 7 and P = 5 the part without tasks is 170 + 14 + 5 = 189. The third case adds 259 +
    // 2 * 10 + 4 * 8 = 311 and gives 500. The fourth adds 283 and 1615 for its two tasks and 1 for
    // the separator, which gives 2088.
    const std::vector<Case> cases = {
        {{}},
        {{{"", ""}}},
        {{{"http://a/b", "name.txt"}}},
        {{{"http://a/b", "n"}, {std::string(300, 'u'), std::string(189, 'n')}}},
        {{{"x", "yy"}, {"", ""}, {"zzz", "w"}}},
    };
    const int64_t T = static_cast<int64_t>(kIdentity.token.size());
    const int64_t P = static_cast<int64_t>(kIdentity.partnerId.size());
    for (const Case &c : cases) {
        std::vector<Task> tasks(c.tasks.size());
        int64_t expected = 170 + 2 * T + P;
        for (size_t i = 0; i < c.tasks.size(); ++i) {
            tasks[i].url = c.tasks[i].first.c_str();
            tasks[i].fileName = c.tasks[i].second.c_str();
            tasks[i].cid = kCid;
            tasks[i].gcid = kGcid;
            // The formula has no term for the file size, so its digits have to fit in the fixed
            // 259.
            tasks[i].fileSize = 1234567890123ull;
            expected += 259 + 2 * static_cast<int64_t>(c.tasks[i].first.size()) +
                        4 * static_cast<int64_t>(c.tasks[i].second.size());
        }
        // n tasks have n - 1 commas between them. Without the guard the empty case would come out
        // one too small.
        if (!tasks.empty()) expected += static_cast<int64_t>(tasks.size()) - 1;
        std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos = Infos(tasks);
        void *package = QDVIP_CreateCommitAcceleratePackage(
            "h", infos.empty() ? nullptr : infos.data(), static_cast<int32_t>(infos.size()));
        ASSERT_NE(package, nullptr);
        // The needed length is an upper bound, not the exact size. With no tasks it is 189, while
        // the body spelled out in QueryFluxRequestIsByteExact takes 177 characters.
        EXPECT_EQ(oracle::BodyNeeded(package), expected) << tasks.size() << " tasks";
        std::string body = oracle::BodyWithNeededBuffer(package);
        ExpectCommitBody(body, kIdentity, tasks);
        oracle::Release(package);
    }
}

TEST_F(AccelerateRequest, EscapedInTheTextRawInTheDigest) {
    // Puts characters with a short JSON escape into the peer id, partner id and token alike.
    // Digesting the escaped text instead of the raw one would give another check, and
    // ExpectCommitBody would fail.
    const Identity id = {"1.2.3.4", "ab/\"\\\b\f\n\r\tcdefg", "p\"a/r\\t", "t\"o\\k/e\bn\f\n\r\t"};
    oracle::SetIdentity(id);
    std::vector<Task> tasks(1);
    tasks[0].url = "http://host/path/\"quoted\"\\back\tslash\r\n";
    tasks[0].fileName = "file/name\".txt";
    std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos = Infos(tasks);
    void *package = QDVIP_CreateCommitAcceleratePackage("h", infos.data(), 1);
    ASSERT_NE(package, nullptr);
    oracle::Wire wire = oracle::Encode(package);
    oracle::Release(package);
    ASSERT_GT(wire.result, 0);
    ExpectCommitBody(wire.body, id, tasks, kNow, (1 << 24) + (2 << 16) + 4);
    // The writer's own escapes: a solidus goes out as \/, no \u forms.
    EXPECT_NE(wire.body.find("\"url\":\"http:\\/\\/host\\/path\\/\\\"quoted\\\"\\\\back\\tslash"
                             "\\r\\n\""),
              std::string::npos)
        << wire.body;
    EXPECT_EQ(wire.body.find("\\u"), std::string::npos);
}

TEST_F(AccelerateRequest, PeerIdIsSentAsTextUpToItsFirstZeroByte) {
    struct Case {
        std::string peer;      // 16 raw bytes
        std::string wireText;  // what stands between the quotation marks
    };
    const std::vector<Case> cases = {
        {std::string("\"\\/\bA\0BCDEFGHIJK", 16), "\\\"\\\\\\/\\bA"},
        {std::string("\0ABCDEFGHIJKLMNO", 16), ""},
        {std::string("\xC3\xA9\xFF\xFE\x80\x01\x7F\x02\0zzzzzzz", 16),
         "\xC3\xA9\xFF\xFE\x80\\u0001\x7F\\u0002"},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16),
         std::string(16, '\xFF')},
    };
    for (const Case &c : cases) {
        Identity id = kIdentity;
        id.peerId = c.peer;
        oracle::SetIdentity(id);
        void *package = QDVIP_CreateQueryVipHighSpeedFluxPackage("h");
        ASSERT_NE(package, nullptr);
        oracle::Wire wire = oracle::Encode(package);
        oracle::Release(package);
        ASSERT_GT(wire.result, 0);
        // Raw bytes above 0x7F go out unchanged, which a strict JSON parser
        // refuses when they are not UTF-8; check the text and the digest
        // (over the raw bytes) directly.
        std::string expected = "\"peerid\":\"" + c.wireText + "\",\"client_version\":";
        EXPECT_NE(wire.body.find(expected), std::string::npos) << wire.body;
        EXPECT_NE(wire.body.find("\"check\":\"" +
                                 oracle::Md5Hex(oracle::HeadDigestInput(id, kNow)) + "\"}"),
                  std::string::npos);
    }
}

TEST_F(AccelerateRequest, TimestampAndClientVersionAreSigned32BitValues) {
    struct Case {
        int64_t clock;
        int64_t timestamp;
        const char *version;
        int64_t clientVersion;
    };
    const Case cases[] = {
        {0, 0, "", 0},
        {2147483647, 2147483647, "7.12.3", 118226944},
        {2147483648LL, -2147483648LL, "200.1.0.0", -939458560},  // wraps like a 32-bit value
        {4294967296LL + 5, 5, "255.255.255.65535", -1},
    };
    for (const Case &c : cases) {
        Identity id = kIdentity;
        id.version = c.version;
        oracle::SetIdentity(id);
        oracle::FixClock(c.clock);
        void *package = QDVIP_CreateQueryVipHighSpeedFluxPackage("h");
        ASSERT_NE(package, nullptr);
        oracle::Wire wire = oracle::Encode(package);
        oracle::Release(package);
        ASSERT_GT(wire.result, 0);
        ExpectCommitBody(wire.body, id, {}, c.timestamp, c.clientVersion);
    }
}

TEST_F(AccelerateRequest, EveryEncodeTakesAFreshTimestampAndCheck) {
    void *package = QDVIP_CreateQueryVipHighSpeedFluxPackage("h");
    ASSERT_NE(package, nullptr);
    oracle::Wire first = oracle::Encode(package);
    // The clock moves between two encodes of one package. A timestamp stored at creation would
    // appear in both bodies and fail the second check below.
    oracle::FixClock(kNow + 1);
    oracle::Wire second = oracle::Encode(package);
    oracle::Release(package);
    ExpectCommitBody(first.body, kIdentity, {}, kNow);
    ExpectCommitBody(second.body, kIdentity, {}, kNow + 1);
    EXPECT_NE(oracle::Parse(first.body)["check"], oracle::Parse(second.body)["check"]);
}

TEST_F(AccelerateRequest, CreationEdgeCases) {
    qdtest::AllocScope scope;
    Task task;
    task.url = "http://a/b";
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();

    // No record: no tasks, whatever the count.
    for (int32_t count : {0, 3, -1}) {
        void *package = QDVIP_CreateCommitAcceleratePackage("h", nullptr, count);
        ASSERT_NE(package, nullptr) << count;
        ExpectCommitBody(oracle::Encode(package).body, kIdentity, {});
        oracle::Release(package);
    }
    // A record with a count of 0: no tasks either.
    void *empty = QDVIP_CreateCommitAcceleratePackage("h", &info, 0);
    ASSERT_NE(empty, nullptr);
    ExpectCommitBody(oracle::Encode(empty).body, kIdentity, {});
    oracle::Release(empty);
    // A record with a negative count is refused.
    EXPECT_EQ(QDVIP_CreateCommitAcceleratePackage("h", &info, -1), nullptr);
    // Enter channel without a record: an empty task array, still wrapped.
    void *enter = QDVIP_CreateEnterHighSpeedChannelImmediatePackage(nullptr, nullptr);
    ASSERT_NE(enter, nullptr);
    oracle::Wire wire = oracle::Encode(enter);
    oracle::Release(enter);
    EXPECT_EQ(wire.header, oracle::ExpectedHeader("/high_speed_channel/use_speedup_channel", "",
                                                  wire.body.size()));
    ExpectCommitBody(oracle::BodyDeBase64(wire.body), kIdentity, {});
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST_F(AccelerateRequest, FileNameLongerThanTheBase64AreaIsRefusedAtCreation) {
    qdtest::AllocScope scope;
    // Base64 turns each started group of 3 bytes into 4 characters. 189 bytes make 63 groups and
    // 252 characters, while 190 bytes start a 64th group and need 256, which is one group too
    // many.
    const std::string fits(189, 'n');
    const std::string tooLong(190, 'n');
    std::vector<Task> tasks(3);
    for (Task &task : tasks) task.fileName = fits.c_str();

    std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos = Infos(tasks);
    void *package = QDVIP_CreateCommitAcceleratePackage("h", infos.data(), 3);
    ASSERT_NE(package, nullptr);
    std::string body = oracle::Encode(package).body;
    oracle::Release(package);
    ExpectCommitBody(body, kIdentity, tasks);
    EXPECT_EQ(oracle::Parse(body)["mta"][2]["name"].get<std::string>().size(), 252u);

    // The bad name sits in the middle record, after one that is acceptable by itself. One overlong
    // name refuses the whole package, and whatever had been taken for the first record has to be
    // given back for the leak count to stay 0.
    infos[1].pszFileName = tooLong.c_str();
    EXPECT_EQ(QDVIP_CreateCommitAcceleratePackage("h", infos.data(), 3), nullptr);
    EXPECT_EQ(QDVIP_CreateEnterHighSpeedChannelImmediatePackage("h", &infos[1]), nullptr);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST_F(AccelerateRequest, PackageKeepsItsOwnCopyOfTheRecords) {
    std::string url = "http://example.com/file";
    std::string name = "file.iso";
    std::vector<unsigned char> cid(kCid, kCid + 20);
    QDVIP_QUERY_RESOURCE_TASK_INFO info{};
    info.pszUrl = url.c_str();
    info.pszFileName = name.c_str();
    info.pbCid = cid.data();
    info.ullFileSize = 42;
    // Fields the accelerate family never reads may hold anything.
    info.pszReferUrl = reinterpret_cast<const char *>(1);
    info.pszCookies = reinterpret_cast<const char *>(1);
    void *package = QDVIP_CreateCommitAcceleratePackage("h", &info, 1);
    ASSERT_NE(package, nullptr);
    // The new contents have the old length, so the strings are overwritten in place and the
    // record's pointers still lead to readable memory. A package that had kept those pointers
    // would send X and Y instead of the original text.
    url.assign(url.size(), 'X');
    name.assign(name.size(), 'Y');
    cid.assign(20, 0x55);

    Task task;
    task.url = "http://example.com/file";
    task.fileName = "file.iso";
    task.cid = kCid;
    task.fileSize = 42;
    ExpectCommitBody(oracle::Encode(package).body, kIdentity, {task});
    oracle::Release(package);
}

TEST_F(AccelerateRequest, EnterChannelBodyIsTheWrappedPlainBody) {
    std::vector<Task> tasks(1);
    tasks[0].url = "http://dl.example.com/a/b/c.mp4";
    tasks[0].fileName = "c.mp4";
    tasks[0].cid = kCid;
    tasks[0].gcid = kGcid;
    tasks[0].fileSize = 987654321;
    QDVIP_QUERY_RESOURCE_TASK_INFO info = tasks[0].Info();

    qdtest::AllocScope scope;
    void *enter = QDVIP_CreateEnterHighSpeedChannelImmediatePackage("vip.example.com", &info);
    void *commit = QDVIP_CreateCommitAcceleratePackage("vip.example.com", &info, 1);
    ASSERT_NE(enter, nullptr);
    ASSERT_NE(commit, nullptr);
    // Base64 needs about four thirds of the plain length, so twice the plain length leaves room to
    // spare. Here the plain need is 189 + 259 + 62 + 20 = 530, and the wrapped need is 1060 where
    // 708 characters would do.
    EXPECT_EQ(oracle::BodyNeeded(enter), 2 * oracle::BodyNeeded(commit));

    oracle::Wire wrapped = oracle::Encode(enter);
    // The two packages are encoded one after the other and still have to carry the same timestamp
    // and check. That works because the clock is fixed.
    oracle::Wire plain = oracle::Encode(commit);
    ASSERT_GT(wrapped.result, 0);
    EXPECT_EQ(wrapped.header, oracle::ExpectedHeader("/high_speed_channel/use_speedup_channel",
                                                     "vip.example.com", wrapped.body.size()));
    // Only the wrapped form is on the wire.
    EXPECT_EQ(wrapped.body.find('{'), std::string::npos);
    // The integer division rounds up to whole groups of three, padding included: a plain body of
    // 178 bytes would give 4 * 60 = 240.
    EXPECT_EQ(wrapped.body.size(), 4 * ((plain.body.size() + 2) / 3));
    EXPECT_EQ(oracle::BodyDeBase64(wrapped.body), plain.body);
    // The library's own decoder agrees.
    std::vector<unsigned char> decoded(wrapped.body.size());
    int n = DeBase64(reinterpret_cast<const unsigned char *>(wrapped.body.data()),
                     static_cast<int>(wrapped.body.size()), decoded.data(),
                     static_cast<int>(decoded.size()));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded.data()), static_cast<size_t>(n)),
              plain.body);
    ExpectCommitBody(plain.body, kIdentity, tasks);

    oracle::Release(enter);
    oracle::Release(commit);
    EXPECT_EQ(scope.Leaked(), 0);
}

// Worst case: every identity text and task text at its longest and made of
// characters that escape to two. The body must come out whole (the needed
// length makes room for it) or not at all.
TEST_F(AccelerateRequest, WorstCaseTextsNeverGiveACutBody) {
    const Identity id = {std::string(63, '9'), std::string(16, '"'), std::string(1023, '"'),
                         std::string(1023, '\\')};
    oracle::SetIdentity(id);
    oracle::FixClock(-2147483648LL);  // the widest timestamp text
    const std::string url(2000, '/');
    // Three bytes of 0xFF become four solidi in base64, and each solidus is escaped in JSON. The
    // 189 bytes thus grow to 252 and then to 504 characters, still within the 4 * 189 = 756 the
    // formula allows for a name.
    const std::string name(189, '\xFF');
    std::vector<Task> tasks(3);
    for (Task &task : tasks) {
        task.url = url.c_str();
        task.fileName = name.c_str();
        task.cid = kCid;
        task.gcid = kGcid;
        task.fileSize = 18446744073709551615ull;
    }
    std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos = Infos(tasks);
    // The expected value comes from the library's own conversion, since 63 nines do not pack into
    // a number one could write down here. The casts bring it to the signed 32-bit form that goes
    // into the body.
    const int64_t version = static_cast<int32_t>(
        static_cast<uint32_t>(qd_corvane_version_to_long(id.version.substr(0, 63).c_str())));

    struct Kind {
        const char *name;
        void *package;
        std::vector<Task> tasks;
        bool wrapped;
    };
    // Enter takes one record and no count, so although it gets the whole array it is checked
    // against the first task alone.
    std::vector<Kind> kinds = {
        {"query flux", QDVIP_CreateQueryVipHighSpeedFluxPackage("h"), {}, false},
        {"commit", QDVIP_CreateCommitAcceleratePackage("h", infos.data(), 3), tasks, false},
        {"enter",
         QDVIP_CreateEnterHighSpeedChannelImmediatePackage("h", infos.data()),
         {tasks[0]},
         true},
    };
    for (Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_NE(kind.package, nullptr);
        std::string body = oracle::BodyWithNeededBuffer(kind.package);
        std::string plain = kind.wrapped ? oracle::BodyDeBase64(body) : body;
        ExpectCommitBody(plain, id, kind.tasks, -2147483648LL, version);
        oracle::ExpectShortBuffersRefused(kind.package, static_cast<int32_t>(body.size()), 97);

        // Encoding comes after the refused attempts with short buffers, so it also shows that a
        // refusal leaves the package usable.
        oracle::Wire wire = oracle::Encode(kind.package);
        ASSERT_GT(wire.result, 0);
        EXPECT_EQ(wire.body, body);
        oracle::Release(kind.package);
    }
}

// Control bytes outside the escape table, in every text of every request
// of the family, go out as \u00XX: the body is JSON, nlohmann-json reads
// each text back as given, and the check is taken over the raw texts. At
// the longest identity and long URLs of nothing else (six characters a
// byte) the needed length still holds the body, and no shorter buffer
// gives a cut one.
TEST_F(AccelerateRequest, ControlBytesGoOutAsUnicodeEscapes) {
    std::string controls;
    for (char c = 1; c < 0x20; ++c) controls += c;
    struct Case {
        Identity id;
        std::string url;
        int32_t stride;  // of the short buffers tried
    };
    const Case cases[] = {
        {{"1.2.3.4", "pe\x01\x1f" + std::string(12, 'r'), "p\x02" + controls, "t\x7f" + controls},
         "http://host/" + controls + "/a\x7f",
         1},
        {{"1.2.3.4", std::string(16, '\x01'), std::string(1023, '\x1f'), std::string(1023, '\x02')},
         std::string(2000, '\x03'),
         997},
    };
    for (const Case &c : cases) {
        oracle::SetIdentity(c.id);
        std::vector<Task> tasks(3);
        for (Task &task : tasks) {
            task.url = c.url.c_str();
            task.fileName = "f";
            task.cid = kCid;
            task.gcid = kGcid;
        }
        std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos = Infos(tasks);
        struct Kind {
            const char *name;
            void *package;
            std::vector<Task> tasks;
            bool wrapped;
        };
        std::vector<Kind> kinds = {
            {"query flux", QDVIP_CreateQueryVipHighSpeedFluxPackage("h"), {}, false},
            {"commit", QDVIP_CreateCommitAcceleratePackage("h", infos.data(), 3), tasks, false},
            {"enter",
             QDVIP_CreateEnterHighSpeedChannelImmediatePackage("h", infos.data()),
             {tasks[0]},
             true},
        };
        for (Kind &kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ", stride " + std::to_string(c.stride));
            ASSERT_NE(kind.package, nullptr);
            std::string body = oracle::BodyWithNeededBuffer(kind.package);
            std::string plain = kind.wrapped ? oracle::BodyDeBase64(body) : body;
            for (char b : plain)
                ASSERT_GE(static_cast<unsigned char>(b), 0x20u) << "raw control byte";
            EXPECT_NE(plain.find("\\u0001"), std::string::npos);
            ExpectCommitBody(plain, c.id, kind.tasks, kNow, (1 << 24) + (2 << 16) + 4);
            oracle::ExpectShortBuffersRefused(kind.package, static_cast<int32_t>(body.size()),
                                              c.stride);
            oracle::Wire wire = oracle::Encode(kind.package);
            ASSERT_GT(wire.result, 0);
            EXPECT_EQ(wire.body, body);
            oracle::Release(kind.package);
        }
    }
}

// Every byte 1-255 in every text of the query flux and commit requests,
// against whole bodies built from nlohmann-json's escapes (which leave the
// solidus alone, so it is given its \/ here) and OpenSSL's MD5. Bytes of
// 0x80 and above, which nlohmann-json writes only as UTF-8, go out as
// given.
TEST_F(AccelerateRequest, EveryByteOfEveryTextIsWrittenAsJsonEscapesIt) {
    auto quoted = [](const std::string &text) {
        std::string out = "\"";
        for (char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                out += c;
                continue;
            }
            std::string one = Json(std::string(1, c)).dump();
            one = one.substr(1, one.size() - 2);
            out += one == "/" ? "\\/" : one;
        }
        return out + "\"";
    };
    const int64_t version = (1 << 24) + (2 << 16) + 4;
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE("byte " + std::to_string(b));
        const std::string text = "a" + std::string(1, static_cast<char>(b)) + "/z";
        const Identity id = {"1.2.3.4", "p" + text + std::string(12, 'q'), "P" + text, "T" + text};
        oracle::SetIdentity(id);
        Task task;
        const std::string url = "http://h/" + text;
        task.url = url.c_str();
        task.fileName = text.c_str();
        task.cid = kCid;
        task.gcid = kGcid;
        task.fileSize = 18446744073709551615ull;
        const QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();

        const std::string head = "{\"access_token\":" + quoted(id.token) +
                                 ",\"partner_id\":" + quoted(id.partnerId) +
                                 ",\"peerid\":" + quoted(oracle::PeerText(id)) +
                                 ",\"client_version\":" + std::to_string(version) +
                                 ",\"timestamp\":" + std::to_string(kNow) + ",\"mta\":[";
        const std::string item = "{\"url\":" + quoted(url) + ",\"name\":" + quoted(task.Name64()) +
                                 ",\"res_type\":0,\"res_id\":\"\",\"sta\":[{\"gcid\":\"" +
                                 task.GcidHex() + "\",\"cid\":\"" + task.CidHex() +
                                 "\",\"filesize\":18446744073709551615" +
                                 ",\"fileindex\":0,\"filename\":" + quoted(task.Name64()) + "}]}";
        const std::string headDigest = oracle::HeadDigestInput(id, kNow);
        const std::string flux = head + "],\"check\":\"" + oracle::Md5Hex(headDigest) + "\"}";
        const std::string commit = head + item + "],\"check\":\"" +
                                   oracle::Md5Hex(headDigest + oracle::TaskDigestInput(task)) +
                                   "\"}";

        void *packages[2] = {QDVIP_CreateQueryVipHighSpeedFluxPackage("h"),
                             QDVIP_CreateCommitAcceleratePackage("h", &info, 1)};
        const std::string *expected[2] = {&flux, &commit};
        for (int k = 0; k < 2; ++k) {
            ASSERT_NE(packages[k], nullptr);
            oracle::Wire wire = oracle::Encode(packages[k]);
            oracle::Release(packages[k]);
            ASSERT_GT(wire.result, 0);
            EXPECT_EQ(wire.body, *expected[k]);
        }
    }
}

// A package too large for the encode length fails to encode; it is never
// sent cut.
TEST_F(AccelerateRequest, PackageTooLargeToEncodeIsRefusedNotCut) {
    const std::string url(32767, '"');
    Task task;
    task.url = url.c_str();
    QDVIP_QUERY_RESOURCE_TASK_INFO info = task.Info();
    void *commit = QDVIP_CreateCommitAcceleratePackage("h", &info, 1);
    void *enter = QDVIP_CreateEnterHighSpeedChannelImmediatePackage("h", &info);
    ASSERT_NE(commit, nullptr);
    ASSERT_NE(enter, nullptr);
    for (void *package : {commit, enter}) {
        EXPECT_EQ(oracle::EncodeLength(package), -1);
        // Every quotation mark escapes to two characters, so the url alone takes 65534. The buffer
        // of 1048576 bytes would hold either body, so the -1 is not a matter of buffer space.
        std::vector<char> buffer(1 << 20);
        EXPECT_EQ(oracle::EncodeInto(package, buffer.data(), static_cast<int32_t>(buffer.size())),
                  -1);
        // The body itself is still whole when given its needed length.
        std::string body = oracle::BodyWithNeededBuffer(package);
        std::string plain = package == enter ? oracle::BodyDeBase64(body) : body;
        ExpectCommitBody(plain, kIdentity, {task});
        oracle::Release(package);
    }
}

TEST_F(AccelerateRequest, AllocationFailureAtEveryPointGivesNullOrMinusOneAndNoLeak) {
    std::vector<Task> tasks(2);
    tasks[0].url = "http://a/b";
    tasks[0].fileName = "a";
    tasks[0].cid = kCid;
    tasks[1].url = "http://c/d";
    tasks[1].fileName = "b";
    tasks[1].gcid = kGcid;
    std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> infos = Infos(tasks);

    struct Kind {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture anything and get the
        // records as a parameter. The commit lambda's count of 2 has to be kept equal to the
        // number of tasks above.
        void *(*create)(const std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> &);
        size_t taskCount;
        bool wrapped;
    };
    const Kind kinds[] = {
        {"commit",
         [](const std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> &in) {
             return QDVIP_CreateCommitAcceleratePackage("host", in.data(), 2);
         },
         2, false},
        {"query flux",
         [](const std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> &) {
             return QDVIP_CreateQueryVipHighSpeedFluxPackage("host");
         },
         0, false},
        {"enter",
         [](const std::vector<QDVIP_QUERY_RESOURCE_TASK_INFO> &in) {
             return QDVIP_CreateEnterHighSpeedChannelImmediatePackage("host", in.data());
         },
         1, true},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        int points = oracle::EncodeUnderEveryAllocationFailure(
            [&] { return kind.create(infos); },
            [&](const std::string &body) {
                // Whatever got through is a whole request.
                std::string plain = kind.wrapped ? oracle::BodyDeBase64(body) : body;
                ExpectCommitBody(plain, kIdentity,
                                 std::vector<Task>(tasks.begin(), tasks.begin() + kind.taskCount));
            });
        // Guards against an empty run: if no allocation had been made to fail, the loop over the
        // failure points would pass without having tested anything.
        EXPECT_GT(points, 3);
    }
}

}  // namespace
