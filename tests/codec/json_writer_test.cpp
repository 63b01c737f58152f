// JSON writer: exact texts and truncation results, escaping checked by an
// independent parser (nlohmann-json), and the escape buffer's growth and
// allocation failures. Output buffers are heap blocks of exactly the room
// given, so AddressSanitizer reports a write past them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef QD_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include "codec/qd_json_internal.h"
#include "qd_codec.h"
#include "support/test_support.h"

namespace {

using Writer = std::function<int(char *dst, int size)>;

// One row of the writer table. The label goes to SCOPED_TRACE, write binds a writer to fixed
// arguments so that only the destination and its size stay open, and text is the complete output
// without its NUL. Both tests of the formatted writers run over these rows, so a new row is
// checked whole as well as cut.
struct Formatted {
    const char *what;
    Writer write;
    std::string text;  // the full text
};

// The formatted writers with one value each and their full texts.
std::vector<Formatted> FormattedWriters() {
    // Values are escaped but keys are copied as they stand: the quote inside the key of the "key
    // not escaped" row comes out bare, so a caller has to pass keys that need no escaping. The
    // integer rows sit at the ends of the 64-bit ranges, where negating INT64_MIN or reading
    // UINT64_MAX as signed would give a wrong text.
    return {
        {"object start", [](char *d, int s) { return qd_json_write_object_start("res", d, s); },
         "\"res\":{"},
        {"array start", [](char *d, int s) { return qd_json_write_array_start("mta", d, s); },
         "\"mta\":["},
        {"int64", [](char *d, int s) { return qd_json_write_int64("client_version", 1, d, s); },
         "\"client_version\":1"},
        {"int64 negative", [](char *d, int s) { return qd_json_write_int64("k", -42, d, s); },
         "\"k\":-42"},
        {"uint64", [](char *d, int s) { return qd_json_write_uint64("size", 1234567, d, s); },
         "\"size\":1234567"},
        {"string", [](char *d, int s) { return qd_json_write_string("url", "a/b", d, s); },
         "\"url\":\"a\\/b\""},
        {"empty string", [](char *d, int s) { return qd_json_write_string("name", "", d, s); },
         "\"name\":\"\""},
        {"key not escaped", [](char *d, int s) { return qd_json_write_string("a\"b", "v", d, s); },
         "\"a\"b\":\"v\""},
        {"item int64",
         [](char *d, int s) { return qd_json_write_array_item_int64(INT64_MIN, d, s); },
         "-9223372036854775808"},
        {"item uint64",
         [](char *d, int s) { return qd_json_write_array_item_uint64(UINT64_MAX, d, s); },
         "18446744073709551615"},
        {"item string",
         [](char *d, int s) { return qd_json_write_array_item_string("q\"\\/\n", d, s); },
         "\"q\\\"\\\\\\/\\n\""},
        {"convert int64",
         [](char *d, int s) { return qd_json_convert_int64_to_jsonstring(INT64_MAX, d, s); },
         "9223372036854775807"},
        {"convert int64 zero",
         [](char *d, int s) { return qd_json_convert_int64_to_jsonstring(0, d, s); }, "0"},
        {"convert uint64",
         [](char *d, int s) { return qd_json_convert_uint64_to_jsonstring(UINT64_MAX, d, s); },
         "18446744073709551615"},
        {"convert cstring",
         [](char *d, int s) { return qd_json_convert_cstring_to_jsonstring("\b\f\r\t\"", d, s); },
         "\\b\\f\\r\\t\\\""},
        {"int64 min keyed",
         [](char *d, int s) { return qd_json_write_int64("m", INT64_MIN, d, s); },
         "\"m\":-9223372036854775808"},
    };
}

// Calls write with a heap block of exactly size bytes (one byte when size is
// not positive, so a pointer exists); returns the result and what is there.
int WriteInto(const Writer &write, int size, std::string *stored) {
    // Only the block is raised to one byte. The writer still receives the original size, so zero
    // and negative sizes reach it unchanged.
    size_t block = size > 0 ? static_cast<size_t>(size) : 1;
    std::unique_ptr<char[]> dst(new char[block]);
    std::memset(dst.get(), '#', block);
    int result = write(dst.get(), size);
    // Copies the whole block, NUL and leftover '#' fill included, instead of stopping at the first
    // NUL. This lets a test see bytes that the writer should have left alone.
    stored->assign(dst.get(), block);
    return result;
}

// A body assembled the way the request builders do it.
int WriteBody(char *buffer, int room, const char *token, const char *url) {
    int at = 0;
    // Every result is added, also the -1 of a writer that found no room. That -1 moves the
    // position back onto the last byte, and since no writer reports more than the room it was
    // given, the position cannot pass the end of the buffer.
    auto step = [&](int n) { at += n; };
    step(qd_json_write_start(buffer + at, room - at));
    step(qd_json_write_string("access_token", token, buffer + at, room - at));
    step(qd_json_write_item_separator(buffer + at, room - at));
    step(qd_json_write_int64("client_version", -118227400, buffer + at, room - at));
    step(qd_json_write_item_separator(buffer + at, room - at));
    step(qd_json_write_uint64("timestamp", UINT64_MAX, buffer + at, room - at));
    step(qd_json_write_item_separator(buffer + at, room - at));
    step(qd_json_write_array_start("mta", buffer + at, room - at));
    step(qd_json_write_array_item_object_start(buffer + at, room - at));
    step(qd_json_write_string("url", url, buffer + at, room - at));
    step(qd_json_write_array_item_object_end(buffer + at, room - at));
    step(qd_json_write_item_separator(buffer + at, room - at));
    step(qd_json_write_array_item_string(url, buffer + at, room - at));
    step(qd_json_write_item_separator(buffer + at, room - at));
    step(qd_json_write_array_item_int64(-7, buffer + at, room - at));
    step(qd_json_write_array_end(buffer + at, room - at));
    step(qd_json_write_item_separator(buffer + at, room - at));
    step(qd_json_write_object_start("sub", buffer + at, room - at));
    step(qd_json_write_uint64("n", 0, buffer + at, room - at));
    step(qd_json_write_object_end(buffer + at, room - at));
    step(qd_json_write_end(buffer + at, room - at));
    return at;
}

class JsonWriter : public ::testing::Test {
protected:
    // Each test starts with no escape buffer, so the first string written has to allocate one. The
    // capacity of -1 and the allocation counts expected below depend on this.
    void SetUp() override {
        qdtest::WarmScratchBuffers();  // then start without a buffer
        qd_json_escape_buffer_release();
    }
    void TearDown() override {
        // An ASSERT that fails leaves the test body early but TearDown still runs, so an
        // allocation failure that was armed and not yet used is cleared here before the next test.
        qd_alloc_fail_at(0, 0);
        qd_json_escape_buffer_release();
    }
};

}  // namespace

TEST_F(JsonWriter, FormattedWritersStoreTheWholeTextWhenItFits) {
    for (const Formatted &f : FormattedWriters()) {
        SCOPED_TRACE(f.what);
        int length = static_cast<int>(f.text.size());
        std::string stored;
        EXPECT_EQ(WriteInto(f.write, 4096, &stored), length);
        // Takes one character more than the text so that the NUL is compared too, although the
        // returned length does not count it.
        EXPECT_EQ(stored.substr(0, f.text.size() + 1), f.text + '\0');
    }
}

TEST_F(JsonWriter, FormattedWritersCutToTheRoomAndReportWhatTheyStored) {
    for (const Formatted &f : FormattedWriters()) {
        SCOPED_TRACE(f.what);
        const int length = static_cast<int>(f.text.size());
        // Room for the text and its NUL, exactly the text, less, a NUL only,
        // none.
        const int sizes[] = {length + 1, length, length - 1, 2, 1, 0, -3};
        for (int size : sizes) {
            SCOPED_TRACE(size);
            // A cut text gives up its last byte to the NUL, so the result is size - 1 and a return
            // of length needs length + 1 bytes. For "k":-42, which has 7 characters, room 8 gives
            // 7, room 7 gives 6, room 1 gives 0 and room 0 gives -1.
            const int expected = size < 1 ? -1 : size > length ? length : size - 1;
            std::string stored;
            EXPECT_EQ(WriteInto(f.write, size, &stored), expected);
            if (expected >= 0) {
                // With these sizes the expected text and its NUL fill the block exactly, so the
                // comparison covers every byte. The cut can fall inside a number or an escape
                // sequence: with room 7, "k":-42 is stored as "k":-4.
                EXPECT_EQ(stored, f.text.substr(0, static_cast<size_t>(expected)) + '\0');
            } else {
                EXPECT_EQ(stored, "#") << "nothing stored without room";
            }
        }
    }
}

// These writers need just one byte of room, unlike the formatted ones, which need another for the
// NUL. A body that ends with one of them is therefore not terminated, and its reader must use the
// summed length.
TEST_F(JsonWriter, SingleCharacterWritersStoreOneCharacterAndNoNul) {
    struct Single {
        int (*write)(char *, int);
        char c;
    };
    const Single singles[] = {
        {qd_json_write_start, '{'},
        {qd_json_write_end, '}'},
        {qd_json_write_object_end, '}'},
        {qd_json_write_array_end, ']'},
        {qd_json_write_array_item_object_start, '{'},
        {qd_json_write_array_item_object_end, '}'},
        {qd_json_write_item_separator, ','},
    };
    for (const Single &s : singles) {
        SCOPED_TRACE(s.c);
        std::string stored;
        EXPECT_EQ(WriteInto(s.write, 1, &stored), 1);
        EXPECT_EQ(stored, std::string(1, s.c));
        EXPECT_EQ(WriteInto(s.write, 5, &stored), 1);
        // The byte after the character still holds the fill, which shows that no NUL was stored
        // even though there was room for it.
        EXPECT_EQ(stored, std::string(1, s.c) + "####");
        EXPECT_EQ(WriteInto(s.write, 0, &stored), -1);
        EXPECT_EQ(stored, "#");
        // Called directly because WriteInto always supplies a block and so cannot pass a null
        // destination.
        EXPECT_EQ(s.write(nullptr, 5), -1);
    }
}

TEST_F(JsonWriter, EscapesTheTableCharactersAndEveryOtherControlByte) {
    // The eight of the escape set as two characters, other control bytes as
    // \u00XX; DEL and UTF-8 pass through unchanged.
    const char value[] = "\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9~";
    char out[64];
    int n = qd_json_convert_cstring_to_jsonstring(value, out, sizeof out);
    const std::string expected = "\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9~";
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(out), expected);
}

// Each byte alone, as qd_json_convert_cstring_to_jsonstring writes it, and
// the length the request bodies are measured with. nlohmann-json writes
// every byte below 0x80 the same way, but the solidus, which it leaves
// unescaped; bytes of 0x80 and above are copied as they are.
TEST_F(JsonWriter, EveryByteAloneAndItsMeasuredLength) {
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char value[2] = {static_cast<char>(c), '\0'};
        char out[16];
        const int n = qd_json_convert_cstring_to_jsonstring(value, out, sizeof out);
        ASSERT_GT(n, 0);
        const std::string written(out, static_cast<size_t>(n));
        EXPECT_EQ(qd_json_escaped_length(value), n);
        if (c >= 0x80 || c == '/') {
            EXPECT_EQ(written, c == '/' ? std::string("\\/") : std::string(value));
            continue;
        }
        const bool pair = std::strchr("\"\\\b\f\n\r\t", c) != nullptr;
        EXPECT_EQ(n, pair ? 2 : c < 0x20 ? 6 : 1);
#ifdef QD_HAVE_NLOHMANN
        const std::string theirs = nlohmann::json(std::string(value)).dump();
        EXPECT_EQ("\"" + written + "\"", theirs);
#endif
    }
}

TEST_F(JsonWriter, NullArgumentsWriteNothing) {
    char out[32];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(qd_json_write_string("k", nullptr, out, sizeof out), -1);
    EXPECT_EQ(qd_json_write_array_item_string(nullptr, out, sizeof out), -1);
    EXPECT_EQ(qd_json_convert_cstring_to_jsonstring(nullptr, out, sizeof out), -1);
    EXPECT_EQ(qd_json_write_string(nullptr, "v", out, sizeof out), -1);
    EXPECT_EQ(qd_json_write_int64(nullptr, 1, out, sizeof out), -1);
    EXPECT_EQ(qd_json_write_object_start(nullptr, out, sizeof out), -1);
    // One look at the first byte covers all the calls above it: none of them may store even a NUL,
    // unlike a call with room 1, which stores an empty text.
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(qd_json_write_int64("k", 1, nullptr, 32), -1);
    EXPECT_EQ(qd_json_write_string("k", "v", nullptr, 32), -1);
    EXPECT_EQ(qd_json_escape_cstring(nullptr), nullptr);
    // The capacity is still the -1 left by SetUp. As the calls above include a null key and a null
    // destination next to a valid value, those cases must not leave an escape buffer behind
    // either.
    EXPECT_EQ(qd_json_escape_buffer_capacity(), -1) << "a null value leaves the buffer alone";
}

#ifdef QD_HAVE_NLOHMANN
TEST_F(JsonWriter, AssembledBodyParsesBackWithAnIndependentParser) {
    const char *token = "tok\"en\\with/slashes\n\tand\xc3\xa9";
    const char *url = "http://example.test/a b?c=\"d\"&e=\\f\b\f\r";
    char buffer[1024];
    int length = WriteBody(buffer, sizeof buffer, token, url);
    ASSERT_GT(length, 0);
    ASSERT_EQ(buffer[length - 1], '}');
    // The length is passed explicitly because the closing brace is stored without a NUL, so what
    // follows it in the buffer is undefined.
    nlohmann::json doc = nlohmann::json::parse(std::string(buffer, static_cast<size_t>(length)));
    EXPECT_EQ(doc["access_token"], token);
    EXPECT_EQ(doc["client_version"], -118227400);
    // Read as unsigned because UINT64_MAX does not fit a signed 64-bit integer.
    EXPECT_EQ(doc["timestamp"].get<uint64_t>(), UINT64_MAX);
    EXPECT_EQ(doc["mta"][0]["url"], url);
    EXPECT_EQ(doc["mta"][1], url);
    EXPECT_EQ(doc["mta"][2], -7);
    EXPECT_EQ(doc["sub"]["n"], 0);
    EXPECT_EQ(std::string(buffer, 16), "{\"access_token\":") << "no white space anywhere";
}

TEST_F(JsonWriter, RandomStringsRoundTripThroughAnIndependentParser) {
    // Printable ASCII, the escape table's characters, other control
    // characters (written as \u escapes) and valid UTF-8.
    const std::vector<std::string> pieces = {"\x01",
                                             "\x1f",
                                             "\x7f",
                                             "a",
                                             "Z",
                                             "0",
                                             " ",
                                             "\"",
                                             "\\",
                                             "/",
                                             "\b",
                                             "\f",
                                             "\n",
                                             "\r",
                                             "\t",
                                             "{",
                                             "}",
                                             ",",
                                             ":",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80"};
    std::mt19937 rng(1234);
    for (int round = 0; round < 500; ++round) {
        std::string value;
        int pieceCount = static_cast<int>(rng() % 40);
        for (int i = 0; i < pieceCount; ++i) value += pieces[rng() % pieces.size()];
        std::vector<char> out(value.size() * 6 + 16);
        int n = qd_json_write_string("v", value.c_str(), out.data(), static_cast<int>(out.size()));
        ASSERT_GT(n, 0);
        nlohmann::json doc = nlohmann::json::parse("{" + std::string(out.data(), n) + "}");
        ASSERT_EQ(doc["v"].get<std::string>(), value);
    }
}

TEST_F(JsonWriter, IntegersMatchAnIndependentParser) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 1000; ++round) {
        // The random shift spreads the values over all magnitudes; without it nearly every number
        // would have 18 to 20 digits. The signed shift keeps the sign, so small negative numbers
        // occur as well.
        long long s = static_cast<long long>(rng()) >> (rng() % 64);
        unsigned long long u = rng() >> (rng() % 64);
        char a[64], b[64];
        int na = qd_json_write_int64("s", s, a, sizeof a);
        int nb = qd_json_write_uint64("u", u, b, sizeof b);
        nlohmann::json doc =
            nlohmann::json::parse("{" + std::string(a, na) + "," + std::string(b, nb) + "}");
        ASSERT_EQ(doc["s"].get<long long>(), s);
        ASSERT_EQ(doc["u"].get<unsigned long long>(), u);
    }
}
#endif

TEST_F(JsonWriter, BodyCutShortNeverPassesTheRoom) {
    char full[1024];
    const int length = WriteBody(full, sizeof full, "token", "http://x/y");
    // Tries every cut position, up to the first room that also holds one spare byte. It starts at
    // 1 so that the opening brace fits and the -1 of the next writer brings the position to 0, not
    // below the start of the buffer.
    for (int room = 1; room <= length + 1; ++room) {
        std::unique_ptr<char[]> buffer(new char[room]);
        int at = WriteBody(buffer.get(), room, "token", "http://x/y");
        ASSERT_LE(at, room) << room;
        // Only the bytes before the returned position are compared, because the byte at it may
        // have been overwritten. With room 1 the brace moves the position to 1, the token's -1
        // takes it back to 0, and the separator then replaces the brace. The position ends at 0,
        // so nothing is compared.
        ASSERT_EQ(std::string(buffer.get(), static_cast<size_t>(std::min(at, room))),
                  std::string(full, static_cast<size_t>(std::min(at, room))))
            << room;
    }
}

TEST_F(JsonWriter, EscapeBufferGrowsToTwiceTheLengthWithAFloor) {
    EXPECT_EQ(qd_json_escape_buffer_capacity(), -1);
    // Clears the counters after SetUp, so that the counts below cover this test's calls alone.
    qd_alloc_reset_stats();
    char out[16];
    EXPECT_EQ(qd_json_write_string("k", "", out, sizeof out), 6);
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 4096) << "first call allocates, even for \"\"";
    EXPECT_EQ(qd_alloc_get_stats().allocations, 1u);

    const std::string fits(2048, 'a');  // worst case 4096: no growth
    // Growth is decided by the worst case of two bytes per input byte, not by what the text really
    // needs: these letters are not escaped and take 2048 bytes, yet one more of them would call
    // for 4098.
    EXPECT_NE(qd_json_escape_cstring(fits.c_str()), nullptr);
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 4096);
    EXPECT_EQ(qd_alloc_get_stats().allocations, 1u);

    const std::string long3000(3000, '/');
    // The result points into the shared escape buffer, so it has to be read before another call
    // rewrites or releases that buffer.
    const char *escaped = qd_json_escape_cstring(long3000.c_str());
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::strlen(escaped), 6000u) << "every byte escaped fills the buffer exactly";
    // Twice 3000 is above the floor of 4096, so the capacity becomes exactly 6000. The escaped
    // text has the same length, so this figure leaves out the NUL.
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 6000);
    EXPECT_EQ(qd_alloc_get_stats().allocations, 2u);
    EXPECT_EQ(qd_alloc_get_stats().releases, 1u) << "the old buffer is released";

    EXPECT_NE(qd_json_escape_cstring("short"), nullptr);
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 6000) << "never shrinks";
    EXPECT_EQ(qd_alloc_get_stats().allocations, 2u);
}

// \u escapes take six characters: a value of many control bytes grows the
// buffer to its exact escaped length, beyond twice its own.
TEST_F(JsonWriter, EscapeBufferHoldsValuesOfControlBytes) {
    qd_alloc_reset_stats();
    const std::string controls(1000, '\x01');
    const char *escaped = qd_json_escape_cstring(controls.c_str());
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::strlen(escaped), 6000u);
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 6000) << "the exact length, above 2 x 1000";
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "\\u0001";
    EXPECT_EQ(std::string(escaped), expected);

    // Six characters a byte fit the buffer as it is: it is filled exactly.
    const std::string others(1000, '\x1f');
    escaped = qd_json_escape_cstring(others.c_str());
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::strlen(escaped), 6000u);
    EXPECT_EQ(std::string(escaped, 6), "\\u001f");
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 6000);

    // A mix: one control byte among 3000 others needs less than twice.
    std::string mixed(3000, 'a');
    mixed[1500] = '\x02';
    escaped = qd_json_escape_cstring(mixed.c_str());
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::strlen(escaped), 3005u);
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 6000);
    EXPECT_EQ(qd_alloc_get_stats().allocations, 1u) << "no growth";

    // The writers cut a \u escape like any other text, never past the room.
    char out[9];
    EXPECT_EQ(qd_json_write_array_item_string("\x03", out, 9), 8);
    EXPECT_EQ(std::string(out), "\"\\u0003\"");
    EXPECT_EQ(qd_json_write_array_item_string("\x03", out, 5), 4);
    EXPECT_EQ(std::string(out), "\"\\u0");
}

TEST_F(JsonWriter, EscapeBufferAllocationFailureResetsTheCapacity) {
    // Opened while no escape buffer exists, so a leak count of zero below means that no buffer is
    // held at all.
    qdtest::AllocScope scope;
    char out[32];
    std::memset(out, '#', sizeof out);
    qd_alloc_fail_at(1, 0);
    EXPECT_EQ(qd_json_write_string("k", "v", out, sizeof out), -1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(qd_json_escape_buffer_capacity(), -1);
    EXPECT_EQ(scope.Leaked(), 0);
    // The next call allocates again.
    EXPECT_EQ(qd_json_write_string("k", "v", out, sizeof out), 7);
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 4096);

    // A failing growth drops the old buffer too: nothing is kept or leaked.
    const std::string big(5000, 'x');
    // A 4096-byte buffer exists at this point and 5000 characters ask for 10000, so the failure
    // hits a growth and not a first allocation.
    qd_alloc_fail_at(1, 0);
    EXPECT_EQ(qd_json_escape_cstring(big.c_str()), nullptr);
    EXPECT_EQ(qd_json_escape_buffer_capacity(), -1);
    EXPECT_EQ(scope.Leaked(), 0);
    // The armed failure applied to one allocation only, so the same text now succeeds without
    // disarming anything. The buffer is sized afresh from the text, with no trace of the earlier
    // capacity.
    EXPECT_NE(qd_json_escape_cstring(big.c_str()), nullptr);
    EXPECT_EQ(qd_json_escape_buffer_capacity(), 10000);
}
