// Integer facts used across the library, written once: the two's-complement
// reading of unsigned bits, the magnitude of a signed value, and the decimal
// text of a 64-bit value (its length, and its digits). Every decimal number
// the library writes (JSON bodies, Content-Length lines) comes from here.
#ifndef QD_CODEC_NUMBER_H
#define QD_CODEC_NUMBER_H

#include <limits>
#include <type_traits>

#include <stdint.h>

// The signed value whose two's-complement bits are u, without an
// out-of-range conversion.
template <typename Signed, typename Unsigned>
constexpr Signed qd_to_signed(Unsigned u) {
    static_assert(std::is_signed<Signed>::value && std::is_unsigned<Unsigned>::value &&
                      sizeof(Signed) == sizeof(Unsigned),
                  "a signed and an unsigned type of one width");
    return u <= static_cast<Unsigned>(std::numeric_limits<Signed>::max())
               ? static_cast<Signed>(u)
               : static_cast<Signed>(-static_cast<Signed>(static_cast<Unsigned>(~u)) - 1);
}

// |value| in the unsigned type of its width, defined for the most negative
// value too.
template <typename Signed>
constexpr typename std::make_unsigned<Signed>::type qd_magnitude(Signed value) {
    using Unsigned = typename std::make_unsigned<Signed>::type;
    return value < 0 ? static_cast<Unsigned>(0u - static_cast<Unsigned>(value))
                     : static_cast<Unsigned>(value);
}

// Room for the decimal text of any 64-bit value, sign included.
#define QD_DECIMAL_ROOM 24

// Characters of the decimal text of a value (a sign included).
int qd_decimal_length(uint64_t ullValue);
int qd_decimal_length_signed(int64_t llValue);

// Writes the decimal text right-aligned ending just before pEnd (no NUL)
// and returns its first character.
char *qd_decimal_write(uint64_t ullValue, char *pEnd);
char *qd_decimal_write_signed(int64_t llValue, char *pEnd);

#endif  // QD_CODEC_NUMBER_H
