// Byte stream fields: little-endian layout at any alignment, and the
// length-prefixed readers' checks against hostile lengths. Sources are heap
// copies of exactly the available size, so AddressSanitizer reports any
// read past them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qd_codec.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A heap copy holding exactly the given bytes.
std::unique_ptr<unsigned char[]> Exact(const Bytes &bytes) {
    // An empty input still gets a block of one uninitialized byte, so the exact size holds only
    // for non-empty input.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.empty() ? 1 : bytes.size()]);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

// Builds the bytes by shifting, so the result does not depend on the host's byte order: 65537
// gives 01 00 01 00.
Bytes LengthField(uint32_t n) {
    return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
            static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
}

// The length n is independent of data.size(), so a field can claim more or less than it holds:
// Field(10, "12345678") is 12 bytes long but announces 10.
Bytes Field(uint32_t n, const std::string &data) {
    // Sized up front: GCC 12 at -O2 misreads an insert behind a 4-byte
    // vector as an out-of-bounds copy.
    Bytes b(4 + data.size());
    const Bytes length = LengthField(n);
    std::copy(length.begin(), length.end(), b.begin());
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

// Writes a field at an odd offset, checks the bytes, reads it back.
template <typename T, typename W, typename R>
void RoundTrip(W write, R read, T value, const Bytes &expected) {
    unsigned char buffer[16];
    // The fill value makes stray writes visible. The widest field takes 8 bytes from index 3, so
    // index 11 is still inside the buffer for the check behind the field.
    std::memset(buffer, 0xAA, sizeof buffer);
    unsigned char *at = buffer + 3;
    // A failing ASSERT leaves only this helper; the test's later RoundTrip calls still run.
    ASSERT_EQ(write(value, at), static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(at, at + expected.size()), expected);
    EXPECT_EQ(at[expected.size()], 0xAA) << "wrote past the field";
    T back{};
    EXPECT_EQ(read(&back, at), static_cast<int>(expected.size()));
    EXPECT_EQ(back, value);
}

}  // namespace

TEST(ByteStream, FixedWidthFieldsAreLittleEndianAtAnyAlignment) {
    RoundTrip<uint8_t>(ByteStream_WriteByte, ByteStream_ReadByte, 0xC3, {0xC3});
    RoundTrip<int16_t>(ByteStream_WriteShort, ByteStream_ReadShort, -2, {0xFE, 0xFF});
    RoundTrip<int16_t>(ByteStream_WriteShort, ByteStream_ReadShort, INT16_MIN, {0x00, 0x80});
    RoundTrip<uint16_t>(ByteStream_WriteUShort, ByteStream_ReadUShort, 0xBEEF, {0xEF, 0xBE});
    // 258 is 0x0102, so the low byte 02 comes first.
    RoundTrip<int32_t>(ByteStream_WriteInt, ByteStream_ReadInt, 258, {0x02, 0x01, 0x00, 0x00});
    RoundTrip<int32_t>(ByteStream_WriteInt, ByteStream_ReadInt, INT32_MIN, {0, 0, 0, 0x80});
    RoundTrip<int32_t>(ByteStream_WriteInt, ByteStream_ReadInt, -1, {0xFF, 0xFF, 0xFF, 0xFF});
    RoundTrip<uint32_t>(ByteStream_WriteUInt, ByteStream_ReadUInt, 0xDEADBEEFu,
                        {0xEF, 0xBE, 0xAD, 0xDE});
    RoundTrip<int64_t>(ByteStream_WriteInt64, ByteStream_ReadInt64, INT64_MIN,
                       {0, 0, 0, 0, 0, 0, 0, 0x80});
    // Negation inverts the bytes and adds one: the lowest byte 08 becomes F7 + 1 = F8, the others
    // are plain inversions, from 07 to F8 up to 01 to FE.
    RoundTrip<int64_t>(ByteStream_WriteInt64, ByteStream_ReadInt64, -0x0102030405060708LL,
                       {0xF8, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE});
    RoundTrip<uint64_t>(ByteStream_WriteUInt64, ByteStream_ReadUInt64, 0x0102030405060708ULL,
                        {8, 7, 6, 5, 4, 3, 2, 1});
}

TEST(ByteStream, StringAndByteArrayFieldsCarryTheirLength) {
    unsigned char buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    // Starts at index 1, so the field is unaligned and covers indexes 1 to 7: four length bytes
    // and three of text. Index 8 must keep the fill value.
    EXPECT_EQ(ByteStream_WriteString("abc", buffer + 1), 7);
    EXPECT_EQ(Bytes(buffer + 1, buffer + 8), Field(3, "abc"));
    EXPECT_EQ(buffer[8], 0xAA) << "no NUL on the wire";
    EXPECT_EQ(ByteStream_SizeOfString("abc"), 7);

    EXPECT_EQ(ByteStream_WriteString("", buffer), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), LengthField(0));
    EXPECT_EQ(ByteStream_SizeOfString(""), 4);
    // A null text counts as empty.
    EXPECT_EQ(ByteStream_WriteString(nullptr, buffer), 4);
    EXPECT_EQ(ByteStream_SizeOfString(nullptr), 4);

    // Starts with a zero byte: the count comes from the argument, so a zero must not end the data
    // as it would in a string.
    const unsigned char raw[] = {0x00, 0xFF, 0x10};
    EXPECT_EQ(ByteStream_WriteByteArray(raw, 3, buffer), 7);
    EXPECT_EQ(Bytes(buffer, buffer + 7), (Bytes{3, 0, 0, 0, 0x00, 0xFF, 0x10}));
}

// Returns the stored number itself, where the other readers return the bytes they consumed. The
// caller still has to step over the four bytes.
TEST(ByteStream, GetArraySizeReadsASignedLengthWithoutAdvancing) {
    // The third byte has weight 65536. The array is exactly four bytes, the least the call may
    // read.
    const unsigned char a[] = {0x00, 0x00, 0x01, 0x00};
    const unsigned char b[] = {0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(ByteStream_GetArraySize(a), 65536);
    EXPECT_EQ(ByteStream_GetArraySize(b), INT32_MIN);
}

// Covers the result codes: -1 for a negative length, -3 for too few available bytes, -2 for a
// length above 65536, -4 when text and NUL do not fit. Where two apply, the table fixes that
// missing data is reported before the limit. A success returns 4 plus the length.
TEST(ByteStream, ReadStringChecks) {
    struct Case {
        const char *what;
        Bytes source;
        int available;  // kAll: the source's size
        int capacity;
        int result;
        std::string text;  // output when result >= 0
    };
    // The marker lies outside the values the table passes as real arguments, since 0 and -1 are
    // cases of their own.
    constexpr int kAll = INT32_MIN;
    // One byte more than the limit, so its first 65536 bytes serve the case that must just pass,
    // with a capacity of 65537 for the NUL.
    const std::string big(65537, 'x');
    const Case cases[] = {
        {"three bytes", Field(3, "abc"), kAll, 4, 7, "abc"},
        {"field within more data", Field(3, "abcdef"), kAll, 8, 7, "abc"},
        {"text and NUL must fit", Field(3, "abc"), kAll, 3, -4, ""},
        {"empty string", Field(0, ""), kAll, 1, 4, ""},
        {"empty string, no room for its NUL", Field(0, ""), kAll, 0, -4, ""},
        {"negative length", {0xFF, 0xFF, 0xFF, 0xFF}, kAll, 64, -1, ""},
        {"most negative length", LengthField(0x80000000u), kAll, 64, -1, ""},
        {"data shorter than the length", Field(10, "12345678"), kAll, 64, -3, ""},
        {"length above the field limit", Field(65537, big), kAll, 70000, -2, ""},
        {"limit itself", Field(65536, big.substr(0, 65536)), kAll, 65537, 65540,
         big.substr(0, 65536)},
        {"short data wins over the limit", Field(65537, "abc"), kAll, 70000, -3, ""},
        {"available smaller than the buffer", Field(3, "abc"), 6, 64, -3, ""},
        {"length field itself cut short", {0x03, 0x00, 0x00}, kAll, 64, -3, ""},
        {"nothing available", {}, 0, 64, -3, ""},
        {"negative available", Field(3, "abc"), -1, 64, -3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int available = c.available == kAll ? static_cast<int>(c.source.size()) : c.available;
        auto source = Exact(c.source);
        // The extra element keeps the pointer valid for capacity 0, and on failure it is compared
        // along with the rest.
        std::vector<char> out(static_cast<size_t>(c.capacity) + 1, '#');
        int result = ByteStream_ReadString(out.data(), c.capacity, source.get(), available);
        EXPECT_EQ(result, c.result);
        if (result >= 0) {
            EXPECT_EQ(std::string(out.data()), c.text);
        } else {
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '#'))
                << "output touched on failure";
        }
    }
}

TEST(ByteStream, ReadStringStopsAtANulAndClearsTheRest) {
    // The explicit size keeps the embedded NUL and the two bytes behind it; a plain literal would
    // stop at "ab".
    Bytes field = Field(5, std::string("ab\0cd", 5));
    auto source = Exact(field);
    char out[8];
    std::memset(out, '#', sizeof out);
    // The result is 4 + 5 although the text ends after two characters, so the caller still moves
    // past the whole field.
    EXPECT_EQ(ByteStream_ReadString(out, 8, source.get(), 9), 9);
    EXPECT_STREQ(out, "ab");
    // Indexes 2 to 5 are cleared: with length 5 the reader fills six bytes, text, zeros and NUL,
    // and leaves index 6 alone.
    for (int i = 2; i < 6; ++i) EXPECT_EQ(out[i], '\0') << i;
    EXPECT_EQ(out[6], '#') << "wrote past n + 1";
}

// Here the limit is checked before the available bytes, the reverse of ReadString: 70000 bytes
// asked of 4 give -2, not -3. A negative available size is treated as 0, so asking for 0 bytes
// still succeeds.
TEST(ByteStream, ReadByteArrayChecks) {
    struct Case {
        const char *what;
        unsigned int count;
        int sourceSize;
        int available;
        int result;
    };
    const Case cases[] = {
        {"whole source", 5, 5, 5, 5},
        {"part of the source", 3, 5, 5, 3},
        {"limit itself", 65536, 65536, 65536, 65536},
        {"above the limit", 65537, 65537, 65537, -2},
        {"above the limit beats short data", 70000, 4, 4, -2},
        {"above the available bytes", 6, 5, 5, -3},
        {"negative available counts as none", 1, 5, -1, -3},
        {"nothing asked, negative available", 0, 1, -5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data(static_cast<size_t>(c.sourceSize));
        // The pattern 1, 8, 15 and so on repeats only after 256 bytes, so a copy from a slightly
        // wrong offset shows up.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
        auto source = Exact(data);
        // One guard byte behind the requested count, which must keep its fill value even on
        // success.
        Bytes out(c.count + 1u, 0xAA);
        EXPECT_EQ(ByteStream_ReadByteArray(out.data(), c.count, source.get(), c.available),
                  c.result);
        if (c.result >= 0) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + c.count),
                      Bytes(data.begin(), data.begin() + c.count));
            EXPECT_EQ(out[c.count], 0xAA);
        } else {
            EXPECT_EQ(out, Bytes(out.size(), 0xAA)) << "output touched on failure";
        }
    }
}

TEST(ByteStream, WrittenStringsReadBack) {
    const std::string texts[] = {"", "x", "peer-0123456789", std::string(300, 'q')};
    for (const std::string &text : texts) {
        // Sized by SizeOfString alone, so the writer and the size function must agree; a longer
        // write would leave the heap block.
        std::vector<unsigned char> wire(static_cast<size_t>(ByteStream_SizeOfString(text.c_str())));
        ASSERT_EQ(ByteStream_WriteString(text.c_str(), wire.data()), static_cast<int>(wire.size()));
        auto source = Exact(wire);
        // The smallest capacity that works, text plus NUL.
        std::vector<char> out(text.size() + 1);
        EXPECT_EQ(ByteStream_ReadString(out.data(), static_cast<int>(out.size()), source.get(),
                                        static_cast<int>(wire.size())),
                  static_cast<int>(wire.size()));
        EXPECT_EQ(std::string(out.data()), text);
    }
}
