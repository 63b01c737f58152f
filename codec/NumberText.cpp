// Decimal text of 64-bit values: one digit loop for every number the
// library writes, kept out of line so that it exists once in the shared
// object.
#include "codec/qd_number.h"

int qd_decimal_length(uint64_t ullValue) {
    int length = 1;
    while (ullValue >= 10) {
        ullValue /= 10;
        ++length;
    }
    return length;
}

int qd_decimal_length_signed(int64_t llValue) {
    return qd_decimal_length(qd_magnitude(llValue)) + (llValue < 0 ? 1 : 0);
}

char *qd_decimal_write(uint64_t ullValue, char *pEnd) {
    char *p = pEnd;
    do {
        *--p = static_cast<char>('0' + ullValue % 10);
        ullValue /= 10;
    } while (ullValue != 0);
    return p;
}

char *qd_decimal_write_signed(int64_t llValue, char *pEnd) {
    char *p = qd_decimal_write(qd_magnitude(llValue), pEnd);
    if (llValue < 0) *--p = '-';
    return p;
}
