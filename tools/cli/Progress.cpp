// The waiting indicator's thread: waits one second, then redraws one line
// on standard error every tenth of a second until the call returns, and
// erases it. And the cancel handlers: everything they touch is a lock-free
// atomic or an async-signal-safe call.
#include "Progress.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "qdqvr.h"

namespace qdcli {

namespace {

const char kClearLine[] = "\r\033[K";

// A short write continues with the remainder; a failed or zero-byte write drops it instead of
// looping. Using nothing but write() lets OnCancelSignal call this as well.
void WriteAll(const char *text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

std::atomic<int> g_cancelSignal{0};
std::atomic<bool> g_lineShown{false};

extern "C" void OnCancelSignal(int signal) {
    int none = 0;
    // The exchange succeeds for the first signal alone, so CancelSignal() keeps that one even when
    // a different signal follows. A later signal falls through to the default action; raised
    // inside its own handler, it stays blocked until this function returns.
    if (g_cancelSignal.compare_exchange_strong(none, signal)) {
        QDQVR_CancelCall();
        return;
    }
    if (g_lineShown.load()) WriteAll(kClearLine, sizeof kClearLine - 1);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void InstallCancelHandlers() {
    struct sigaction cancel;
    // Zeroed flags leave SA_RESTART unset, so these handlers do not ask for interrupted system
    // calls to be restarted.
    std::memset(&cancel, 0, sizeof cancel);
    cancel.sa_handler = OnCancelSignal;
    sigemptyset(&cancel.sa_mask);
    sigaction(SIGINT, &cancel, nullptr);
    sigaction(SIGTERM, &cancel, nullptr);
}

int CancelSignal() { return g_cancelSignal.load(); }

WaitIndicator::WaitIndicator(std::string what, bool enabled) : what_(std::move(what)) {
    if (enabled) thread_ = std::thread(&WaitIndicator::Run, this);
}

void WaitIndicator::SetWhat(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = std::move(what);
}

WaitIndicator::~WaitIndicator() {
    if (!thread_.joinable()) return;
    {
        // Setting the flag under the mutex keeps Run from missing the wake-up between its test and
        // its wait. The join must finish before the members Run uses are destroyed.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void WaitIndicator::Run() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) return;

    // Set before the first draw and reset only after the erase, so a second signal in between
    // still clears the line.
    g_lineShown = true;
    static const char kFrames[] = "|/-\\";
    unsigned frame = 0;
    do {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        char line[256];
        const int n =
            std::snprintf(line, sizeof line, "\r%c waiting for %s ... %lld s\033[K",
                          kFrames[frame++ % 4], what_.c_str(), static_cast<long long>(seconds));
        // snprintf returns the untruncated length: for a 300-byte line it gives 300 while the
        // buffer holds 255 characters, so the write is capped there.
        if (n > 0) WriteAll(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    } while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; }));

    WriteAll(kClearLine, sizeof kClearLine - 1);
    g_lineShown = false;
}

}  // namespace qdcli
