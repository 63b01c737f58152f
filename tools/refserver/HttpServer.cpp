// The connection loop of the reference server (see HttpServer.h). It does
// what the HTTP library's own loop does (keep-alive count and idle timeout,
// read and write timeouts, stop when the server stops) over a stream that
// records the bytes it hands out.
#include "HttpServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace refserver {
namespace {

thread_local HttpServer::Connection *tlCurrent = nullptr;

// Enough for any header the library writes and then some; a longer request
// is still served, only the recorded bytes stop there.
constexpr size_t kMaxRecorded = 64 * 1024;

bool PollFor(int fd, short events, time_t sec, time_t usec) {
    pollfd p{fd, events, 0};
    const int ms = static_cast<int>(sec * 1000 + usec / 1000);
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void AddressOf(int fd, bool peer, std::string &ip, int &port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (r != 0) return;
    char host[NI_MAXHOST] = {0}, serv[NI_MAXSERV] = {0};
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof host, serv,
                      sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

class RecordingStream : public httplib::Stream {
public:
    RecordingStream(int fd, time_t rs, time_t rus, time_t ws, time_t wus, std::string &raw)
        : fd_(fd), rs_(rs), rus_(rus), ws_(ws), wus_(wus), raw_(raw) {}

    bool is_readable() const override { return begin_ < end_ || PollFor(fd_, POLLIN, rs_, rus_); }
    bool is_writable() const override { return PollFor(fd_, POLLOUT, ws_, wus_); }

    ssize_t read(char *ptr, size_t size) override {
        if (begin_ == end_) {
            if (!PollFor(fd_, POLLIN, rs_, rus_)) return -1;
            ssize_t n;
            do {
                n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t k = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, k);
        if (raw_.size() < kMaxRecorded)
            raw_.append(buffer_ + begin_, std::min(k, kMaxRecorded - raw_.size()));
        begin_ += k;
        return static_cast<ssize_t>(k);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        AddressOf(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        AddressOf(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    bool Buffered() const { return begin_ < end_; }

private:
    int fd_;
    time_t rs_, rus_, ws_, wus_;
    std::string &raw_;
    char buffer_[4096];
    size_t begin_ = 0, end_ = 0;
};

}  // namespace

HttpServer::HttpServer() = default;

HttpServer::Connection *HttpServer::Current() { return tlCurrent; }

void HttpServer::AbortCurrent() {
    if (!tlCurrent || tlCurrent->aborted) return;
    tlCurrent->aborted = true;
    ::shutdown(tlCurrent->fd, SHUT_RDWR);
}

bool HttpServer::WaitForRequest(int fd, bool buffered) const {
    if (buffered) return true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
        // Short slices, so that a stopping server ends idle connections soon.
        if (PollFor(fd, POLLIN, 0, 100000)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection conn;
    conn.fd = sock;
    tlCurrent = &conn;
    RecordingStream strm(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                         write_timeout_usec_, conn.raw);
    bool ret = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!WaitForRequest(sock, strm.Buffered())) break;
        conn.raw.clear();
        conn.closeAfterReply = false;
        conn.logged = false;
        conn.note.clear();
        bool closed = false;
        ret = process_request(strm, left == 1, closed, [&conn](httplib::Request &req) {
            // The library compares "close" case-sensitively; the Shub request
            // says "Close". Normalise it so the reply says "Connection: close".
            const std::string value = req.get_header_value("Connection");
            if (::strcasecmp(value.c_str(), "close") == 0) {
                conn.closeAfterReply = true;
                req.headers.erase("Connection");
                req.headers.emplace("Connection", "close");
            }
        });
        if (conn.aborted && !conn.logged && unanswered_) unanswered_(conn);
        if (!ret || closed || conn.closeAfterReply || conn.aborted) break;
    }
    tlCurrent = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace refserver
