// Wall clock and sleep through replaceable hooks.
#include "platform/qd_clock.h"

#include <time.h>
#include <unistd.h>

namespace {
qd_clock_fn g_clockHook = nullptr;
qd_sleep_fn g_sleepHook = nullptr;
}  // namespace

extern "C" {

int64_t qd_clock_now(void) {
    if (g_clockHook != nullptr) return g_clockHook();
    return static_cast<int64_t>(time(nullptr));
}

void qd_sleep_seconds(unsigned int seconds) {
    if (g_sleepHook != nullptr) {
        g_sleepHook(seconds);
        return;
    }
    sleep(seconds);
}

void qd_clock_set_hook(qd_clock_fn fn) { g_clockHook = fn; }
void qd_sleep_set_hook(qd_sleep_fn fn) { g_sleepHook = fn; }

}  // extern "C"
