// The connection loop of the reference server (see HttpServer.h). It does
// what the HTTP library's own loop does (keep-alive count and idle timeout,
// read and write timeouts, stop when the server stops) over a stream that
// records the bytes it hands out, and adds the listening socket, the thread
// per connection and the limits on how long a request may take to arrive.
#include "HttpServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "HttpCheck.h"

namespace refserver {
namespace {

using Clock = std::chrono::steady_clock;

thread_local HttpServer::Connection *tlCurrent = nullptr;

// Enough for any header the library writes and then some; a longer request
// is still served, only the recorded bytes stop there.
constexpr size_t kMaxRecorded = 64 * 1024;
// A thread with no connection to serve for this long ends.
constexpr std::chrono::seconds kIdleThreadLife{10};
// After refusing a request it did not read whole, the server reads and
// drops what the client still sends for at most this long before closing:
// closing with unread bytes would reset the connection and could destroy
// the reply before the client reads it.
constexpr std::chrono::milliseconds kLingerTime{2000};

// Waits for the events on fd until the deadline.
bool PollUntil(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000000)));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

Clock::duration Duration(time_t sec, time_t usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// The largest accept queue the system allows (the kernel caps any larger
// value to it, silently).
int ListenBacklog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int n = 0;
    if (in >> n && n > 0) return n;
    return SOMAXCONN;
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
    RecordingStream(int fd, Clock::duration readTimeout, Clock::duration writeTimeout,
                    std::string &raw)
        : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout), raw_(raw) {}

    // Reads fail once the deadline has passed, whatever the read timeout.
    void SetReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    void ClearReadDeadline() { deadline_ = Clock::time_point::max(); }

    bool is_readable() const override { return begin_ < end_ || WaitReadable(); }
    bool is_writable() const override {
        return PollUntil(fd_, POLLOUT, Clock::now() + writeTimeout_);
    }

    ssize_t read(char *ptr, size_t size) override {
        if (begin_ == end_) {
            if (!WaitReadable()) return -1;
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
    bool WaitReadable() const {
        const Clock::time_point byTimeout = Clock::now() + readTimeout_;
        return PollUntil(fd_, POLLIN, std::min(byTimeout, deadline_));
    }

    int fd_;
    Clock::duration readTimeout_, writeTimeout_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::string &raw_;
    char buffer_[4096];
    size_t begin_ = 0, end_ = 0;
};

// Runs each connection on a thread of its own while fewer than max are busy.
// A connection holds its thread while it waits for its requests, so in a
// small fixed pool a few idle clients would keep every other one waiting.
// Threads with nothing to do for a while end.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t max) : max_(max) {}
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::list<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(fn));
            ended.splice(ended.end(), ended_);
            if (idle_ < jobs_.size() && threads_.size() < max_) Spawn();
        }
        work_.notify_one();
        for (std::thread &t : ended) t.join();
    }

    void shutdown() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (joined_) return;
        shutdown_ = true;
        work_.notify_all();
        // A job no thread could be started for is run here, so that its
        // socket is closed.
        while (threads_.empty() && !jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        ended_cv_.wait(lock, [this] { return threads_.empty(); });
        std::list<std::thread> ended;
        ended.splice(ended.end(), ended_);
        joined_ = true;
        lock.unlock();
        for (std::thread &t : ended) t.join();
    }

private:
    using Slot = std::list<std::thread>::iterator;

    // Under the lock. Without a thread the job waits for a running one.
    void Spawn() {
        threads_.emplace_back();
        const Slot self = std::prev(threads_.end());
        try {
            *self = std::thread([this, self] { Work(self); });
        } catch (const std::system_error &) {
            threads_.erase(self);
        }
    }

    void Work(Slot self) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            const bool woken = work_.wait_for(lock, kIdleThreadLife,
                                              [this] { return !jobs_.empty() || shutdown_; });
            --idle_;
            if (jobs_.empty()) {
                if (shutdown_ || !woken) break;
                continue;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        // Joined by the next enqueue or by shutdown.
        ended_.splice(ended_.end(), threads_, self);
        ended_cv_.notify_all();
    }

    const size_t max_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_cv_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;  // running Work
    std::list<std::thread> ended_;    // left Work, not yet joined
    size_t idle_ = 0;
    bool shutdown_ = false;
    bool joined_ = false;
};

bool AllDigits(const std::string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HttpServer::HttpServer() {
    new_task_queue = [] { return new ConnectionPool(kMaxConnections); };
    // A request refused while its head was read is answered before the
    // library reads any body; the error handler writes the reason.
    set_pre_routing_handler([](const httplib::Request &, httplib::Response &res) {
        const Connection *c = Current();
        if (!c || c->refusalStatus == 0) return HandlerResponse::Unhandled;
        res.status = c->refusalStatus;
        return HandlerResponse::Handled;
    });
}

HttpServer::~HttpServer() = default;

int HttpServer::Bind(const std::string &host, int port, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return -1;
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(port);
    const int gai =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) return fail(std::string("the address does not resolve: ") + gai_strerror(gai));
    int fd = -1, lastError = EADDRNOTAVAIL;
    for (addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // SO_REUSEADDR lets a restarted server take its port while old
        // connections linger in TIME_WAIT; unlike SO_REUSEPORT it never
        // lets a second socket listen on a port that one listens on.
        const int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ai->ai_family == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        }
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, ListenBacklog()) != 0) {
            lastError = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        return fail(lastError == EADDRINUSE ? std::string("the port is already in use")
                                            : std::string(std::strerror(lastError)));
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int bound = -1;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        if (addr.ss_family == AF_INET)
            bound = ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
        else if (addr.ss_family == AF_INET6)
            bound = ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    }
    if (bound <= 0) {
        ::close(fd);
        return fail("the bound port cannot be read");
    }
    svr_sock_ = fd;
    return bound;
}

void HttpServer::CloseUnserved() {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
}

void HttpServer::SetErrorHandler(HandlerWithResponse handler) {
    set_error_handler(
        HandlerWithResponse([handler](const httplib::Request &req, httplib::Response &res) {
            Connection *c = Current();
            const bool readWhole =
                c == nullptr || c->refusalStatus != 0 ||
                (c->headRead && !c->chunked &&
                 static_cast<long long>(req.body.size()) == std::max(c->bodyLength, 0ll)) ||
                (c->headRead && c->chunked && res.status != 400);
            if (!readWhole) {
                c->readCut = true;
                c->closeAfterReply = true;
                res.set_header("Connection", "close");
            }
            return handler(req, res);
        }));
}

namespace {

// The n-th (0-based) word of the request line in the recorded bytes.
std::string RequestLineWord(const std::string &raw, int n) {
    const size_t end = std::min(raw.find_first_of("\r\n"), raw.size());
    size_t begin = 0;
    for (int k = 0; k < n && begin < end; ++k) {
        begin = raw.find(' ', begin);
        if (begin == std::string::npos || begin >= end) return "";
        ++begin;
    }
    const size_t space = raw.find(' ', begin);
    return raw.substr(begin, std::min(space, end) - begin);
}

}  // namespace

std::string HttpServer::MethodOf(const httplib::Request &req, const Connection *conn) {
    std::string method = req.method;
    if (method.empty() && conn != nullptr) method = RequestLineWord(conn->raw, 0);
    return method.empty() ? "-" : Printable(method, 16);
}

std::string HttpServer::TargetOf(const httplib::Request &req, const Connection *conn) {
    std::string target = req.method.empty() ? std::string() : req.path;
    if (req.method.empty() && conn != nullptr) target = RequestLineWord(conn->raw, 1);
    return target.empty() ? "-" : Printable(target, 160);
}

HttpServer::Connection *HttpServer::Current() { return tlCurrent; }

void HttpServer::AbortCurrent() {
    if (!tlCurrent || tlCurrent->aborted) return;
    tlCurrent->aborted = true;
    ::shutdown(tlCurrent->fd, SHUT_RDWR);
}

bool HttpServer::WaitForRequest(int fd, bool buffered, Clock::time_point deadline) const {
    if (buffered) return true;
    while (svr_sock_ != INVALID_SOCKET) {
        // Short slices, so that a stopping server ends idle connections soon.
        if (PollUntil(fd, POLLIN,
                      std::min(deadline, Clock::now() + std::chrono::milliseconds(100))))
            return true;
        if (Clock::now() >= deadline) return false;
    }
    return false;
}

void HttpServer::PrepareRequest(httplib::Request &req, Connection &conn) const {
    conn.headRead = true;
    conn.chunked = ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
    // The library compares "close" case-sensitively; the Shub request says
    // "Close". Normalise it so the reply says "Connection: close".
    auto closeAfterReply = [&] {
        conn.closeAfterReply = true;
        req.headers.erase("Connection");
        req.headers.emplace("Connection", "close");
    };
    if (::strcasecmp(req.get_header_value("Connection").c_str(), "close") == 0) closeAfterReply();

    // Both servers take bodies as raw bytes and never look at their type
    // (the service paths check the header bytes themselves). Left in, the
    // type would make the library cap a form-encoded body at 8 KiB (curl's
    // default type) and take multipart ones apart.
    req.headers.erase("Content-Type");

    if (!req.has_header("Content-Length")) return;
    const std::string length = req.get_header_value("Content-Length");
    std::string refusal;
    int status = 0;
    if (!AllDigits(length)) {
        status = 400;
        refusal = "Content-Length \"" + Printable(length) + "\" is not a length in decimal digits";
    } else if (length.size() > 19 || std::stoull(length) > payload_max_length_) {
        status = 413;
        refusal = "body of " + Printable(length) + " bytes is longer than the limit of " +
                  std::to_string(payload_max_length_) + " bytes";
    }
    if (status == 0) {
        conn.bodyLength = static_cast<long long>(std::stoull(length));
        return;
    }
    // Refused before any body byte is read (the library would wait for the
    // bytes it was promised): no body for the library, no "100 Continue",
    // and the connection ends after the reply.
    conn.refusalStatus = status;
    conn.refusal = refusal;
    req.headers.erase("Content-Length");
    req.headers.erase("Expect");
    closeAfterReply();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection conn;
    conn.fd = sock;
    AddressOf(sock, true, conn.peerIp, conn.peerPort);
    tlCurrent = &conn;
    RecordingStream strm(sock, Duration(read_timeout_sec_, read_timeout_usec_),
                         Duration(write_timeout_sec_, write_timeout_usec_), conn.raw);
    // The first request must arrive whole soon after the connection opens;
    // later ones may idle up to the keep-alive timeout before they start.
    Clock::time_point deadline = Clock::now() + firstRequestTime_;
    strm.SetReadDeadline(deadline);
    bool ret = false;
    bool unreadBody = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!WaitForRequest(sock, strm.Buffered(), deadline)) break;
        conn.raw.clear();
        conn.closeAfterReply = false;
        conn.logged = false;
        conn.note.clear();
        conn.refusalStatus = 0;
        conn.refusal.clear();
        conn.headRead = false;
        conn.bodyLength = -1;
        conn.chunked = false;
        conn.readCut = false;
        bool closed = false;
        ret = process_request(strm, left == 1, closed,
                              [this, &conn](httplib::Request &req) { PrepareRequest(req, conn); });
        strm.ClearReadDeadline();
        unreadBody = conn.refusalStatus != 0 || conn.readCut;
        if (conn.aborted && !conn.logged && unanswered_) unanswered_(conn);
        if (!ret || closed || conn.closeAfterReply || conn.aborted) break;
        deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    }
    tlCurrent = nullptr;
    if (unreadBody && !conn.aborted) {
        ::shutdown(sock, SHUT_WR);
        const Clock::time_point end = Clock::now() + kLingerTime;
        char sink[4096];
        while (PollUntil(sock, POLLIN, end) && ::recv(sock, sink, sizeof sink, 0) > 0) {
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace refserver
