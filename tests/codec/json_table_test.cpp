// Parse tables: the forward-only key lookup, the rule a table's order must
// follow, and the compile-time check that enforces it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/qd_json_table.h"

namespace {

int Keep(const char *, int length, void *context) {
    ++*static_cast<int *>(context);
    return length > 0 ? 1 : -1;  // the value is one digit in these texts
}

// "bb" is captured by "ab": the candidate moves past "ba" at the second
// character and never comes back.
constexpr qd_json_value_parser kMisordered[] = {{"ba", Keep}, {"ab", Keep}, {"bb", Keep}};
constexpr qd_json_value_parser kSorted[] = {{"ab", Keep}, {"ba", Keep}, {"bb", Keep}};
// Not sorted, but no key's search passes its own entry.
constexpr qd_json_value_parser kFirstLetters[] = {
    {"peerlist", Keep}, {"verify_info", Keep}, {"serverlist", Keep}};

static_assert(!qd_json_table_finds_every_key(kMisordered), "a misordered table is caught");
static_assert(qd_json_table_finds_every_key(kSorted), "byte order works");
static_assert(qd_json_table_finds_every_key(kFirstLetters), "distinct first letters work");

int Find(const qd_json_value_parser *table, int count, const std::string &name) {
    return qd_json_table_find(table, count, name.data(), static_cast<int>(name.size()));
}

TEST(JsonTable, MisorderedTableMissesTheKeyTheCheckNames) {
    EXPECT_EQ(Find(kMisordered, 3, "ba"), 0);
    EXPECT_EQ(Find(kMisordered, 3, "ab"), 1);
    EXPECT_EQ(Find(kMisordered, 3, "bb"), -1);
    // At run time the missed member is stepped over as an unknown one.
    int kept = 0;
    const char text[] = "{\"bb\":1,\"ab\":2}";
    ASSERT_EQ(qd_json_parse(kMisordered, 3, text, static_cast<int>(sizeof text - 1), &kept),
              static_cast<int>(sizeof text - 1));
    EXPECT_EQ(kept, 1);
    kept = 0;
    ASSERT_GT(qd_json_parse(kSorted, 3, text, static_cast<int>(sizeof text - 1), &kept), 0);
    EXPECT_EQ(kept, 2);
}

TEST(JsonTable, ParseTableTakesTheCountFromTheArray) {
    int kept = 0;
    const char text[] = "{\"ab\":1,\"ba\":2,\"bb\":3,\"cc\":4}";
    ASSERT_EQ(qd_json_parse_table<kSorted>(text, static_cast<int>(sizeof text - 1), &kept),
              static_cast<int>(sizeof text - 1));
    EXPECT_EQ(kept, 3);
}

// The rule the header states: any set of keys in byte order is found whole,
// and a name that is no key (a prefix, an extension, a near miss) is not.
TEST(JsonTable, EveryKeyOfASortedTableIsFoundAndNothingElse) {
    std::mt19937 random(14);
    const char alphabet[] = "abc_";
    for (int round = 0; round < 300; ++round) {
        std::set<std::string> keySet;
        int wanted = 1 + static_cast<int>(random() % 12);
        while (static_cast<int>(keySet.size()) < wanted) {
            std::string key;
            int length = 1 + static_cast<int>(random() % 5);
            for (int i = 0; i < length; ++i) key += alphabet[random() % 4];
            keySet.insert(key);
        }
        std::vector<std::string> keys(keySet.begin(), keySet.end());  // byte order
        std::vector<qd_json_value_parser> table;
        for (const std::string &key : keys) table.push_back({key.c_str(), Keep});
        const int count = static_cast<int>(table.size());
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(Find(table.data(), count, keys[i]), i) << keys[i];
            for (const std::string &other :
                 {keys[i] + "a", keys[i] + "_", keys[i].substr(0, keys[i].size() - 1),
                  std::string("c") + keys[i]}) {
                int expected = -1;
                auto at = std::find(keys.begin(), keys.end(), other);
                if (at != keys.end()) expected = static_cast<int>(at - keys.begin());
                ASSERT_EQ(Find(table.data(), count, other), expected) << other;
            }
        }
    }
}

}  // namespace
