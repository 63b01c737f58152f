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
// within a time (10 s by default: a lost SYN-ACK alone costs a client 1 s),
// so that idle connections cannot hold threads for ever. A Content-Length
// the server will not read is refused at once, before any body byte. A
// request the HTTP layer could not read whole (a header line past its
// limit, a body cut short) ends its connection after the reply: what
// follows in the stream is no request.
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
        std::string peerIp;   // the client's address and port, "" and -1 if unknown
        int peerPort = -1;
        // The request's head was read whole (and looked at by PrepareRequest);
        // the body it announced: its length (-1: none), or chunked.
        bool headRead = false;
        long long bodyLength = -1;
        bool chunked = false;
        bool readCut = false;  // not read whole: the stream's place is lost
        // Set before routing when the request is refused at the HTTP level
        // without reading its body: the status, and what is wrong.
        int refusalStatus = 0;
        std::string refusal;
    };

    // How long a new connection may take by default to send its whole
    // first request, counted from the accept.
    static constexpr std::chrono::milliseconds kFirstRequestTime{10000};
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

    void SetFirstRequestTime(std::chrono::milliseconds time) { firstRequestTime_ = time; }

    // The handler of error replies (a status of 400 or more without a body:
    // no route, and the HTTP layer's refusals). Before it runs, a request
    // that was not read whole is marked to end its connection, and the
    // reply says so.
    void SetErrorHandler(HandlerWithResponse handler);

    // The request line's method and target for the log, also of a request
    // whose head the HTTP layer could not parse (taken from its bytes).
    static std::string MethodOf(const httplib::Request &req, const Connection *conn);
    static std::string TargetOf(const httplib::Request &req, const Connection *conn);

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
    std::chrono::milliseconds firstRequestTime_ = kFirstRequestTime;
};

}  // namespace refserver
