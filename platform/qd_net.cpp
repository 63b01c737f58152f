// The socket layer: the system's calls behind a replaceable table of
// operations. The transport calls only the qd_net_* functions below.
#include "platform/qd_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Stores the first IPv4 address of the answer, in network byte order. *pulAddr is written only
// when the result is QD_NET_RESOLVED, so callers must test the result before using it.
int SystemResolve(const char *pszHost, uint32_t *pulAddr) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;  // the connection record holds an IPv4 address
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(pszHost, nullptr, &hints, &result);
    if (rc != 0) {
        // A name that exists but has addresses of other families only (an
        // IPv6 literal or an IPv6-only host) is told apart from an unknown
        // name.
#ifdef EAI_ADDRFAMILY
        if (rc == EAI_ADDRFAMILY) return QD_NET_NO_IPV4;
#endif
#ifdef EAI_NODATA
        if (rc == EAI_NODATA) return QD_NET_NO_IPV4;
#endif
        return QD_NET_NO_ENTRY;
    }
    // Stands when the lookup succeeds but the loop finds no usable IPv4 entry.
    int out = QD_NET_NO_IPV4;
    for (struct addrinfo *ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr &&
            ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            struct sockaddr_in sin;
            memcpy(&sin, ai->ai_addr, sizeof(sin));
            *pulAddr = sin.sin_addr.s_addr;
            out = QD_NET_RESOLVED;
            break;
        }
    }
    // The list belongs to this function only after a successful getaddrinfo, which is why the
    // error returns above free nothing.
    freeaddrinfo(result);
    return out;
}

int SystemSocket(void) {
    // Close-on-exec from the start: the descriptor must never leak into a
    // child process of the host.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Zero seconds means no time-out at all to the socket options, not an immediate one. The result is
// ignored: if the call fails, the socket keeps the time-out it had.
void SetTimeout(int fd, int option, unsigned int seconds) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = 0;
    (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

void SystemSetTimeouts(int fd, unsigned int ulSendSeconds, unsigned int ulRecvSeconds) {
    SetTimeout(fd, SO_SNDTIMEO, ulSendSeconds);
    SetTimeout(fd, SO_RCVTIMEO, ulRecvSeconds);
}

// ulAddr is already in network byte order, as qd_net_resolve and qd_net_inet_addr deliver it; only
// the port is converted here. On a non-blocking socket -1 is also the normal start of a connect:
// errno then tells, through qd_net_is_in_progress, whether to go on with qd_net_wait_connect.
int SystemConnect(int fd, uint32_t ulAddr, uint16_t usPort) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(usPort);
    sin.sin_addr.s_addr = ulAddr;
    return connect(fd, reinterpret_cast<const struct sockaddr *>(&sin), sizeof(sin)) == 0 ? 0 : -1;
}

// A send (bSend) or a receive with these flags: the bytes, 0 when the
// peer closed (a receive), or -1 with errno set.
__attribute__((noinline)) int32_t Transfer(int fd, void *pData, int32_t lLength, int flags,
                                           bool bSend) {
    if (lLength < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    if (bSend) {
        // MSG_NOSIGNAL: a server that closed a kept-alive connection yields
        // EPIPE here instead of a SIGPIPE that would end the host process.
        n = send(fd, pData, static_cast<size_t>(lLength), MSG_NOSIGNAL | flags);
    } else {
        // An orderly close (0) sets no error number; clear it first so that
        // the transport stores 0 for it rather than whatever an earlier call
        // left.
        errno = 0;
        n = recv(fd, pData, static_cast<size_t>(lLength), flags);
    }
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t SystemSend(int fd, const void *pData, int32_t lLength) {
    return Transfer(fd, const_cast<void *>(pData), lLength, 0, true);
}

int32_t SystemRecv(int fd, void *pData, int32_t lLength) {
    return Transfer(fd, pData, lLength, 0, false);
}

int SystemClose(int fd) { return close(fd); }

int SetTimeoutMs(int fd, int option, uint32_t ulMs) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ulMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>(ulMs % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// One time-out: the one in place in milliseconds (UINT32_MAX for none),
// cut to ulSliceMs when it is longer than two slices.
uint32_t SliceTimeout(int fd, int option, uint32_t ulSliceMs) {
    struct timeval tv;
    socklen_t size = sizeof(tv);
    uint32_t ms = UINT32_MAX;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &size) == 0 && (tv.tv_sec != 0 || tv.tv_usec != 0))
        ms = static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec / 1000);
    if (ms > 2 * ulSliceMs) (void)SetTimeoutMs(fd, option, ulSliceMs);
    return ms;
}

void SystemSliceTimeouts(int fd, uint32_t ulSliceMs, uint32_t *pulSendMs, uint32_t *pulRecvMs) {
    *pulSendMs = SliceTimeout(fd, SO_SNDTIMEO, ulSliceMs);
    *pulRecvMs = SliceTimeout(fd, SO_RCVTIMEO, ulSliceMs);
}

int SystemSetBlocking(int fd, int bBlocking) {
    // The flags are read first so that the other status flags of the descriptor survive the
    // change.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    flags = bBlocking != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

// Returns 0 once connected, 1 when the time passed or a signal came (ask again), and -1 on failure
// with the reason in errno.
int SystemWaitConnect(int fd, uint32_t ulMs) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    int n = poll(&pfd, 1, static_cast<int>(ulMs));
    if (n == 0 || (n < 0 && errno == EINTR)) return 1;
    if (n < 0) return -1;
    int err = 0;
    socklen_t size = sizeof(err);
    // A socket turns writable when its connect fails as well, so only SO_ERROR tells the outcome.
    // Its value goes to errno, where qd_net_errno finds it.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Returns a mask that can hold QD_NET_READY and QD_NET_WOKEN at once. A negative descriptor is
// left out of the set; with both negative the call is just a timed wait.
int SystemPoll(int fd, int bWrite, int wakeFd, uint32_t ulMs) {
    struct pollfd pfd[2];
    int n = 0;
    if (fd >= 0) {
        pfd[n].fd = fd;
        pfd[n].events = bWrite != 0 ? POLLOUT : POLLIN;
        pfd[n++].revents = 0;
    }
    if (wakeFd >= 0) {
        pfd[n].fd = wakeFd;
        pfd[n].events = POLLIN;
        pfd[n++].revents = 0;
    }
    // Values beyond the range of int wait without end, which includes the UINT32_MAX that
    // SliceTimeout returns for no time-out.
    const int timeout = ulMs > 0x7FFFFFFFu ? -1 : static_cast<int>(ulMs);
    if (poll(pfd, static_cast<nfds_t>(n), timeout) <= 0) return 0;  // time or a signal
    int out = 0;
    // Errors and hang-ups set revents too and count as ready, so the send or recv that follows
    // reports them.
    for (int i = 0; i < n; ++i)
        if (pfd[i].revents != 0) out |= pfd[i].fd == fd ? QD_NET_READY : QD_NET_WOKEN;
    return out;
}

// The initialisers are positional: their order must follow the members of qd_net_ops.
constexpr qd_net_ops kSystemOps = {SystemResolve,     SystemSocket,        SystemSetTimeouts,
                                   SystemConnect,     SystemSend,          SystemRecv,
                                   SystemClose,       SystemSliceTimeouts, SystemSetBlocking,
                                   SystemWaitConnect, SystemPoll};

// The table in use: the system's, or a copy of one set in its place (a
// pointer, so that the system's stays read-only and needs no relocation
// at load).
qd_net_ops g_stSetOps;
const qd_net_ops *g_pOps = &kSystemOps;

}  // namespace

extern "C" {

// The result is in network byte order. inet_addr gives all ones for text it cannot parse, and the
// same for 255.255.255.255.
uint32_t qd_net_inet_addr(const char *pszText) {
    if (pszText == nullptr) return QD_NET_ADDR_NONE;
    return static_cast<uint32_t>(inet_addr(pszText));
}

// Takes the bare form only: "::1" gives 1, "[::1]" gives 0. pszText must not be null.
int qd_net_is_ipv6_literal(const char *pszText) {
    struct in6_addr addr;
    return inet_pton(AF_INET6, pszText, &addr) == 1 ? 1 : 0;
}

int qd_net_resolve(const char *pszHost, uint32_t *pulAddr) {
    if (pszHost == nullptr || pulAddr == nullptr) return QD_NET_NO_ENTRY;
    return g_pOps->pfnResolve(pszHost, pulAddr);
}

int qd_net_socket(void) { return g_pOps->pfnSocket(); }

void qd_net_set_timeouts(int fd, unsigned int ulSendSeconds, unsigned int ulRecvSeconds) {
    g_pOps->pfnSetTimeouts(fd, ulSendSeconds, ulRecvSeconds);
}

int qd_net_connect(int fd, uint32_t ulAddr, uint16_t usPort) {
    return g_pOps->pfnConnect(fd, ulAddr, usPort);
}

int32_t qd_net_send(int fd, const void *pData, int32_t lLength) {
    return g_pOps->pfnSend(fd, pData, lLength);
}

int32_t qd_net_recv(int fd, void *pData, int32_t lLength) {
    return g_pOps->pfnRecv(fd, pData, lLength);
}

int qd_net_close(int fd) { return g_pOps->pfnClose(fd); }

void qd_net_slice_timeouts(int fd, uint32_t ulSliceMs, uint32_t *pulSendMs, uint32_t *pulRecvMs) {
    *pulSendMs = 0;
    *pulRecvMs = 0;
    if (g_pOps->pfnSliceTimeouts != nullptr)
        g_pOps->pfnSliceTimeouts(fd, ulSliceMs, pulSendMs, pulRecvMs);
}

int qd_net_set_blocking(int fd, int bBlocking) {
    return g_pOps->pfnSetBlocking != nullptr ? g_pOps->pfnSetBlocking(fd, bBlocking) : -1;
}

int qd_net_wait_connect(int fd, uint32_t ulMs) {
    return g_pOps->pfnWaitConnect != nullptr ? g_pOps->pfnWaitConnect(fd, ulMs) : 0;
}

int qd_net_poll(int fd, int bWrite, int wakeFd, uint32_t ulMs) {
    return g_pOps->pfnPoll != nullptr ? g_pOps->pfnPoll(fd, bWrite, wakeFd, ulMs) : QD_NET_READY;
}

int qd_net_can_poll(void) {
    return g_pOps->pfnPoll != nullptr && g_pOps->pfnSetBlocking != nullptr;
}

int qd_net_resolve_is_system(void) { return g_pOps->pfnResolve == SystemResolve; }

int qd_net_sockets_are_system(void) {
    return g_pOps->pfnSocket == SystemSocket && g_pOps->pfnRecv == SystemRecv &&
           g_pOps->pfnSend == SystemSend && g_pOps->pfnClose == SystemClose;
}

int qd_net_keep(int fd) {
    if (fd < 0 || qd_net_sockets_are_system() == 0) return -1;
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void qd_net_hang_up(int fd) {
    const int saved = errno;
    if (fd >= 0) (void)shutdown(fd, SHUT_RDWR);
    errno = saved;
}

int qd_net_block_reads(int fd, uint32_t ulRecvMs) {
    // Blocking: O_NONBLOCK is the only status flag these sockets have.
    if (g_pOps != &kSystemOps || fcntl(fd, F_SETFL, 0) != 0) return -1;
    return SetTimeoutMs(fd, SO_RCVTIMEO, ulRecvMs);
}

int32_t qd_net_recv_wait(int fd, void *pData, int32_t lLength) {
    return Transfer(fd, pData, lLength, 0, false);
}

int32_t qd_net_io_now(int fd, void *pData, int32_t lLength, int bSend) {
    if (g_pOps != &kSystemOps)
        return bSend != 0 ? g_pOps->pfnSend(fd, pData, lLength)
                          : g_pOps->pfnRecv(fd, pData, lLength);
    return Transfer(fd, pData, lLength, MSG_DONTWAIT, bSend != 0);
}

int qd_net_wait_wake(int wakeFd, uint32_t ulMs) {
    struct pollfd pfd = {wakeFd, POLLIN, 0};
    const int saved = errno;
    const int timeout = ulMs > 0x7FFFFFFFu ? -1 : static_cast<int>(ulMs);
    const bool woken = poll(&pfd, 1, timeout) > 0;
    if (woken) qd_net_wake_drain(wakeFd);
    errno = saved;
    return woken ? 1 : 0;
}

// Non-blocking, so that draining a descriptor nobody has woken returns at once instead of hanging.
int qd_net_wake_open(void) { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Wakes add up in the eventfd's counter: three before a drain leave 3, and a single read sets it
// back to 0.
void qd_net_wake(int fd) {
    const uint64_t one = 1;
    const int saved = errno;  // a signal handler may wake: errno stays
    (void)!write(fd, &one, sizeof(one));
    errno = saved;
}

void qd_net_wake_close(int fd) { (void)close(fd); }

int qd_net_same_host(const char *a, const char *b, size_t lRoom) {
    const size_t n = strnlen(a, lRoom);
    return strnlen(b, lRoom) == n && memcmp(a, b, n) == 0;
}

// Needed after QD_NET_WOKEN: until the counter is read, each further qd_net_poll on this
// descriptor returns immediately.
void qd_net_wake_drain(int fd) {
    uint64_t count;
    const int saved = errno;
    (void)!read(fd, &count, sizeof(count));
    errno = saved;
}

int qd_net_errno(void) { return errno; }

int qd_net_is_retryable(int err) {
    if (err == EINTR || err == EAGAIN) return 1;
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
    if (err == EWOULDBLOCK) return 1;
#endif
    return 0;
}

int qd_net_is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Reads the live errno, so call it right after the failed operation. EINTR is rewritten to EAGAIN,
// so later tests see a signal and an expired slice as the same case.
int qd_net_wait_cut(void) {
    if (errno != EINTR && !qd_net_is_timeout(errno)) return 0;
    errno = EAGAIN;
    return 1;
}

// EINTR belongs here because an interrupted connect carries on in the background; it is to be
// waited for, not started again.
int qd_net_is_in_progress(int err) { return err == EINPROGRESS || err == EINTR; }

void qd_net_set_timed_out(void) { errno = ETIMEDOUT; }

const qd_net_ops *qd_net_system_ops(void) { return &kSystemOps; }

void qd_net_set_ops(const qd_net_ops *pOps) {
    if (pOps == nullptr) {
        g_pOps = &kSystemOps;
        return;
    }
    g_stSetOps = *pOps;
    g_pOps = &g_stSetOps;
}

}  // extern "C"
