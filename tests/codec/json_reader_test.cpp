// JSON reader: the accepted syntax as a table of texts, the key lookup,
// the value readers, the nesting bound, and the unescape buffer. Every text
// is handed over in a heap block of exactly its length with no NUL behind
// it, so AddressSanitizer reports any read past the length. Documents
// written by nlohmann-json serve as an independent source.
#include <gtest/gtest.h>

#include <algorithm>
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

// A copy of text in a block of exactly its size, without a NUL.
class ExactText {
public:
    // An empty text gets a one-byte block with size 0, so the pointer is valid while the length
    // handed on is still zero.
    explicit ExactText(const std::string &text)
        : size_(static_cast<int>(text.size())), data_(new char[text.empty() ? 1 : text.size()]) {
        if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
    }
    const char *data() const { return data_.get(); }
    int size() const { return size_; }

private:
    int size_;
    std::unique_ptr<char[]> data_;
};

// Context of the recording value parsers: what they saw, in order.
struct Recorder {
    // Parsers append as they run, so events from before a failure stay here. Nothing clears the
    // list; a reused recorder keeps adding to it.
    std::vector<std::string> events;
    // A value parser receives only its context, so ObjParser takes the table and count for a
    // nested parse from here. Parse sets both before it starts.
    const qd_json_value_parser *table = nullptr;
    int count = 0;

    // Puts a semicolon between events, so an empty nested object reads as "obj{;}".
    std::string Joined() const {
        std::string all;
        for (const std::string &e : events) all += (all.empty() ? "" : ";") + e;
        return all;
    }
};

Recorder *R(void *context) { return static_cast<Recorder *>(context); }

// Records only a successful read. A negative result goes back to qd_json_parse, which then fails
// as a whole.
int IdParser(const char *text, int length, void *context) {
    long long value = -1;
    int used = qd_json_read_int64(text, length, &value);
    if (used >= 0) R(context)->events.push_back("id=" + std::to_string(value));
    return used;
}

// The two-pass pattern of the reply decoders: measure, then copy.
int NameParser(const char *text, int length, void *context) {
    // With a null buffer the reader stores minus the decoded length: for "abc" in quotation marks
    // it returns 5 and stores -3, so four chars are allocated.
    int capacity = 0;
    int used = qd_json_read_string(text, length, nullptr, &capacity);
    if (used < 0) return used;
    std::vector<char> out(static_cast<size_t>(-capacity) + 1);
    int size = static_cast<int>(out.size());
    // The size goes in as capacity and comes back as the copied length. Both passes must agree on
    // the bytes used and on the length, or the value is refused.
    if (qd_json_read_string(text, length, out.data(), &size) != used || size != -capacity)
        return -1;
    R(context)->events.push_back("name=" + std::string(out.data(), static_cast<size_t>(size)));
    return used;
}

int ObjParser(const char *text, int length, void *context) {
    // The events of the nested parse land between the two brace events because it shares this
    // context. The closing one is recorded even when the nested parse fails.
    R(context)->events.push_back("obj{");
    int used = qd_json_parse(R(context)->table, R(context)->count, text, length, context);
    R(context)->events.push_back("}");
    return used;
}

// Keys in ascending byte order.
const qd_json_value_parser kTable[] = {
    {"id", IdParser},
    {"name", NameParser},
    {"obj", ObjParser},
};

int Parse(const std::string &text, Recorder *recorder, const qd_json_value_parser *table = kTable,
          int count = 3) {
    // Must be set before the parse, since ObjParser reads them back through the context.
    recorder->table = table;
    recorder->count = count;
    // Lives until qd_json_parse has returned, so the parsers may read straight from its block.
    ExactText exact(text);
    return qd_json_parse(table, count, exact.data(), exact.size(), recorder);
}

// Marks which table entry a member went to: "#i", or nothing for
// default_parser.
template <int I>
int Mark(const char *text, int length, void *context) {
    // The callback signature has no room for an index, so each entry needs a function of its own,
    // which the template supplies.
    R(context)->events.push_back("#" + std::to_string(I));
    return default_parser(text, length, context);
}
// Eight functions, so a table built by LookedUp can have at most eight keys; it indexes this array
// without a check.
const qd_json_value_parser_fn kMarks[] = {Mark<0>, Mark<1>, Mark<2>, Mark<3>,
                                          Mark<4>, Mark<5>, Mark<6>, Mark<7>};

// Which entry the member name goes to: its index, or -1 for default_parser.
int LookedUp(const std::vector<std::string> &keys, const std::string &name) {
    std::vector<qd_json_value_parser> table;
    // The entries borrow the characters of keys, which must therefore stay unchanged until the
    // parse is done.
    for (size_t i = 0; i < keys.size(); ++i) table.push_back({keys[i].c_str(), kMarks[i]});
    Recorder recorder;
    // The name goes into the text as it is, without escaping, so a test can pass a raw backslash.
    int n = Parse("{\"" + name + "\":1}", &recorder, table.data(), static_cast<int>(table.size()));
    // The six other characters are two braces, two quotation marks, the colon and the digit. The
    // parse must succeed whether or not the name has an entry.
    EXPECT_EQ(n, static_cast<int>(name.size()) + 6);
    if (recorder.events.empty()) return -1;
    // Drops the "#" and converts the rest, so "#3" gives 3.
    return std::stoi(recorder.events[0].substr(1));
}

// Counts only the objects below "skip", not the outer one: Nested(1) is {"skip":{}} and Nested(2)
// is {"skip":{"a":{}}}. No entry of kTable is named "skip", so these objects go to default_parser.
std::string Nested(int levels) {
    std::string text = "{\"skip\":";
    for (int i = 1; i < levels; ++i) text += "{\"a\":";
    text += "{}";
    for (int i = 1; i < levels; ++i) text += "}";
    return text + "}";
}

class JsonReader : public ::testing::Test {
protected:
    // Leaves no unescape buffer behind, whatever ran before. The allocation tests depend on this:
    // they expect a capacity of -1 and count the first allocation.
    void SetUp() override {
        qdtest::WarmScratchBuffers();  // then start without a buffer
        qd_json_unescape_buffer_release();
    }
    // Runs after a failed ASSERT too, so the buffer does not outlive a test that stopped early.
    void TearDown() override {
        qd_alloc_fail_at(0, 0);
        qd_json_unescape_buffer_release();
    }
};

}  // namespace

TEST_F(JsonReader, SyntaxTable) {
    struct Case {
        std::string text;
        int result;
        std::string events;
    };
    const Case cases[] = {
        // Objects and white space (JSON's: space, tab, line feed, carriage
        // return).
        {"{}", 2, ""},
        {"{ }", 3, ""},
        {"  {  }", 6, ""},
        {"{}trailing text", 2, ""},
        {"", -1, ""},
        {"   ", -1, ""},
        {"{", -1, ""},
        {"  {", -1, ""},
        {"x{}", -1, ""},
        {"[]", -1, ""},
        {"{ \"id\":5 , \"name\":\"x\" }", 23, "id=5;name=x"},
        {"{\"id\":5,\t\"name\":\"x\"}", 20, "id=5;name=x"},
        {"{\"id\":5\n}", 9, "id=5"},
        {"{\r\"id\":5}", 9, "id=5"},
        {"\r\n\t {}", 6, ""},
        // Other bytes are not white space.
        {"{\"id\":5,\f\"name\":\"x\"}", -1, "id=5"},
        {"{\v\"id\":5}", -1, ""},
        {"\f{}", -1, ""},
        {"{\"id\":\xc2\xa0"
         "5}",
         -1, ""},
        {std::string("{\"id\":5\0}", 9), -1, "id=5"},
        // Separators.
        {"{\"id\":5,}", 9, "id=5"},
        {"{\"id\":5,, ,\"name\":\"x\"}", 22, "id=5;name=x"},
        {"{,\"id\":5}", -1, ""},
        {"{\"id\":5\"name\":\"x\"}", -1, "id=5"},
        {"{\"id\":5}}", 8, "id=5"},
        // Names and colons.
        {"{\"id\" :5}", 9, "id=5"},
        {"{\"id\": 5}", 9, "id=5"},
        {"{\"name\": \"x\"}", 13, "name=x"},
        {"{\"id\"\t:\n5}", 10, "id=5"},
        {"{\"id\": }", -1, ""},
        {"{\"id\" ", -1, ""},
        {"{\"a\\\"b\":1}", -1, ""},
        {"{id:5}", -1, ""},
        // Arrays.
        {"{\"id\":[1,2]}", 12, "id=1;id=2"},
        {"{\"id\":[1, 2 ,3 , ]}", 19, "id=1;id=2;id=3"},
        {"{\"id\":[]}", 9, ""},
        {"{\"id\":[ 1]}", 11, "id=1"},
        {"{\"id\":[ ]}", 10, ""},
        {"{\"id\":[\n\t1,\r\n\t2\n]}", 18, "id=1;id=2"},
        {"{\"id\":[ ", -1, ""},
        {"{\"zz\":[ [1]]}", -1, ""},
        {"{\"id\":[1,,2]}", -1, "id=1"},
        {"{\"id\":[1 2]}", -1, "id=1"},
        {"{\"name\":[\"a\",\"b\"]}", 18, "name=a;name=b"},
        {"{\"zz\":[[1]]}", -1, ""},
        {"{\"zz\":[\"s\",1,{\"q\":[2]}]}", 24, ""},
        // Nested objects through the table.
        {"{\"obj\":{\"id\":1,\"obj\":{\"name\":\"n\"}},\"id\":2}", 42,
         "obj{;id=1;obj{;name=n;};};id=2"},
        {"{\"obj\":{}}", 10, "obj{;}"},
        // Members without an entry are stepped over...
        {"{\"zz\":\"s\\\"}\",\"zy\":-12,\"zx\":{\"a\":{\"b\":\"c\"},\"d\":[1]},\"id\":1}", 58,
         "id=1"},
        {"{\"zz\":+}", 8, ""},
        // ...unless they are of another kind.
        {"{\"zz\":true}", -1, ""},
        {"{\"zz\":false}", -1, ""},
        {"{\"zz\":null}", -1, ""},
        {"{\"zz\":1.5}", -1, ""},
        {"{\"zz\":1e5}", -1, ""},
        {"{\"id\":x}", -1, ""},
        // Cut short anywhere.
        {"{\"id\"", -1, ""},
        {"{\"id", -1, ""},
        {"{\"id\":", -1, ""},
        {"{\"id\":5", -1, "id=5"},
        {"{\"id\":5,", -1, "id=5"},
        {"{\"id\":5, ", -1, "id=5"},
        {"{\"id\":[1,", -1, "id=1"},
        {"{\"id\":[", -1, ""},
        {"{\"name\":\"abc", -1, ""},
        {"{\"zz\":{\"a\":1}", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Recorder recorder;
        EXPECT_EQ(Parse(c.text, &recorder), c.result);
        EXPECT_EQ(recorder.Joined(), c.events);
    }
}

// Every place of a document where JSON lets white space stand is marked
// '~'. Each place given each run of white space in turn, and every place a
// random run at once, reads as the compact document does; any other byte
// in one of those places is refused (after the closing brace nothing is
// looked at). nlohmann-json judges each text the same way.
TEST_F(JsonReader, WhiteSpaceMayStandBetweenAnyTwoTokens) {
    const std::string marked =
        "~{~\"id\"~:~-5~,~\"name\"~:~\"a b\"~,~\"obj\"~:~{~\"id\"~:~[~1~,~2~]~}~,~\"zz\"~:~[~]~,"
        "~\"zy\"~:~{~\"q\"~:~[~{~}~,~\"s\"~]~}~}~";
    const std::string events = "id=-5;name=a b;obj{;id=1;id=2;}";
    const size_t places = static_cast<size_t>(std::count(marked.begin(), marked.end(), '~'));
    // The document with run at place `at` (npos: runOf for every place).
    auto fill = [&](size_t at, const std::string &run, const std::function<std::string()> &runOf) {
        std::string text;
        size_t place = 0;
        for (char c : marked) {
            if (c != '~') {
                text += c;
                continue;
            }
            if (at == std::string::npos)
                text += runOf();
            else if (place == at)
                text += run;
            ++place;
        }
        return text;
    };
    auto judge = [&](const std::string &text, int result, bool json) {
        SCOPED_TRACE(text);
        Recorder recorder;
        EXPECT_EQ(Parse(text, &recorder), result);
        if (result >= 0) {
            EXPECT_EQ(recorder.Joined(), events);
        }
#ifdef QD_HAVE_NLOHMANN
        EXPECT_EQ(nlohmann::json::accept(text), json);
#else
        (void)json;
#endif
    };
    const std::function<std::string()> none;
    const std::string compact = fill(0, "", none);
    const int whole = static_cast<int>(compact.size());
    const std::string spaces[] = {" ", "\t", "\n", "\r", "\r\n\t  \n"};
    const std::string others[] = {"\f", "\v", "\xc2\xa0", "\x1f", std::string(1, '\0'), "\\"};
    for (size_t at = 0; at < places; ++at) {
        const bool last = at + 1 == places;
        for (const std::string &run : spaces) {
            const int n = static_cast<int>(run.size());
            judge(fill(at, run, none), last ? whole : whole + n, true);
        }
        if (last) continue;
        for (const std::string &other : others) judge(fill(at, other, none), -1, false);
    }
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        int total = 0;
        std::string run;
        const std::string text = fill(std::string::npos, "", [&] {
            run.assign(rng() % 4, ' ');
            for (char &c : run) c = " \t\n\r"[rng() % 4];
            total += static_cast<int>(run.size());
            return run;
        });
        judge(text, whole + total - static_cast<int>(run.size()), true);
    }
}

// The document ends with its closing brace, so no proper prefix is complete. The cuts fall inside
// escapes, names, numbers, arrays and nested objects alike, each in a block that ends at the cut.
TEST_F(JsonReader, EveryPrefixOfADocumentFails) {
    const std::string doc =
        " {\"id\":-42,\"name\":\"a\\\"b\\\\c\\u00e9\",\"zz\":{\"x\":[1,\"y\",{}],\"w\":\"\"},"
        "\"obj\":{\"name\":\"in\",\"obj\":{}}, ,\"id\":[7, 8,],\"zq\":\"\\\\\"}";
    // The whole document has to pass first; otherwise the loop would also succeed on a text that
    // is wrong from the start.
    Recorder full;
    ASSERT_EQ(Parse(doc, &full), static_cast<int>(doc.size()));
    // Both "id" members are reported: a repeated name calls its parser again instead of being
    // dropped or refused. The inner "obj" is empty, and "zz" and "zq" leave no trace.
    EXPECT_EQ(full.Joined(), "id=-42;name=a\"b\\c\xc3\xa9;obj{;name=in;obj{;};};id=7;id=8");
    for (size_t cut = 0; cut < doc.size(); ++cut) {
        Recorder recorder;
        ASSERT_EQ(Parse(doc.substr(0, cut), &recorder), -1) << cut;
    }
}

// Has no expected result per text. What must hold is that a parse either fails or reports a length
// within the text, and that it reads no byte beyond it.
TEST_F(JsonReader, MutatedDocumentsStayWithinTheirLength) {
    const std::string doc =
        "{\"id\":1,\"name\":\"a\\nb\",\"zz\":{\"x\":[1,\"y\",{\"q\":\"\\u1234\"}]},\"obj\":{\"id\":"
        "2}}";
    // Mostly characters with a meaning to the reader, so edits hit its decisions. The array also
    // holds a terminating NUL, which the - 1 at its use leaves out.
    const char alphabet[] = "{}[]\",:\\u -+0123456789abnxz";
    // The fixed seed brings the same texts back on a rerun.
    std::mt19937 rng(7);
    for (int round = 0; round < 5000; ++round) {
        // The + 1 lets the cut keep the whole document; 0 gives an empty text.
        std::string text = doc.substr(0, rng() % (doc.size() + 1));
        int edits = 1 + static_cast<int>(rng() % 4);
        // The empty check also guards the modulo by text.size() below, which would divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e)
            text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        Recorder recorder;
        int n = Parse(text, &recorder);
        // The shortest accepted text is "{}", hence the lower bound of 2.
        ASSERT_TRUE(n == -1 || (n >= 2 && n <= static_cast<int>(text.size()))) << text;
    }
}

TEST_F(JsonReader, KeyLookupNarrowsOneCandidate) {
    const std::vector<std::string> sorted = {"ab", "abc", "b", "bcd"};
    struct Case {
        const char *name;
        int entry;
    };
    // The last name is a letter and a backslash, giving the text {"b\":1}. LookedUp expects all 8
    // bytes to be used, so in a name the backslash does not escape the quotation mark behind it.
    const Case cases[] = {
        {"ab", 0},    {"abc", 1}, {"b", 2}, {"bcd", 3}, {"a", -1},  // prefix of a key
        {"abcd", -1},  // longer than every key it starts like
        {"bc", -1},   {"ba", -1}, {"", -1}, {"c", -1},  {"b\\", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(LookedUp(sorted, c.name), c.entry) << c.name;

    // Out of order the walk can miss a key: "aa" narrows to "ax", then moves
    // on to "ba" at the second character and never comes back.
    const std::vector<std::string> unsorted = {"ax", "ba", "aa"};
    EXPECT_EQ(LookedUp(unsorted, "aa"), -1);
    EXPECT_EQ(LookedUp(unsorted, "ax"), 0);
    EXPECT_EQ(LookedUp(unsorted, "ba"), 1);

    // An empty name matches only an empty first key.
    EXPECT_EQ(LookedUp({"", "a"}, ""), 0);
    EXPECT_EQ(LookedUp({"a", ""}, ""), -1);
    // A table with no entries is valid, and its members go to default_parser.
    EXPECT_EQ(LookedUp({}, "a"), -1);
}

// Checks the lookup against a plain linear search over random tables. It relies on the keys being
// sorted and distinct, as the lookup is only exact for ascending keys.
TEST_F(JsonReader, SortedTablesFindEveryKeyAndNothingElse) {
    std::mt19937 rng(42);
    auto randomName = [&rng] {
        // Lengths 0 to 4 over three letters give 1 + 3 + 9 + 27 + 81 = 121 names. Shared prefixes
        // are therefore common, and there are enough distinct names for the loop that fills the
        // table to end.
        std::string s(rng() % 5, 'a');
        for (char &c : s) c = static_cast<char>('a' + rng() % 3);
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> keys;
        // One to eight keys, the number of functions in kMarks.
        size_t want = 1 + rng() % 8;
        while (keys.size() < want) {
            std::string k = randomName();
            // A duplicate would make the expected index ambiguous.
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        }
        // std::string compares chars as unsigned bytes, the ascending byte order the tables need.
        // An empty key lands at the front, the one place where an empty name finds it.
        std::sort(keys.begin(), keys.end());
        for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(LookedUp(keys, keys[i]), int(i));
        for (int probe = 0; probe < 10; ++probe) {
            std::string name = randomName();
            // A probe may happen to be a key, so the expected index is searched for and not
            // assumed to be -1.
            auto it = std::find(keys.begin(), keys.end(), name);
            int expected = it == keys.end() ? -1 : static_cast<int>(it - keys.begin());
            ASSERT_EQ(LookedUp(keys, name), expected) << name;
        }
    }
}

// The result is the number of bytes used. Reading stops at the first non-digit, so "1.5" gives 1
// with one byte used, and it is the enclosing parse that then fails on the dot. A sign alone
// counts as a number of value 0. Larger numbers wrap modulo 2^64 without an error: 2^64 - 1 comes
// out as -1.
TEST_F(JsonReader, ReadInt64) {
    struct Case {
        std::string text;
        int length;  // -1: the whole text
        int result;
        long long value;
    };
    // The case with length 2 stops inside "123": the given length ends the number, not the next
    // non-digit.
    const Case cases[] = {
        {"12,", -1, 2, 12},
        {"-a", -1, 1, 0},
        {"+", -1, 1, 0},
        {"-", -1, 1, 0},
        {"+7", -1, 2, 7},
        {"-0", -1, 2, 0},
        {"007", -1, 3, 7},
        {"1.5", -1, 1, 1},
        {"3e2", -1, 1, 3},
        {"123", 2, 2, 12},
        {"-9223372036854775808", -1, 20, INT64_MIN},
        {"9223372036854775807", -1, 19, INT64_MAX},
        {"18446744073709551615", -1, 20, -1},
        // 10^20 - 1 modulo 2^64.
        {"99999999999999999999", -1, 20, static_cast<long long>(7766279631452241919ULL)},
        {"x", -1, -1, 0},
        {" 1", -1, -1, 0},
        {"", 0, -1, 0},
        {"5", 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ExactText exact(c.text);
        // Starts at a value no case expects, so the failing cases prove that 0 is stored even when
        // -1 is returned.
        long long value = 99;
        EXPECT_EQ(qd_json_read_int64(exact.data(), c.length < 0 ? exact.size() : c.length, &value),
                  c.result);
        EXPECT_EQ(value, c.value);
    }
}

// The result is the length of the literal with its quotation marks. The capacity argument is
// replaced by the decoded length, negated if nothing was copied. An unknown escape such as \x is
// dropped as a pair, so a\xb decodes to "ab".
TEST_F(JsonReader, ReadString) {
    struct Case {
        std::string text;
        int capacity;  // kNoBuffer: measuring with a null buffer
        int result;
        // Positive only after a copy: "hello" needs capacity 6 for text and NUL, and with 5 the
        // stored value is -5.
        int stored;
        std::string out;  // copied text when stored >= 0 and a buffer was given
    };
    // Differs from the ordinary negative capacity of -4 in the table, which is passed together
    // with a real buffer.
    constexpr int kNoBuffer = INT32_MIN;
    const Case cases[] = {
        {"\"hello\"", kNoBuffer, 7, -5, ""},
        {"\"hello\"", 6, 7, 5, "hello"},
        {"\"hello\"", 5, 7, -5, ""},
        {"\"hello\",\"x\"", 16, 7, 5, "hello"},
        {"\"\"", 1, 2, 0, ""},
        {"\"\"", kNoBuffer, 2, 0, ""},
        {"\"\"", -4, 2, 0, ""},
        {"\"a\\nb\"", 8, 6, 3, "a\nb"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", 16, 18, 8, "\"\\/\b\f\n\r\t"},
        {"\"\\u00e9\"", 8, 8, 2, "\xc3\xa9"},
        {"\"\\x\"", 8, 4, 0, ""},
        {"\"a\\xb\"", 8, 6, 2, "ab"},
        {"\"\\u12\"x\"", 8, 8, 4, "12\"x"},  // the \u skip steps over a quotation mark
        {std::string("\"ab\0cd\"", 7), 8, 7, 2, "ab"},
        {"\"\xc3\xa9\"", 8, 4, 2, "\xc3\xa9"},
        {"\"abc", 8, -1, 0, ""},
        {"\"ab\\\"", 8, -1, 0, ""},
        {"\"ab\\", 8, -1, 0, ""},
        {"\"\\u12\"", 8, -1, 0, ""},
        {"\"", 8, -1, 0, ""},
        {"abc", 8, -1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ExactText exact(c.text);
        // Capacities of zero or less still get one element, so the pointer is valid and a wrong
        // write would be seen.
        std::vector<char> out(c.capacity > 0 ? static_cast<size_t>(c.capacity) : 1, '#');
        int capacity = c.capacity == kNoBuffer ? 0 : c.capacity;
        char *buffer = c.capacity == kNoBuffer ? nullptr : out.data();
        int result = qd_json_read_string(exact.data(), exact.size(), buffer, &capacity);
        EXPECT_EQ(result, c.result);
        // The stored size is compared only for literals that were accepted.
        if (result < 0) continue;
        EXPECT_EQ(capacity, c.stored);
        // The sign alone cannot tell whether an empty string was copied, as minus zero is zero.
        // Comparing the capacity with the length settles it: 1 is enough for "", -4 is not.
        if (buffer != nullptr && c.stored >= 0 && c.capacity > c.stored) {
            EXPECT_EQ(std::string(out.data()), c.out);
        } else {
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '#'))
                << "nothing copied";
        }
    }
    // A text shorter than its closing quotation mark.
    ExactText cut("\"abc\"");
    // The block is complete, but the length passed ends before the closing mark, then right after
    // the opening one. The reader must go by the length.
    int capacity = 8;
    char out[8];
    EXPECT_EQ(qd_json_read_string(cut.data(), 4, out, &capacity), -1);
    EXPECT_EQ(qd_json_read_string(cut.data(), 1, out, &capacity), -1);
}

// \u escapes: each text's bytes, checked against nlohmann-json's reading of
// the same literal wherever it accepts it (it refuses a surrogate without
// its partner, which gives U+FFFD here). The buffer rules count the decoded
// length: measuring stores minus it, a capacity of exactly it is too small.
TEST_F(JsonReader, UnicodeEscapesDecodeToUtf8) {
    // The UTF-8 bytes of U+FFFD, one for each surrogate without a partner.
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string literal;
        std::string decoded;
    };
    const Case cases[] = {
        {R"("caf\u00e9")", "caf\xc3\xa9"},
        {R"("a\u0026b\u003Cc\u003e")", "a&b<c>"},
        {R"("\u0001\u001F\u007f")", "\x01\x1f\x7f"},
        {R"("\u0080\u07FF\u0800\uffff")", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {R"("\u20AC\n\u20ac")", "\xe2\x82\xac\n\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\uD800\uDC00\uDBFF\uDFFF")", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {R"("a\u0000b")", "a"},  // ends the text, as a NUL byte does
        {R"("\ud83d")", fffd},
        {R"("\ude00x")", fffd + "x"},
        {R"("\ude00\ud83d")", fffd + fffd},  // reversed pair
        {R"("\ud83d\u0041")", fffd + "A"},
        {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
        {R"("\ud83d\n")", fffd + "\n"},
        {R"("\ud83d\u0000x")", fffd},
        {R"("\ud83d\uDE0g")", fffd + "DE0g"},
        // Not four hexadecimal digits: the pair is dropped, the rest copied.
        {R"("\u00g9")", "00g9"},
        {R"("\u 123")", " 123"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.literal);
#ifdef QD_HAVE_NLOHMANN
        // The last argument turns exceptions off, so a literal the library refuses comes back as a
        // discarded value and is skipped.
        nlohmann::json oracle = nlohmann::json::parse(c.literal, nullptr, false);
        if (!oracle.is_discarded()) {
            std::string text = oracle.get<std::string>();
            // The library keeps an embedded NUL while the reader ends its text there, so its
            // result is cut at the first one. Without a NUL, find returns npos and the whole text
            // stays.
            EXPECT_EQ(text.substr(0, text.find('\0')), c.decoded);
        }
#endif
        ExactText exact(c.literal);
        const int n = static_cast<int>(c.decoded.size());
        int capacity = 0;
        EXPECT_EQ(qd_json_read_string(exact.data(), exact.size(), nullptr, &capacity),
                  exact.size());
        EXPECT_EQ(capacity, -n);
        std::vector<char> out(static_cast<size_t>(n) + 1, '#');
        // One too few, as the NUL needs a place too. The call must then act like measuring and
        // leave the buffer alone.
        capacity = n;
        EXPECT_EQ(qd_json_read_string(exact.data(), exact.size(), out.data(), &capacity),
                  exact.size());
        EXPECT_EQ(capacity, -n);
        EXPECT_EQ(out[0], '#') << "nothing copied";
        capacity = n + 1;
        EXPECT_EQ(qd_json_read_string(exact.data(), exact.size(), out.data(), &capacity),
                  exact.size());
        EXPECT_EQ(capacity, n);
        // Compares n + 1 bytes, so the terminating NUL is checked as well.
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n) + 1), c.decoded + '\0');
    }
}

#ifdef QD_HAVE_NLOHMANN
// Texts of any code points, written by nlohmann-json with every non-ASCII
// and control character as a \u escape, read back as the same UTF-8.
TEST_F(JsonReader, TextsWrittenAsAsciiEscapesReadBack) {
    // Has no NUL piece, because a NUL would end the decoded text early and the round trip would
    // not match. The pieces cover UTF-8 sequences of one to four bytes, the last kind being
    // written as surrogate pairs.
    const std::vector<std::string> pieces = {"a",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\"",
                                             "\\",
                                             "&",
                                             "<",
                                             "\xc3\xa9",
                                             "\xdf\xbf",
                                             "\xe2\x82\xac",
                                             "\xef\xbf\xbf",
                                             "\xf0\x9f\x98\x80",
                                             "\xf4\x8f\xbf\xbf",
                                             "\n"};
    std::mt19937 rng(19);
    for (int round = 0; round < 500; ++round) {
        std::string value;
        for (int i = static_cast<int>(rng() % 10); i > 0; --i)
            value += pieces[rng() % pieces.size()];
        // The nested braces make an object with one member. The third argument asks for ASCII
        // output, and -1 for compact text, which matters because the reader refuses a space after
        // the colon.
        const std::string text = nlohmann::json{{"name", value}}.dump(-1, ' ', true);
        Recorder recorder;
        ASSERT_EQ(Parse(text, &recorder), static_cast<int>(text.size())) << text;
        ASSERT_EQ(recorder.Joined(), "name=" + value) << text;
    }
}
#endif

// Used directly, it returns the length of one value and ignores what follows: the quoted a\"b
// takes 6 bytes and the comma is left. An array is refused here since qd_json_parse takes arrays
// apart before it calls a value parser.
TEST_F(JsonReader, DefaultParserMeasuresValues) {
    struct Case {
        std::string text;
        int result;
    };
    const Case cases[] = {
        {"\"a\\\"b\",", 6}, {"-123}", 4}, {"{\"a\":{}}x", 8}, {"{\"a\":1", -1},
        {"[1]", -1},        {"true", -1}, {"", -1},
    };
    Recorder recorder;
    for (const Case &c : cases) {
        ExactText exact(c.text);
        EXPECT_EQ(default_parser(exact.data(), exact.size(), &recorder), c.result) << c.text;
    }
}

TEST_F(JsonReader, SkippedObjectsNestToABoundedDepth) {
    // Shared by the parses below, so its events pile up; only the results are compared.
    Recorder recorder;
    // Exactly as many skipped objects as are allowed; the outer object read by qd_json_parse comes
    // on top and is not counted.
    std::string deepest = Nested(QD_JSON_MAX_SKIP_DEPTH);
    EXPECT_EQ(Parse(deepest, &recorder), static_cast<int>(deepest.size()));
    EXPECT_EQ(Parse(Nested(QD_JSON_MAX_SKIP_DEPTH + 1), &recorder), -1);
    // Far deeper than any stack would take without the bound.
    EXPECT_EQ(Parse(Nested(200000), &recorder), -1);
    // The depth is back to zero after a refusal.
    EXPECT_EQ(Parse(deepest, &recorder), static_cast<int>(deepest.size()));
    // Objects read through the table do not count against the bound.
    std::string viaTable = "{\"obj\":" + Nested(QD_JSON_MAX_SKIP_DEPTH) + "}";
    EXPECT_EQ(Parse(viaTable, &recorder), static_cast<int>(viaTable.size()));
}

TEST_F(JsonReader, UnescapeBufferGrowsToTheRawLengthWithAFloor) {
    // -1 means that no buffer exists, the state SetUp leaves.
    EXPECT_EQ(qd_json_unescape_buffer_capacity(), -1);
    qd_alloc_reset_stats();
    int capacity = 0;
    ExactText empty("\"\"");
    EXPECT_EQ(qd_json_read_string(empty.data(), empty.size(), nullptr, &capacity), 2);
    EXPECT_EQ(qd_json_unescape_buffer_capacity(), 4096) << "first call allocates, even for \"\"";
    EXPECT_EQ(qd_alloc_get_stats().allocations, 1u);

    // The raw length equals the 4096-byte floor, so the existing buffer must be enough, without an
    // extra byte for a NUL.
    ExactText fits("\"" + std::string(4096, 'a') + "\"");
    EXPECT_EQ(qd_json_read_string(fits.data(), fits.size(), nullptr, &capacity), 4098);
    EXPECT_EQ(qd_json_unescape_buffer_capacity(), 4096);
    EXPECT_EQ(qd_alloc_get_stats().allocations, 1u);

    // The raw length counts, escapes included.
    ExactText big("\"" + std::string(2500, 'a') + std::string(2500, '\\') + "\"");
    EXPECT_EQ(qd_json_read_string(big.data(), big.size(), nullptr, &capacity), 5002);
    EXPECT_EQ(capacity, -(2500 + 1250));
    EXPECT_EQ(qd_json_unescape_buffer_capacity(), 5000);
    // Growing takes a new block and releases the old one, hence two allocations and one release.
    EXPECT_EQ(qd_alloc_get_stats().allocations, 2u);
    EXPECT_EQ(qd_alloc_get_stats().releases, 1u);

    EXPECT_EQ(qd_json_read_string(fits.data(), fits.size(), nullptr, &capacity), 4098);
    EXPECT_EQ(qd_json_unescape_buffer_capacity(), 5000) << "never shrinks";
    EXPECT_EQ(qd_alloc_get_stats().allocations, 2u);
}

TEST_F(JsonReader, UnescapeBufferAllocationFailureFailsTheParse) {
    // Created while no unescape buffer exists, so a balance of zero later means that a failed call
    // left nothing allocated.
    qdtest::AllocScope scope;
    Recorder recorder;
    qd_alloc_fail_at(1, 0);
    // NameParser's first pass fails and returns before recording, so the event check further down
    // sees only the name from the second attempt.
    EXPECT_EQ(Parse("{\"name\":\"x\"}", &recorder), -1);
    EXPECT_EQ(qd_json_unescape_buffer_capacity(), -1);
    EXPECT_EQ(scope.Leaked(), 0);
    EXPECT_EQ(Parse("{\"name\":\"x\"}", &recorder), 12) << "the next call allocates again";
    EXPECT_EQ(recorder.Joined(), "name=x");

    // A failing growth drops the old buffer too.
    ExactText big("\"" + std::string(5000, 'x') + "\"");
    int capacity = 0;
    qd_alloc_fail_at(1, 0);
    EXPECT_EQ(qd_json_read_string(big.data(), big.size(), nullptr, &capacity), -1);
    EXPECT_EQ(qd_json_unescape_buffer_capacity(), -1);
    EXPECT_EQ(scope.Leaked(), 0);
    // Also when only measuring for a member without an entry.
    qd_alloc_fail_at(1, 0);
    // No buffer is left at this point, and skipping a string needs one too, so even a value nobody
    // reads can fail the parse.
    EXPECT_EQ(Parse("{\"zz\":\"x\"}", &recorder), -1);
}

#ifdef QD_HAVE_NLOHMANN
namespace {

// Random document of table members and members without an entry, and the
// events the recording parsers must produce for it.
nlohmann::ordered_json RandomObject(std::mt19937 &rng, int depth,
                                    std::vector<std::string> *events) {
    // Holds the characters that need escapes, JSON punctuation and multi-byte UTF-8, so a string's
    // content can look like structure. A semicolon is not needed, as the events are compared as a
    // list.
    static const std::vector<std::string> pieces = {
        "a",  "Z",  "0", " ", "\"", "\\", "/", "\b",       "\f",          "\n",
        "\r", "\t", "{", "}", "[",  ",",  ":", "\xc3\xa9", "\xe2\x82\xac"};
    auto randomString = [&rng] {
        std::string s;
        for (int i = static_cast<int>(rng() % 12); i > 0; --i) s += pieces[rng() % pieces.size()];
        return s;
    };
    // The ordered type writes members in the order they were added, which must match the order of
    // the expected events; the plain json type would sort them by name.
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    int members = static_cast<int>(rng() % 6);
    for (int m = 0; m < members; ++m) {
        switch (rng() % 5) {
            case 0: {
                // Two 32-bit draws fill all 64 bits, so negative and very large numbers occur.
                long long v = static_cast<long long>(static_cast<uint64_t>(rng()) << 32 | rng());
                // Assigning to an existing key would replace its value in the document, while the
                // event of the first one stayed in the list. "name" and "obj" are guarded for the
                // same reason.
                if (obj.contains("id")) break;
                obj["id"] = v;
                events->push_back("id=" + std::to_string(v));
                break;
            }
            case 1: {
                if (obj.contains("name")) break;
                std::string s = randomString();
                obj["name"] = s;
                events->push_back("name=" + s);
                break;
            }
            case 2: {
                // Objects at depth 0 to 3 may add an "obj", which bounds the recursion on this
                // path.
                if (obj.contains("obj") || depth > 3) break;
                // Pushed before the recursive call, which appends the inner events, so the order
                // is the one ObjParser produces.
                events->push_back("obj{");
                obj["obj"] = RandomObject(rng, depth + 1, events);
                events->push_back("}");
                break;
            }
            // Takes three of the five draws, so members without an entry are frequent.
            default: {
                // Members without an entry: skipped, whatever they hold.
                std::string key = "u" + std::to_string(m);
                // A skipped object may contain "id" or "name" as well, but default_parser does not
                // report them, so their events are collected here and thrown away.
                std::vector<std::string> ignored;
                int kind = static_cast<int>(rng() % 4);
                if (kind == 0) obj[key] = randomString();
                if (kind == 1) obj[key] = static_cast<int>(rng());
                // At depth 6 no further object is added and the member is left out, which ends the
                // recursion.
                if (kind == 2 && depth < 6) obj[key] = RandomObject(rng, depth + 1, &ignored);
                if (kind == 3) obj[key] = nlohmann::ordered_json::array({randomString(), 5});
                break;
            }
        }
    }
    return obj;
}

}  // namespace

TEST_F(JsonReader, DocumentsWrittenByAnIndependentWriterDecode) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 400; ++round) {
        std::vector<std::string> expected;
        nlohmann::ordered_json doc = RandomObject(rng, 0, &expected);
        std::string text = doc.dump(-1, ' ', false);
        Recorder recorder;
        ASSERT_EQ(Parse(text, &recorder), static_cast<int>(text.size())) << text;
        ASSERT_EQ(recorder.events, expected) << text;
    }
}
#endif

#ifdef QD_HAVE_NLOHMANN
// The same random documents pretty-printed the ways servers and proxies do
// it (indented with spaces or tabs, CR LF line ends, a line feed around the
// whole): the same events, and the characters up to the closing brace.
TEST_F(JsonReader, PrettyPrintedDocumentsDecodeAsTheirCompactForm) {
    auto crlf = [](const std::string &text) {
        std::string out;  // raw line feeds are structural: strings escape theirs
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    std::mt19937 rng(2026);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> expected;
        nlohmann::ordered_json doc = RandomObject(rng, 0, &expected);
        const std::string forms[] = {doc.dump(2), doc.dump(1, '\t'), crlf(doc.dump(4)),
                                     "\n" + doc.dump(2) + "\n"};
        for (const std::string &text : forms) {
            Recorder recorder;
            const int closing = static_cast<int>(text.find_last_of('}'));
            ASSERT_EQ(Parse(text, &recorder), closing + 1) << text;
            ASSERT_EQ(recorder.events, expected) << text;
        }
    }
}
#endif

TEST_F(JsonReader, WriterOutputReadsBack) {
    // Mixes the quotation mark, the backslash and the control characters with a plain slash and a
    // two-byte character; the writer may choose its escapes as long as the reader gets the same
    // bytes back.
    const char *value = "q\"u\\o/t\be\ff\nn\rr\tt\xc3\xa9";
    char body[128];
    // Each writer returns the bytes it added, so at is both the next position and, subtracted from
    // the size, the room left.
    int at = qd_json_write_start(body, sizeof body);
    at += qd_json_write_string("name", value, body + at, static_cast<int>(sizeof body) - at);
    at += qd_json_write_item_separator(body + at, static_cast<int>(sizeof body) - at);
    at += qd_json_write_int64("id", INT64_MIN, body + at, static_cast<int>(sizeof body) - at);
    at += qd_json_write_end(body + at, static_cast<int>(sizeof body) - at);
    Recorder recorder;
    // The reader must use exactly the bytes written, so nothing may follow the closing brace.
    EXPECT_EQ(Parse(std::string(body, static_cast<size_t>(at)), &recorder), at);
    EXPECT_EQ(recorder.Joined(), std::string("name=") + value + ";id=-9223372036854775808");
    // The fixture releases only the unescape buffer, so this test gives back the writer's buffer
    // itself.
    qd_json_escape_buffer_release();
}
