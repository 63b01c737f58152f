// An httplib::Server that runs its own connection loop, so that handlers can
// see what the HTTP library hides: the raw bytes of the request (for the
// byte-exact header check), and the connection itself (to close it without
// a reply when a fault asks for that). It also closes after a reply when the
// request said "Connection: Close" in any letter case, and sets TCP_NODELAY
// on every connection.
#pragma once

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
    };

    HttpServer();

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
    bool WaitForRequest(int fd, bool buffered) const;

    std::function<void(const Connection &)> unanswered_;
};

}  // namespace refserver
