/*
 * Clearing of secrets (key schedules, decoded blocks, plain text in work
 * areas) before their memory goes back: a plain memset of a buffer that is
 * never read again is a dead store the optimiser may drop; the empty asm that
 * "reads" the buffer keeps it. Internal to the crypto module.
 */
#ifndef QD_CRYPTO_WIPE_H
#define QD_CRYPTO_WIPE_H

#include <cstddef>
#include <cstring>

inline void qd_wipe(void *p, size_t n) {
    if (p == nullptr || n == 0) return;
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

#endif  // QD_CRYPTO_WIPE_H
