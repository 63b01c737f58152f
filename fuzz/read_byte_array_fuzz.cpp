// ByteStream_ReadByteArray, the reader of counted byte fields in binary
// bodies.
//
// Input: bytes 0 to 3 give the count (little-endian); byte 4 how many bytes
// of the source are withheld from the available count (modulo the source
// length + 1), and when byte 5 is odd the available count is minus byte 4
// instead. The rest is the source. The output buffer holds exactly the
// count (none above the field limit), and a refusal leaves it untouched.
#include <vector>

#include "fuzz_support.h"

namespace {
constexpr uint8_t kUntouched = 0xA5;
constexpr uint32_t kMaxField = 65536;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qdfuzz::Input in(data, size);
    uint32_t count = in.U32();
    // Small counts are the interesting ones; keep most of them near the
    // source's length.
    if ((count & 0x80000000u) == 0) count %= 2 * kMaxField;
    const uint8_t withheld = in.U8();
    const bool negative = (in.U8() & 1) != 0;
    const uint8_t *src = in.rest();
    const int length = static_cast<int>(in.left());
    const int available = negative ? -static_cast<int>(withheld) : length - withheld % (length + 1);

    std::vector<uint8_t> out(count <= kMaxField ? count : 0, kUntouched);
    uint8_t none = kUntouched;
    uint8_t *buffer = out.empty() ? &none : out.data();
    const int r = ByteStream_ReadByteArray(buffer, count, length > 0 ? src : nullptr, available);

    if (count > kMaxField) {
        FUZZ_CHECK(r == -2);
    } else if (static_cast<int64_t>(count) > (available < 0 ? 0 : available)) {
        FUZZ_CHECK(r == -3);
    } else {
        FUZZ_CHECK(r == static_cast<int>(count));
        FUZZ_CHECK(count == 0 || std::memcmp(out.data(), src, count) == 0);
        FUZZ_CHECK(none == kUntouched);
        return 0;
    }
    for (uint8_t b : out) FUZZ_CHECK(b == kUntouched);
    FUZZ_CHECK(none == kUntouched);
    return 0;
}
