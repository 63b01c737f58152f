/*
 * The small layer in front of the system's sockets, shaped by what the
 * query client's transport needs: dotted IPv4 conversion, IPv4 name
 * resolution, TCP sockets opened close-on-exec with send and receive
 * time-outs, connect, send (never raising SIGPIPE), receive, close and the
 * system error number; and for bounded, cancellable calls: time-outs cut
 * into short slices, a non-blocking connect and the wait for it.
 *
 * Every system call goes through a table of operations that tests may
 * replace, so that failures the system does not produce on demand (a socket
 * that cannot be created, a resolver error) can be provoked, and time-outs
 * shortened. Not exported from the shared object.
 */
#ifndef QD_PLATFORM_NET_H
#define QD_PLATFORM_NET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the resolve operation. */
enum {
    QD_NET_RESOLVED = 0,
    QD_NET_NO_ENTRY = -1, /* the name is unknown, or the resolver failed */
    QD_NET_NO_IPV4 = -2   /* the name is known but has no IPv4 address */
};

/* The value qd_net_inet_addr gives for a text that is not a dotted address. */
#define QD_NET_ADDR_NONE 0xFFFFFFFFu

/* Send and receive time-outs of every transport socket, in seconds. */
#define QD_NET_SEND_TIMEOUT_SECONDS 10u
#define QD_NET_RECV_TIMEOUT_SECONDS 2u

typedef struct qd_net_ops {
    /* The first IPv4 address of a host name, in network byte order. */
    int (*pfnResolve)(const char *pszHost, uint32_t *pulAddr);
    /* A TCP/IPv4 stream socket, close-on-exec; -1 with errno set. */
    int (*pfnSocket)(void);
    /* Sets the send and receive time-outs; failures are ignored. */
    void (*pfnSetTimeouts)(int fd, unsigned int ulSendSeconds, unsigned int ulRecvSeconds);
    /* Connects to an IPv4 address (network byte order) and port (host
     * byte order); 0, or -1 with errno set. */
    int (*pfnConnect)(int fd, uint32_t ulAddr, uint16_t usPort);
    /* Bytes sent, or -1 with errno set. A peer that has gone away gives
     * EPIPE, never a signal. */
    int32_t (*pfnSend)(int fd, const void *pData, int32_t lLength);
    /* Bytes received, 0 when the peer closed, or -1 with errno set. */
    int32_t (*pfnRecv)(int fd, void *pData, int32_t lLength);
    int (*pfnClose)(int fd);
    /* ---- Added members. A table that leaves them null gets the calls
     * above as they are: every expired time-out counts in full, and a
     * connect blocks for as long as the system's. ---- */
    /* Cuts the socket's send and receive time-outs that are longer than two
     * slices to ulSliceMs, so that a blocked send or receive returns at
     * least every two slices, and stores the time-outs in place before in
     * milliseconds (UINT32_MAX: none was set). The system may round a
     * time-out up to its clock tick (50 ms reads back as 52). */
    void (*pfnSliceTimeouts)(int fd, uint32_t ulSliceMs, uint32_t *pulSendMs, uint32_t *pulRecvMs);
    /* Makes the socket blocking (1) or non-blocking (0); 0, or -1. */
    int (*pfnSetBlocking)(int fd, int bBlocking);
    /* Waits up to ulMs for a connect in progress on a non-blocking socket:
     * 0 connected; 1 still in progress; -1 failed, errno set to the
     * connect's error. */
    int (*pfnWaitConnect)(int fd, uint32_t ulMs);
    /* Waits up to ulMs until fd is readable (bWrite 0) or writable (1) —
     * an error or hang-up counts as either — or until wakeFd (when not -1)
     * is readable; fd -1 waits on wakeFd alone. QD_NET_READY,
     * QD_NET_WOKEN (both may be set), or 0 when the time ran out or a
     * signal came first. A table without it makes sockets wait inside
     * their own send, receive and connect wait, as above. */
    int (*pfnPoll)(int fd, int bWrite, int wakeFd, uint32_t ulMs);
} qd_net_ops;

/* Results of the poll operation. */
enum { QD_NET_READY = 1, QD_NET_WOKEN = 2 };

/* A dotted IPv4 address in network byte order, or QD_NET_ADDR_NONE. */
uint32_t qd_net_inet_addr(const char *pszText);
/* Whether a text is an IPv6 address literal (no brackets, no zone). */
int qd_net_is_ipv6_literal(const char *pszText);

int qd_net_resolve(const char *pszHost, uint32_t *pulAddr);
int qd_net_socket(void);
void qd_net_set_timeouts(int fd, unsigned int ulSendSeconds, unsigned int ulRecvSeconds);
int qd_net_connect(int fd, uint32_t ulAddr, uint16_t usPort);
int32_t qd_net_send(int fd, const void *pData, int32_t lLength);
int32_t qd_net_recv(int fd, void *pData, int32_t lLength);
int qd_net_close(int fd);
/* The added members; without them: the time-outs stay (both 0: every
 * expiry counts), blocking is not changed (-1) and a wait reports the
 * connect done (0). */
void qd_net_slice_timeouts(int fd, uint32_t ulSliceMs, uint32_t *pulSendMs, uint32_t *pulRecvMs);
int qd_net_set_blocking(int fd, int bBlocking);
int qd_net_wait_connect(int fd, uint32_t ulMs);

/* The poll operation; without it, QD_NET_READY at once (the socket
 * operation then waits by itself). */
int qd_net_poll(int fd, int bWrite, int wakeFd, uint32_t ulMs);
/* 1 when the table waits with poll: sockets are then non-blocking. */
int qd_net_can_poll(void);
/* 1 when the table resolves with the system's operation (the resolver's
 * workers call it; a replaced one is called on the calling thread). */
int qd_net_resolve_is_system(void);
/* 1 when the table's sockets are the system's (created, received on and
 * closed by the system's operations): only those are kept idle. */
int qd_net_sockets_are_system(void);
/* Waits up to ulMs until wakeFd is readable: 1 when it was (drained),
 * else 0. One poll, past the table. */
int qd_net_wait_wake(int wakeFd, uint32_t ulMs);

/* For a cancel from another thread, which must not free a descriptor
 * the owner's loop may watch: a second descriptor of the same socket of
 * the system's, for the call to use and close in its place (-1 when none
 * can be made, or the table's sockets are not the system's); and the
 * hang-up (shutdown both ways) that wakes the watcher and shows the peer
 * the close at once, while the number stays allocated. Both past the
 * table; safe from any thread. */
int qd_net_keep(int fd);
void qd_net_hang_up(int fd);

/* For a blocking call's receive, which waits in its first read rather than
 * in a poll before it (one system call fewer): with the system's table,
 * makes a connected socket blocking with a receive time-out of ulRecvMs
 * (0, or -1); the socket then takes the reads and sends below, past the
 * table. The read that waits (up to that time-out, or until a signal or a
 * hang-up ends it), and the ones that never wait. With another table, the
 * ones that never wait are the table's receive and send. */
int qd_net_block_reads(int fd, uint32_t ulRecvMs);
int32_t qd_net_recv_wait(int fd, void *pData, int32_t lLength);
/* A send (bSend 1) or a receive that never waits. */
int32_t qd_net_io_now(int fd, void *pData, int32_t lLength, int bSend);

/* A wake-up descriptor (an eventfd) that a waiting call polls beside its
 * socket: -1 when none can be made. Waking it is one write, safe in a
 * signal handler; draining it reads what the wakes left. */
int qd_net_wake_open(void);
void qd_net_wake(int fd);
void qd_net_wake_drain(int fd);
void qd_net_wake_close(int fd);

/* Whether two host texts, each ending within lRoom bytes, are the same
 * (what strncmp(a, b, lRoom) == 0 says of them). */
int qd_net_same_host(const char *a, const char *b, size_t lRoom);

/* The calling thread's system error number. */
int qd_net_errno(void);
/* 1 for an interrupted call or an expired time-out (EINTR, EAGAIN,
 * EWOULDBLOCK), which the receive loop retries; else 0. */
int qd_net_is_retryable(int err);
/* 1 for an expired time-out (EAGAIN, EWOULDBLOCK) only. */
int qd_net_is_timeout(int err);
/* 1 when the thread's error number says that a wait was cut short: a
 * time-out (or a slice of one) ran out, or a signal interrupted the call
 * (EINTR), which is resumed at once; the error number is then EAGAIN. */
int qd_net_wait_cut(void);
/* 1 for a non-blocking connect under way (EINPROGRESS, EINTR). */
int qd_net_is_in_progress(int err);
/* Stores ETIMEDOUT as the thread's system error number. */
void qd_net_set_timed_out(void);

/* ---- Test hooks ---- */
/* The system's operations, for a test that replaces only some of them. */
const qd_net_ops *qd_net_system_ops(void);
/* Installs a table (copied); null restores the system's. */
void qd_net_set_ops(const qd_net_ops *pOps);

#ifdef __cplusplus
}
#endif

#endif /* QD_PLATFORM_NET_H */
