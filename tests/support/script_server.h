// A scripted TCP server for network tests: a thread with a listening
// socket on 127.0.0.1 (ephemeral port) that plays one script per accepted
// connection, in accept order. Each step of a script may wait for one
// complete HTTP request, then answer canned bytes (at once or in small
// pieces), keep the connection or close it (gracefully or with a reset),
// close at once, or stall. Connections beyond the script are closed at
// once. It records every request and counts connections, and stops by
// itself when its lifetime runs out.
#ifndef QD_TEST_SCRIPT_SERVER_H
#define QD_TEST_SCRIPT_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

struct ServerRequest {
    int connection = 0;  // accept order, from 0
    std::string method;
    std::string path;
    std::string head;  // request line and header lines, up to the empty line
    std::string body;  // Content-Length bytes
    std::string Header(const std::string &name) const;  // value, "" when absent
};

struct ServerStep {
    enum Kind { kAnswer, kCloseAtOnce, kStall };
    Kind kind = kAnswer;
    bool readRequest = true;  // wait for one complete request first
    std::string bytes;        // what kAnswer writes
    size_t piece = 0;         // write in pieces of this many bytes (0: at once)
    int pieceDelayMs = 0;     // pause between pieces
    int delayMs = 0;          // pause before answering; for kStall its length
    bool close = false;       // close the connection after this step
    bool reset = false;       // close with a reset instead of a FIN

    // Answers bytes and keeps the connection.
    static ServerStep Answer(std::string bytes);
    // Answers bytes, then closes.
    static ServerStep AnswerAndClose(std::string bytes);
    // Closes its side right after accepting (a FIN), answering nothing and
    // dropping whatever the peer sends until the peer closes too.
    static ServerStep CloseAtOnce();
    // Reads the request, then closes without answering (reset: with RST).
    static ServerStep CloseAfterRequest(bool reset = false);
    // Reads the request and answers nothing for ms, then closes.
    static ServerStep Stall(int ms);
};

using ConnectionScript = std::vector<ServerStep>;

class ScriptServer {
public:
    explicit ScriptServer(std::vector<ConnectionScript> scripts, int lifetimeMs = 60000);
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    uint16_t port() const { return port_; }
    int accepted() const;
    int requestCount() const;
    std::vector<ServerRequest> requests() const;
    // Waits until n connections have finished their scripts (or timeoutMs).
    bool WaitForFinished(int n, int timeoutMs) const;
    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd, int index);
    bool ReadRequest(int fd, std::string &pending, ServerRequest &out);
    bool WaitReadable(int fd, int timeoutMs);
    bool Pause(int ms);  // false when stopping

    std::vector<ConnectionScript> scripts_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int accepted_ = 0;
    int finished_ = 0;
    std::vector<ServerRequest> requests_;
    std::vector<std::thread> handlers_;
    std::thread acceptThread_;
};

// "HTTP/1.1 <status> <reason>" with Content-Length and, when connection is
// not null, a Connection line; then the body.
std::string HttpReply(int status, const std::string &body, const char *connection = "Keep-Alive");

}  // namespace qdtest

#endif  // QD_TEST_SCRIPT_SERVER_H
