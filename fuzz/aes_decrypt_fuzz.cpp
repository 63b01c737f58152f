// qd_aes_decrypt, which opens a Shub reply frame in place: the input is the
// wire frame (12 clear bytes, then cipher blocks), copied into a buffer of
// exactly its length.
//
// Checks: a result code of the documented set, the length left alone on
// failure; on success the clear part kept, the cipher length field set to
// what remains after it, and a frame whose padding is well formed sealed
// back into the same wire bytes by qd_aes_encrypt. The input taken as a
// plain frame also survives qd_aes_encrypt and qd_aes_decrypt.
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr int32_t kClear = 12;

uint32_t LengthField(const uint8_t *frame) {
    uint32_t v = 0;
    ByteStream_ReadUInt(&v, frame + 8);
    return v;
}

// Plain frame -> encrypt -> decrypt -> the same plain frame, with the
// length field counting the bytes after the clear part.
void RoundTrip(const uint8_t *plain, int32_t n) {
    if (n < kClear) return;
    std::vector<uint8_t> buffer(static_cast<size_t>(n) + 16);
    std::memcpy(buffer.data(), plain, static_cast<size_t>(n));
    int32_t length = n;
    FUZZ_CHECK(qd_aes_encrypt(buffer.data(), &length) == 0);
    FUZZ_CHECK(length > n && length <= n + 16 && (length - kClear) % 16 == 0);
    FUZZ_CHECK(LengthField(buffer.data()) == static_cast<uint32_t>(length - kClear));
    buffer.resize(static_cast<size_t>(length));  // the decrypter gets no slack
    FUZZ_CHECK(qd_aes_decrypt(buffer.data(), &length) == 0);
    FUZZ_CHECK(length == n);
    FUZZ_CHECK(std::memcmp(buffer.data(), plain, 8) == 0);
    FUZZ_CHECK(LengthField(buffer.data()) == static_cast<uint32_t>(n - kClear));
    FUZZ_CHECK(
        std::memcmp(buffer.data() + kClear, plain + kClear, static_cast<size_t>(n - kClear)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    const int32_t n = static_cast<int32_t>(size);
    qdfuzz::LeakCheck leaks;
    std::vector<uint8_t> frame(data, data + size);
    int32_t length = n;
    const int32_t r = qd_aes_decrypt(frame.empty() ? nullptr : frame.data(), &length);
    FUZZ_CHECK(r == 0 || r == -1 || r == -2 || r == -3);
    if (r != 0) {
        FUZZ_CHECK(length == n);
    } else {
        FUZZ_CHECK((n - kClear) % 16 == 0 && n >= kClear + 16);
        FUZZ_CHECK(length >= n - 16 && length < n && length >= kClear);
        FUZZ_CHECK(std::memcmp(frame.data(), data, 8) == 0);
        FUZZ_CHECK(LengthField(frame.data()) == static_cast<uint32_t>(length - kClear));
        const uint8_t pad = static_cast<uint8_t>(n - length);
        FUZZ_CHECK(frame[static_cast<size_t>(n) - 1] == pad);
        bool well_formed = true;
        for (int32_t i = length; i < n; ++i)
            well_formed = well_formed && frame[static_cast<size_t>(i)] == pad;
        if (well_formed) {
            std::vector<uint8_t> sealed(frame.begin(), frame.begin() + length);
            sealed.resize(static_cast<size_t>(length) + 16);
            int32_t again = length;
            FUZZ_CHECK(qd_aes_encrypt(sealed.data(), &again) == 0);
            FUZZ_CHECK(again == n);
            FUZZ_CHECK(std::memcmp(sealed.data(), data, 8) == 0);
            FUZZ_CHECK(std::memcmp(sealed.data() + kClear, data + kClear,
                                   static_cast<size_t>(n - kClear)) == 0);
        }
    }
    RoundTrip(data, n);
    leaks.Verify();
    return 0;
}
