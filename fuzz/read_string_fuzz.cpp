// ByteStream_ReadString, the reader of length-prefixed texts in binary
// bodies.
//
// Input: bytes 0 and 1 give the output capacity (little-endian, modulo
// 70000); byte 2 how many bytes of the source are withheld from the
// available count (modulo the source length + 1), and when byte 3 is odd
// the available count is minus byte 2 instead. The rest is the source. The
// output buffer is exactly the capacity; a refusal must leave it untouched.
#include <vector>

#include "fuzz_support.h"

namespace {
constexpr uint8_t kUntouched = 0xA5;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qdfuzz::Input in(data, size);
    const int capacity = in.U16() % 70000;
    const uint8_t withheld = in.U8();
    const bool negative = (in.U8() & 1) != 0;
    const uint8_t *src = in.rest();
    const int length = static_cast<int>(in.left());
    const int available = negative ? -static_cast<int>(withheld) : length - withheld % (length + 1);

    std::vector<char> out(static_cast<size_t>(capacity), static_cast<char>(kUntouched));
    char none = static_cast<char>(kUntouched);
    char *buffer = out.empty() ? &none : out.data();
    const int r = ByteStream_ReadString(buffer, capacity, length > 0 ? src : nullptr, available);

    if (r < 0) {
        FUZZ_CHECK(r >= -4);
        for (char c : out) FUZZ_CHECK(c == static_cast<char>(kUntouched));
        FUZZ_CHECK(none == static_cast<char>(kUntouched));
        return 0;
    }
    // The field and its text lie within the available bytes, the text and
    // its NUL within the capacity; the output holds the text up to its first
    // NUL and zeros to the field's end, and nothing behind that is written.
    FUZZ_CHECK(available >= 4 && r >= 4 && r <= available);
    int32_t n = 0;
    ByteStream_ReadInt(&n, src);
    FUZZ_CHECK(n == r - 4 && n <= 65536 && n < capacity);
    const size_t text = std::strlen(out.data());
    FUZZ_CHECK(text <= static_cast<size_t>(n));
    FUZZ_CHECK(std::memcmp(out.data(), src + 4, text) == 0);
    FUZZ_CHECK(text == static_cast<size_t>(n) || src[4 + text] == 0);
    for (int i = static_cast<int>(text); i <= n; ++i) FUZZ_CHECK(out[static_cast<size_t>(i)] == 0);
    for (size_t i = static_cast<size_t>(n) + 1; i < out.size(); ++i)
        FUZZ_CHECK(out[i] == static_cast<char>(kUntouched));
    return 0;
}
