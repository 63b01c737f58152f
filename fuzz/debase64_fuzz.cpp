// DeBase64, the body alphabet's decoder that unwraps the channel reply.
//
// Input: bytes 0 and 1 give the output capacity (little-endian; 0xFFFF
// stands for -1, anything else is taken modulo the text's length + 8); the
// rest is the text. The output buffer is exactly that capacity, so ASan
// catches any write past it; a refusal must leave it untouched.
//
// Round trips against the encoder: the bytes decoded encode and decode back
// to themselves, and the text itself, taken as bytes, survives EnBase64 and
// DeBase64.
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uint8_t kUntouched = 0xA5;

// Encodes and decodes bytes through the body alphabet; they must come back.
void RoundTrip(const uint8_t *bytes, size_t n) {
    if (n == 0) return;
    const size_t wrapped = 4 * ((n + 2) / 3);
    std::vector<uint8_t> text(wrapped + 1);
    int w = EnBase64(bytes, static_cast<int>(n), text.data(), static_cast<int>(text.size()));
    FUZZ_CHECK(w == static_cast<int>(wrapped));
    FUZZ_CHECK(text[wrapped] == '\0');
    // The encoder refuses a buffer without room for its NUL.
    FUZZ_CHECK(EnBase64(bytes, static_cast<int>(n), text.data(), w) == -1);
    // The decoder asks for three bytes per group and room for the NUL.
    std::vector<uint8_t> back(3 * (wrapped / 4) + 1);
    int d = DeBase64(text.data(), w, back.data(), static_cast<int>(back.size()));
    FUZZ_CHECK(d == static_cast<int>(n));
    FUZZ_CHECK(std::memcmp(back.data(), bytes, n) == 0 && back[n] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qdfuzz::Input in(data, size);
    const uint16_t select = in.U16();
    const uint8_t *text = in.rest();
    const int length = static_cast<int>(in.left());
    const int capacity = select == 0xFFFF ? -1 : select % (length + 8);

    std::vector<uint8_t> out(static_cast<size_t>(capacity > 0 ? capacity : 0), kUntouched);
    uint8_t *buffer = out.empty() ? nullptr : out.data();
    uint8_t none = kUntouched;  // stands in for a buffer of no bytes
    int decoded = DeBase64(text, length, buffer != nullptr ? buffer : &none, capacity);

    const int groups = length / 4;
    if (decoded < 0) {
        FUZZ_CHECK(decoded == -1);
        for (uint8_t b : out) FUZZ_CHECK(b == kUntouched);
        FUZZ_CHECK(none == kUntouched);
    } else {
        FUZZ_CHECK(length > 0 && length % 4 == 0);
        // Three bytes per group, less one or two for the padding of the
        // first group that has any; the NUL fits behind them.
        FUZZ_CHECK(decoded <= 3 * groups && decoded >= 1 && decoded < capacity);
        FUZZ_CHECK(out[static_cast<size_t>(decoded)] == '\0');
        for (size_t i = static_cast<size_t>(decoded) + 1; i < out.size(); ++i)
            FUZZ_CHECK(out[i] == kUntouched);
        RoundTrip(out.data(), static_cast<size_t>(decoded));
    }
    RoundTrip(text, static_cast<size_t>(length));
    return 0;
}
