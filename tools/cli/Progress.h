// Waiting for the blocking library calls. A call can take up to its
// deadline (60 seconds unless --timeout says otherwise), so after the first
// second a helper thread shows a spinner and the elapsed seconds on standard
// error, and the line is cleared when the call returns; shown only when
// standard error is a terminal. And the way out: SIGINT (Ctrl-C) or SIGTERM
// cancels the call in progress instead of killing the program.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qdcli {

class WaitIndicator {
public:
    // what: e.g. "the VIP server 127.0.0.1:40121"; enabled false: does nothing.
    WaitIndicator(std::string what, bool enabled);
    ~WaitIndicator();
    WaitIndicator(const WaitIndicator &) = delete;
    WaitIndicator &operator=(const WaitIndicator &) = delete;
    // Names another server from the next redraw on (a call's collect report).
    void SetWhat(std::string what);

private:
    void Run();

    std::string what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// True when standard error is a terminal.
bool StderrIsTerminal();

// From now on SIGINT and SIGTERM cancel the library call in progress
// (QDQVR_CancelCall, from the handler) and are remembered; the program then
// ends by itself. A second signal ends it at once, as the signal would,
// clearing the indicator's line first.
void InstallCancelHandlers();
// The signal that asked to cancel, or 0.
int CancelSignal();

}  // namespace qdcli
