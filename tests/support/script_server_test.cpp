// The scripted test server itself, driven by plain sockets: what the
// client tests rely on (framing of requests, pieces, counts, the default
// for connections beyond the script, stalls that end) must hold.
#include "support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

int Dial(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    return fd;
}

// Returns void because ASSERT_EQ needs it; a failed assertion leaves only this helper, and the
// calling test goes on.
void Send(int fd, const std::string &s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Everything up to the server's close.
std::string ReadAll(int fd) {
    // A receive error ends the loop just as a FIN does, so a reset can't be told from an orderly
    // close here.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

TEST(ScriptServer, FramesRequestsAndAnswersInPieces) {
    qdtest::ServerStep first = qdtest::ServerStep::Answer("first-reply");
    first.piece = 3;
    first.pieceDelayMs = 2;
    qdtest::ScriptServer server(
        {{first, qdtest::ServerStep::AnswerAndClose(qdtest::HttpReply(404, "x", nullptr))}});
    int fd = Dial(server.port());
    // Two requests in one write: the server must split them by length.
    Send(fd, "POST /a HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcPOST /b HTTP/1.1\r\n\r\n");
    // Returns only after the second step closes the connection, by which time both requests are
    // recorded; the counts below therefore need no WaitForFinished.
    std::string all = ReadAll(fd);
    close(fd);
    EXPECT_EQ(all, "first-reply" + qdtest::HttpReply(404, "x", nullptr));
    EXPECT_EQ(all.find("Connection"), std::string::npos);
    ASSERT_EQ(server.requestCount(), 2);
    auto requests = server.requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/a");
    EXPECT_EQ(requests[0].body, "abc");
    // Sent in lower case and asked for in mixed case, which checks that the lookup ignores case.
    EXPECT_EQ(requests[0].Header("Content-Length"), "3");
    EXPECT_EQ(requests[1].path, "/b");
    EXPECT_EQ(requests[1].body, "");
}

TEST(ScriptServer, CountsConnectionsAndClosesThoseBeyondTheScript) {
    qdtest::ScriptServer server({{qdtest::ServerStep::CloseAtOnce()}});
    for (int i = 0; i < 3; ++i) {
        int fd = Dial(server.port());
        EXPECT_EQ(ReadAll(fd), "");
        // Lets the server's draining loop end. If the socket stayed open, its handler would keep
        // reading until the deadline, 60 s by default, and the 5 s wait below would fail.
        close(fd);
    }
    EXPECT_TRUE(server.WaitForFinished(3, 5000));
    EXPECT_EQ(server.accepted(), 3);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST(ScriptServer, RecordsAnUnscriptedRequestAndStallsEnd) {
    qdtest::ScriptServer server(
        {{qdtest::ServerStep::Answer("ok")}, {qdtest::ServerStep::Stall(100)}});
    int fd = Dial(server.port());
    // The script answers only /1; /2 is read as the unscripted extra request, recorded and met
    // with a close, so the client sees just "ok".
    Send(fd, "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAll(fd), "ok");
    close(fd);
    auto start = std::chrono::steady_clock::now();
    fd = Dial(server.port());
    Send(fd, "GET /3 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAll(fd), "");
    // The clock starts before the dial, so the 100 ms stall lies wholly inside the measured span;
    // the bound of 90 leaves some slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    close(fd);
    ASSERT_EQ(server.requestCount(), 3);
    EXPECT_EQ(server.requests()[1].path, "/2");
    EXPECT_EQ(server.requests()[2].connection, 1);
}

TEST(ScriptServer, StopsByItselfWhenItsLifetimeEnds) {
    // The stall asks for 60 s, but Pause stops at the earlier deadline, so the close comes after
    // about 200 ms without a call to Stop.
    qdtest::ScriptServer server({{qdtest::ServerStep::Stall(60000)}}, /*lifetimeMs=*/200);
    int fd = Dial(server.port());
    Send(fd, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAll(fd), "");  // closed at the end of the lifetime
    close(fd);
    // Needed because the socket is closed shortly before finished_ is raised.
    EXPECT_TRUE(server.WaitForFinished(1, 5000));
}
