// The waiting indicator's thread: waits one second, then redraws one line
// on standard error every tenth of a second until the call returns, and
// erases it. An interrupt while the line shows erases it too before the
// program ends as the signal's default action would.
#include "Progress.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace qdcli {

namespace {

const char kClearLine[] = "\r\033[K";

void WriteAll(const char *text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

struct sigaction g_previousInt;
struct sigaction g_previousTerm;

extern "C" void ClearLineAndDie(int signal) {
    // Only async-signal-safe calls here.
    WriteAll(kClearLine, sizeof kClearLine - 1);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

WaitIndicator::WaitIndicator(std::string what, bool enabled) : what_(std::move(what)) {
    if (enabled) thread_ = std::thread(&WaitIndicator::Run, this);
}

WaitIndicator::~WaitIndicator() {
    if (!thread_.joinable()) return;
    {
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

    struct sigaction clear;
    std::memset(&clear, 0, sizeof clear);
    clear.sa_handler = ClearLineAndDie;
    sigemptyset(&clear.sa_mask);
    sigaction(SIGINT, &clear, &g_previousInt);
    sigaction(SIGTERM, &clear, &g_previousTerm);

    static const char kFrames[] = "|/-\\";
    unsigned frame = 0;
    do {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        char line[256];
        const int n =
            std::snprintf(line, sizeof line, "\r%c waiting for %s ... %lld s\033[K",
                          kFrames[frame++ % 4], what_.c_str(), static_cast<long long>(seconds));
        if (n > 0) WriteAll(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    } while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; }));

    WriteAll(kClearLine, sizeof kClearLine - 1);
    sigaction(SIGINT, &g_previousInt, nullptr);
    sigaction(SIGTERM, &g_previousTerm, nullptr);
}

}  // namespace qdcli
