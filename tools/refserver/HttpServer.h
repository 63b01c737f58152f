// An httplib::Server that runs its own connection loop, so that handlers can
// see what the HTTP library hides: the raw bytes of the request (for the
// byte-exact header check), and the connection itself (to close it without
// a reply when a fault asks for that). It also closes after a reply when the
// request said "Connection: Close" in any letter case, and sets TCP_NODELAY
// on every connection.
//
// It binds its own listening socket: the port is exclusive (the library
// would set SO_REUSEPORT, so that a second server on a held port shares its
// traffic) and the backlog is the system's largest. Every connection gets a
// thread of its own, up to a limit, and its first request must arrive whole
// within a short time, so that idle or slow connections cannot keep a good
// request waiting. A Content-Length the server will not read is refused at
// once, before any body byte.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <httplib.h>

namespace refserver {

class HttpServer : public httplib::Server {
public:
    // The connection a handler runs on; valid on the handler's thread only.
    struct Connection {
        int fd = -1;
        std::string raw;  // bytes of the current request as read, bounded
        bool closeAfterReply = false;
        bool aborted = false;
        bool logged = false;  // the logger has written this request's line
        std::string note;     // what the handler wants in the log line
        // Set before routing when the request is refused at the HTTP level
        // without reading its body: the status, and what is wrong.
        int refusalStatus = 0;
        std::string refusal;
    };

    // How long a new connection may take to send its whole first request.
    static constexpr std::chrono::milliseconds kFirstRequestTime{2000};
    // Connections served at once; more wait for one of them to end.
    static constexpr size_t kMaxConnections = 1024;

    HttpServer();
    ~HttpServer() override;

    // Binds host:port (0: any free port) and listens; the bound port, or -1
    // with *error saying why (the port is held, the address is wrong).
    int Bind(const std::string &host, int port, std::string *error);
    // Closes a socket that was bound but never served (listen_after_bind
    // not called); Stop covers a serving one.
    void CloseUnserved();

    static Connection *Current();
    // Closes the current connection at once: the peer sees the end of the
    // stream without any reply.
    static void AbortCurrent();

    // Called for a request that got no reply (aborted), with its note.
    void SetUnansweredLogger(std::function<void(const Connection &)> logger) {
        unanswered_ = std::move(logger);
    }

private:
    bool process_and_close_socket(socket_t sock) override;
    bool WaitForRequest(int fd, bool buffered,
                        std::chrono::steady_clock::time_point deadline) const;
    // Looks at a parsed request head before the library reads the body.
    void PrepareRequest(httplib::Request &req, Connection &conn) const;

    std::function<void(const Connection &)> unanswered_;
};

}  // namespace refserver
