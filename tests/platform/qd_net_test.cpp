// The socket layer against real loopback sockets: address conversion, IPv4
// resolution, close-on-exec sockets with their time-outs, and a send to a
// vanished peer that must fail with an error instead of a SIGPIPE.
#include "platform/qd_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/script_server.h"

namespace {

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

int ConnectedSocket(uint16_t port) {
    int fd = qd_net_socket();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(qd_net_connect(fd, Loopback(), port), 0);
    return fd;
}

}  // namespace

TEST(QdNet, DottedAddressConversion) {
    EXPECT_EQ(qd_net_inet_addr("127.0.0.1"), Loopback());
    EXPECT_EQ(qd_net_inet_addr("10.1.2.3"), htonl(0x0A010203));
    for (const char *bad : {"localhost", "1.2.3.4.5", "256.1.1.1", "", "::1"})
        EXPECT_EQ(qd_net_inet_addr(bad), QD_NET_ADDR_NONE) << bad;
    EXPECT_EQ(qd_net_inet_addr(nullptr), QD_NET_ADDR_NONE);
}

TEST(QdNet, ResolvesToIPv4OnlyAndTellsIPv6Apart) {
    uint32_t addr = 0;
    ASSERT_EQ(qd_net_resolve("localhost", &addr), QD_NET_RESOLVED);
    EXPECT_EQ(addr, Loopback());
    // An IPv6 literal is a known name without an IPv4 address.
    addr = 7;
    EXPECT_EQ(qd_net_resolve("::1", &addr), QD_NET_NO_IPV4);
    EXPECT_EQ(addr, 7u);
    EXPECT_EQ(qd_net_resolve(nullptr, &addr), QD_NET_NO_ENTRY);
}

TEST(QdNet, SocketIsCloseOnExecWithTheTransportTimeouts) {
    int fd = qd_net_socket();
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    qd_net_set_timeouts(fd, QD_NET_SEND_TIMEOUT_SECONDS, QD_NET_RECV_TIMEOUT_SECONDS);
    timeval tv = {0, 0};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 10);
    EXPECT_EQ(tv.tv_usec, 0);
    len = sizeof(tv);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(qd_net_close(fd), 0);
}

TEST(QdNet, ExchangesBytesAndSeesTheServerClose) {
    qdtest::ScriptServer server({{qdtest::ServerStep::AnswerAndClose("pong")}});
    int fd = ConnectedSocket(server.port());
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nping";
    EXPECT_EQ(qd_net_send(fd, request.data(), static_cast<int32_t>(request.size())),
              static_cast<int32_t>(request.size()));
    char buf[16] = {0};
    EXPECT_EQ(qd_net_recv(fd, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "pong");
    EXPECT_EQ(qd_net_recv(fd, buf, sizeof(buf)), 0);
    qd_net_close(fd);
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].body, "ping");
}

TEST(QdNet, ReceiveTimeoutIsRetryable) {
    qdtest::ScriptServer server({{qdtest::ServerStep::Stall(5000)}});
    int fd = ConnectedSocket(server.port());
    timeval tv = {0, 50 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[8];
    EXPECT_EQ(qd_net_recv(fd, buf, sizeof(buf)), -1);
    EXPECT_TRUE(qd_net_is_retryable(qd_net_errno()));
    qd_net_close(fd);
}

TEST(QdNet, RetryableErrors) {
    EXPECT_TRUE(qd_net_is_retryable(EINTR));
    EXPECT_TRUE(qd_net_is_retryable(EAGAIN));
    EXPECT_TRUE(qd_net_is_retryable(EWOULDBLOCK));
    for (int err : {0, EPIPE, ECONNRESET, ECONNREFUSED, EBADF})
        EXPECT_FALSE(qd_net_is_retryable(err));
}

// With SIGPIPE at its default disposition a plain send would end this
// process; the layer's send must report EPIPE or ECONNRESET instead.
TEST(QdNet, SendToAResetPeerFailsWithoutSignal) {
    signal(SIGPIPE, SIG_DFL);
    qdtest::ScriptServer server({{qdtest::ServerStep::CloseAfterRequest(/*reset=*/true)}});
    int fd = ConnectedSocket(server.port());
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_GT(qd_net_send(fd, request.data(), static_cast<int32_t>(request.size())), 0);
    ASSERT_TRUE(server.WaitForFinished(1, 5000));
    int32_t rc = 0;
    for (int i = 0; i < 200 && rc >= 0; ++i) {  // until the reset has arrived
        rc = qd_net_send(fd, request.data(), static_cast<int32_t>(request.size()));
        if (rc >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(rc, -1);
    int err = qd_net_errno();
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
    qd_net_close(fd);
}

namespace {
int FailingSocket() {
    errno = EMFILE;
    return -1;
}
}  // namespace

TEST(QdNet, OperationsCanBeReplacedAndRestored) {
    qd_net_ops ops = *qd_net_system_ops();
    ops.pfnSocket = FailingSocket;
    qd_net_set_ops(&ops);
    EXPECT_EQ(qd_net_socket(), -1);
    EXPECT_EQ(qd_net_errno(), EMFILE);
    qd_net_set_ops(nullptr);
    int fd = qd_net_socket();
    EXPECT_GE(fd, 0);
    qd_net_close(fd);
}

// The slicing reports the time-outs it replaced and leaves none longer
// than the slice; one already shorter stays. A table without the added
// members (as a test or fuzzer may still write it) keeps plain calls.
TEST(QdNet, TimeoutsCutIntoSlicesAndTablesWithoutTheAddedMembers) {
    int fd = qd_net_socket();
    ASSERT_GE(fd, 0);
    uint32_t sendMs = 1, recvMs = 1;
    qd_net_slice_timeouts(fd, 50, &sendMs, &recvMs);
    EXPECT_EQ(sendMs, UINT32_MAX);  // none set yet
    EXPECT_EQ(recvMs, UINT32_MAX);
    qd_net_set_timeouts(fd, QD_NET_SEND_TIMEOUT_SECONDS, QD_NET_RECV_TIMEOUT_SECONDS);
    qd_net_slice_timeouts(fd, 50, &sendMs, &recvMs);
    EXPECT_EQ(sendMs, 10000u);
    EXPECT_EQ(recvMs, 2000u);
    // The system keeps time-outs in its own ticks: 50 ms may read back a
    // little longer. A time-out of at most two slices is left as it is.
    qd_net_slice_timeouts(fd, 30, &sendMs, &recvMs);
    EXPECT_GE(sendMs, 50u);
    EXPECT_LT(sendMs, 60u);
    EXPECT_GE(recvMs, 50u);
    EXPECT_LT(recvMs, 60u);
    timeval tv = {0, 0};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_LT(tv.tv_sec * 1000 + tv.tv_usec / 1000, 80);

    EXPECT_EQ(qd_net_set_blocking(fd, 0), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(qd_net_set_blocking(fd, 1), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    qd_net_ops seven = {};
    const qd_net_ops *system = qd_net_system_ops();
    seven.pfnSocket = system->pfnSocket;
    seven.pfnClose = system->pfnClose;
    qd_net_set_ops(&seven);
    qd_net_slice_timeouts(fd, 50, &sendMs, &recvMs);
    EXPECT_EQ(sendMs, 0u);  // every expiry counts in full
    EXPECT_EQ(recvMs, 0u);
    EXPECT_EQ(qd_net_set_blocking(fd, 0), -1);
    EXPECT_EQ(qd_net_wait_connect(fd, 10), 0);
    qd_net_set_ops(nullptr);
    EXPECT_EQ(qd_net_close(fd), 0);
}

TEST(QdNet, TimeoutAndConnectInProgressErrors) {
    EXPECT_TRUE(qd_net_is_timeout(EAGAIN));
    EXPECT_TRUE(qd_net_is_timeout(EWOULDBLOCK));
    EXPECT_FALSE(qd_net_is_timeout(EINTR));
    EXPECT_TRUE(qd_net_is_in_progress(EINPROGRESS));
    EXPECT_FALSE(qd_net_is_in_progress(ECONNREFUSED));
    qd_net_set_timed_out();
    EXPECT_EQ(qd_net_errno(), ETIMEDOUT);
}
