// Clocks and sleeps through replaceable hooks.
#include "platform/qd_clock.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {
// While a hook is set it stands in for the system call of its function below; null selects the
// system. These are plain globals read without a lock, so set them before other threads use the
// clock or sleep.
qd_clock_fn g_pfnClockHook = nullptr;
qd_sleep_fn g_pfnSleepHook = nullptr;
qd_clock_ms_fn g_pfnClockMsHook = nullptr;
qd_sleep_ms_fn g_pfnSleepMsHook = nullptr;
}  // namespace

extern "C" {

int64_t qd_clock_now(void) {
    if (g_pfnClockHook != nullptr) return g_pfnClockHook();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

void qd_sleep_seconds(unsigned int seconds) {
    if (g_pfnSleepHook != nullptr) {
        g_pfnSleepHook(seconds);
        return;
    }
    sleep(seconds);
}

uint32_t qd_clock_ms(void) {
    if (g_pfnClockMsHook != nullptr) return g_pfnClockMsHook();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Unsigned arithmetic makes the overflow a defined wrap modulo 2^32: 4294968 whole seconds
    // give 704, not 4294968000.
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

void qd_sleep_ms(uint32_t ulMilliseconds) {
    if (g_pfnSleepMsHook != nullptr) {
        g_pfnSleepMsHook(ulMilliseconds);
        return;
    }
    // poll with no descriptors: the sleep needs no import of its own. A
    // signal ends it early; the caller's stop test then runs.
    const uint32_t ms = ulMilliseconds < 0x7fffffffu ? ulMilliseconds : 0x7fffffffu;
    (void)poll(nullptr, 0, static_cast<int>(ms));
}

int qd_pause_ms(uint32_t ulMilliseconds, uint32_t ulSliceMs, int (*pfnStop)(void)) {
    if (g_pfnSleepHook != nullptr) {
        g_pfnSleepHook((ulMilliseconds + 999) / 1000);
        return pfnStop() != 0;
    }
    const uint32_t start = qd_clock_ms();
    for (;;) {
        // Unsigned subtraction stays right across the wrap: start 4294967290 and now 10 give 16 ms
        // waited.
        const uint32_t waited = qd_clock_ms() - start;
        if (waited >= ulMilliseconds) return 0;
        const uint32_t left = ulMilliseconds - waited;
        // The rest is measured anew each round, so a sleep that ran long or was cut short does not
        // shift the end. With 250 ms and slices of 100, the sleeps are about 100, 100 and 50.
        qd_sleep_ms(left < ulSliceMs ? left : ulSliceMs);
        if (pfnStop() != 0) return 1;
    }
}

int qd_pause_step(uint32_t ulMilliseconds, uint32_t ulSliceMs, void (*pfnWait)(uint32_t)) {
    if (g_pfnSleepHook != nullptr) {
        g_pfnSleepHook((ulMilliseconds + 999) / 1000);
        return 1;
    }
    // The millisecond hook takes precedence over pfnWait. Only pfnWait gets the whole remaining
    // time; the sleep is cut to one slice.
    if (g_pfnSleepMsHook != nullptr || pfnWait == nullptr)
        qd_sleep_ms(ulMilliseconds < ulSliceMs ? ulMilliseconds : ulSliceMs);
    else
        pfnWait(ulMilliseconds);
    return 0;
}

int qd_pause_hooked(void) { return g_pfnSleepHook != nullptr || g_pfnSleepMsHook != nullptr; }

void qd_clock_set_hook(qd_clock_fn fn) { g_pfnClockHook = fn; }
void qd_sleep_set_hook(qd_sleep_fn fn) { g_pfnSleepHook = fn; }
void qd_clock_ms_set_hook(qd_clock_ms_fn fn) { g_pfnClockMsHook = fn; }
void qd_sleep_ms_set_hook(qd_sleep_ms_fn fn) { g_pfnSleepMsHook = fn; }

}  // extern "C"
