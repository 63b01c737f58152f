// Decimal text of 64-bit values against the C library's printf: the powers
// of ten and their neighbours, the 32-bit boundary where the digit loop
// changes, the extremes, and values of every bit width.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codec/qd_number.h"

namespace {

std::string Written(uint64_t value) {
    char room[QD_DECIMAL_ROOM];
    char *end = room + sizeof room;
    char *first = qd_decimal_write(value, end);
    return std::string(first, end);
}

std::string WrittenSigned(int64_t value) {
    char room[QD_DECIMAL_ROOM];
    char *end = room + sizeof room;
    char *first = qd_decimal_write_signed(value, end);
    return std::string(first, end);
}

std::string Printed(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

std::string PrintedSigned(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

std::vector<uint64_t> Cases() {
    std::vector<uint64_t> values = {
        0,          UINT32_MAX,    0x100000000ull, 0x100000009ull, 0xFFFFFFFF0000FFFFull,
        UINT64_MAX, UINT64_MAX - 5};
    uint64_t power = 1;
    for (int i = 0; i < 20; ++i) {
        values.push_back(power - 1);
        values.push_back(power);
        values.push_back(power + 1);
        if (i < 19) power *= 10;
    }
    std::mt19937_64 rng(20240611);
    for (int bits = 1; bits <= 64; ++bits)
        for (int i = 0; i < 200; ++i) values.push_back(rng() >> (64 - bits));
    return values;
}

TEST(DecimalText, UnsignedMatchesPrintf) {
    for (uint64_t value : Cases()) {
        const std::string expected = Printed(value);
        EXPECT_EQ(Written(value), expected) << value;
        EXPECT_EQ(qd_decimal_length(value), static_cast<int>(expected.size())) << value;
    }
}

TEST(DecimalText, SignedMatchesPrintf) {
    std::vector<int64_t> values = {INT64_MIN, INT64_MIN + 1, INT64_MAX, -1, 0, 1};
    for (uint64_t value : Cases()) {
        values.push_back(static_cast<int64_t>(value >> 1));
        values.push_back(-static_cast<int64_t>(value >> 1));
    }
    for (int64_t value : values) {
        const std::string expected = PrintedSigned(value);
        EXPECT_EQ(WrittenSigned(value), expected) << value;
        EXPECT_EQ(qd_decimal_length_signed(value), static_cast<int>(expected.size())) << value;
    }
}

}  // namespace
