// AES-128 buffer wrappers (ECB: every 16-byte block on its own, PKCS#7
// padding) and the pointer-value key derivation. Exported for hosts; nothing
// inside the library calls them. Three pairs differ only in where the key
// comes from and how the output is handed back. Work areas go through the
// allocation seam; keys, schedules and plain text are wiped after use.
#include "qd_crypto.h"

#include <climits>
#include <cstring>

#include "crypto/qd_wipe.h"
#include "platform/qd_mem.h"

namespace {

constexpr unsigned int kBlock = 16;

// A 128-bit key schedule that is wiped when it goes out of scope.
class Aes128 {
public:
    explicit Aes128(const unsigned char key[16]) { qd_aes_init(&ctx_, 16, key); }
    ~Aes128() { qd_wipe(&ctx_, sizeof ctx_); }
    Aes128(const Aes128 &) = delete;
    Aes128 &operator=(const Aes128 &) = delete;

    // Encrypts `length` bytes with PKCS#7 padding into `out`, which receives
    // 16 * (length / 16 + 1) bytes; returns that count. `in` and `out` may be
    // the same buffer.
    size_t EncryptPadded(const unsigned char *in, size_t length, unsigned char *out) {
        const size_t full = length - length % kBlock;
        for (size_t i = 0; i < full; i += kBlock) qd_aes_cipher(&ctx_, in + i, out + i);
        const size_t rest = length - full;
        unsigned char last[kBlock];
        std::memcpy(last, in + full, rest);
        std::memset(last + rest, static_cast<int>(kBlock - rest), kBlock - rest);
        qd_aes_cipher(&ctx_, last, out + full);
        qd_wipe(last, sizeof last);
        return full + kBlock;
    }

    // Decrypts whole blocks; `length` is a multiple of 16.
    void DecryptBlocks(const unsigned char *in, size_t length, unsigned char *out) {
        for (size_t i = 0; i < length; i += kBlock) qd_aes_invcipher(&ctx_, in + i, out + i);
    }

private:
    qd_aes_context ctx_;
};

// A work area from the allocation seam, wiped and freed on scope exit.
class WorkArea {
public:
    explicit WorkArea(size_t size)
        : size_(size), data_(static_cast<unsigned char *>(qd_malloc(size))) {}
    ~WorkArea() {
        qd_wipe(data_, size_);
        qd_free(data_);
    }
    WorkArea(const WorkArea &) = delete;
    WorkArea &operator=(const WorkArea &) = delete;
    unsigned char *get() const { return data_; }

private:
    size_t size_;
    unsigned char *data_;
};

// Key of the text-keyed pair: MD5 of the text's bytes without its NUL.
void KeyFromText(const char *text, unsigned char key[16]) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t left = qd_strlen(text);
    qd_md5_context md5;
    qd_md5_initialize(&md5);
    while (left > 0) {
        const unsigned int piece = left > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(left);
        qd_md5_update(&md5, p, piece);
        p += piece;
        left -= piece;
    }
    qd_md5_finish(&md5, key);
}

// Bytes that PKCS#7 padding makes of `length` bytes, in 64 bits so that it
// cannot wrap for any 32-bit length.
inline uint64_t PaddedLength(uint64_t length) { return (length / kBlock + 1) * kBlock; }

}  // namespace

extern "C" {

int qd_gen_aes_key_by_ptr(uint32_t value, unsigned char key[16]) {
    if (key == nullptr) return -1;
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    qd_md5_context md5;
    qd_md5_initialize(&md5);
    qd_md5_update(&md5, bytes, sizeof bytes);
    qd_md5_finish(&md5, key);
    return 0;
}

int qd_aes_encrypt_with_known_key(unsigned char *data, unsigned int *length,
                                  const unsigned char *key) {
    if (data == nullptr || length == nullptr || key == nullptr) return -1;
    const unsigned int plain = *length;
    // The padded length must fit the unsigned length out (and length + 16
    // must not wrap into a short work area).
    if (plain > UINT_MAX - kBlock) return -2;
    WorkArea work(static_cast<size_t>(plain) + kBlock);
    if (work.get() == nullptr) return -2;
    Aes128 aes(key);
    const size_t padded = aes.EncryptPadded(data, plain, work.get());
    std::memcpy(data, work.get(), padded);
    *length = static_cast<unsigned int>(padded);
    return 0;
}

int qd_aes_decrypt_with_known_key(unsigned char *data, int *length, const unsigned char *key) {
    if (data == nullptr || length == nullptr || key == nullptr) return -1;
    const int cipher = *length;
    if (cipher < 0 || cipher % static_cast<int>(kBlock) != 0) return -2;
    if (cipher == 0) return -3;
    const size_t n = static_cast<size_t>(cipher);
    WorkArea work(n + kBlock);
    if (work.get() == nullptr) return -3;
    Aes128 aes(key);
    aes.DecryptBlocks(data, n, work.get());
    std::memcpy(data, work.get(), n);
    const unsigned char pad = data[n - 1];
    if (pad == 0 || pad > kBlock) return -3;
    *length = cipher - pad;
    return 0;
}

int sd_aes_encrypt(const char *key_text, const unsigned char *input, unsigned int input_length,
                   unsigned char *output, int *output_length) {
    if (output_length == nullptr) return -1;
    const int64_t capacity = *output_length;
    *output_length = 0;
    if (key_text == nullptr || key_text[0] == '\0' || input == nullptr || output == nullptr ||
        input_length == 0)
        return -1;
    // A negative capacity is refused before any work is done; together with
    // the bound below it keeps input_length + 16 far from wrapping.
    if (capacity < 0 || capacity < static_cast<int64_t>(input_length) + kBlock) return -1;
    WorkArea work(static_cast<size_t>(input_length) + kBlock);
    if (work.get() == nullptr) return -2;
    unsigned char key[16];
    KeyFromText(key_text, key);
    Aes128 aes(key);
    qd_wipe(key, sizeof key);
    const size_t padded = aes.EncryptPadded(input, input_length, work.get());
    std::memcpy(output, work.get(), padded);
    *output_length = static_cast<int>(padded);
    return 0;
}

int sd_aes_decrypt(const char *key_text, const unsigned char *input, unsigned int input_length,
                   unsigned char *output, int *output_length) {
    if (output_length == nullptr) return -1;
    const int64_t capacity = *output_length;
    *output_length = 0;
    if (key_text == nullptr || key_text[0] == '\0' || input == nullptr || output == nullptr ||
        input_length == 0)
        return -1;
    if (capacity >= 0 && capacity < static_cast<int64_t>(input_length)) return -1;
    if (input_length % kBlock != 0) return -2;
    if (capacity < 0) return -1;
    WorkArea work(input_length);
    if (work.get() == nullptr) return -3;
    unsigned char key[16];
    KeyFromText(key_text, key);
    Aes128 aes(key);
    qd_wipe(key, sizeof key);
    aes.DecryptBlocks(input, input_length, work.get());
    const unsigned char pad = work.get()[input_length - 1];
    if (pad == 0 || pad > kBlock) return -1;
    // capacity >= input_length > plain here, and plain fits an int.
    const unsigned int plain = input_length - pad;
    std::memcpy(output, work.get(), plain);
    *output_length = static_cast<int>(plain);
    return 0;
}

int em_aes_encrypt(const unsigned char *input, unsigned int input_length, unsigned char *output,
                   unsigned int *output_length, const unsigned char *key) {
    if (input == nullptr || output == nullptr || output_length == nullptr || key == nullptr)
        return -1;
    const uint64_t need = PaddedLength(input_length);
    if (need > *output_length) return -2;
    *output_length = static_cast<unsigned int>(need);
    Aes128 aes(key);
    aes.EncryptPadded(input, input_length, output);
    return 0;
}

int em_aes_decrypt(const unsigned char *input, unsigned int input_length, unsigned char *output,
                   unsigned int *output_length, const unsigned char *key) {
    if (input == nullptr || output == nullptr || output_length == nullptr || key == nullptr ||
        input_length == 0 || input_length % kBlock != 0)
        return -1;
    if (input_length > *output_length) return -2;
    Aes128 aes(key);
    aes.DecryptBlocks(input, input_length, output);
    const unsigned char pad = output[input_length - 1];
    if (pad > kBlock) return -1;
    *output_length = input_length - pad;
    return 0;
}

}  // extern "C"
