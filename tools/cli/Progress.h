// A waiting indicator for the blocking library calls: a call can take
// about 17 seconds when a server never answers, so after the first second
// a helper thread shows a spinner and the elapsed seconds on standard error,
// and the line is cleared when the call returns. Shown only when standard
// error is a terminal.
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

}  // namespace qdcli
