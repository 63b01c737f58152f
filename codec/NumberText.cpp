// Decimal text of 64-bit values: one digit loop for every number the
// library writes, kept out of line so that it exists once in the shared
// object.
#include "codec/qd_number.h"

namespace {

// x / 10 for every 32-bit x, as the multiplication a compiler makes of it
// when it optimises for speed (at -Os it calls the C runtime's division).
inline uint32_t Tenth(uint32_t x) {
    return static_cast<uint32_t>((static_cast<uint64_t>(x) * 0xCCCCCCCDu) >> 35);
}

// Takes the last decimal digit off a value: *value becomes *value / 10 and
// the digit is returned. Where the compiler has 128-bit products (64-bit
// targets), as one multiplication (at -Os a 64-bit division would be a
// divide instruction, some 40 cycles a digit); else long division in
// 16-bit steps, each a 32-bit division by 10: a 64-bit division would be a
// call into the C runtime on 32-bit targets.
#if defined(__SIZEOF_INT128__)
unsigned TakeDigit(uint64_t *value) {
    __extension__ typedef unsigned __int128 Product;
    const uint64_t tenth =
        static_cast<uint64_t>((static_cast<Product>(*value) * 0xCCCCCCCCCCCCCCCDull) >> 67);
    const unsigned digit = static_cast<unsigned>(*value - tenth * 10u);
    *value = tenth;
    return digit;
}
#else
unsigned TakeDigit(uint64_t *value) {
    const uint32_t high = static_cast<uint32_t>(*value >> 32);
    const uint32_t low = static_cast<uint32_t>(*value);
    const uint32_t highTenth = Tenth(high);
    const uint32_t middle = (high - highTenth * 10u) << 16 | low >> 16;
    const uint32_t middleTenth = Tenth(middle);
    const uint32_t bottom = (middle - middleTenth * 10u) << 16 | (low & 0xFFFFu);
    const uint32_t bottomTenth = Tenth(bottom);
    *value = static_cast<uint64_t>(highTenth) << 32 | middleTenth << 16 | bottomTenth;
    return bottom - bottomTenth * 10u;
}
#endif

}  // namespace

int qd_decimal_length(uint64_t ullValue) {
    char room[QD_DECIMAL_ROOM];
    return static_cast<int>(room + sizeof room - qd_decimal_write(ullValue, room + sizeof room));
}

int qd_decimal_length_signed(int64_t llValue) {
    return qd_decimal_length(qd_magnitude(llValue)) + (llValue < 0 ? 1 : 0);
}

char *qd_decimal_write(uint64_t ullValue, char *pEnd) {
    char *p = pEnd;
    while ((ullValue >> 32) != 0) *--p = static_cast<char>('0' + TakeDigit(&ullValue));
    uint32_t value = static_cast<uint32_t>(ullValue);
    do {
        const uint32_t tenth = Tenth(value);
        *--p = static_cast<char>('0' + (value - tenth * 10u));
        value = tenth;
    } while (value != 0);
    return p;
}

char *qd_decimal_write_signed(int64_t llValue, char *pEnd) {
    char *p = qd_decimal_write(qd_magnitude(llValue), pEnd);
    if (llValue < 0) *--p = '-';
    return p;
}
