// The epoll loop the client tests drive call objects with (the adapter's
// own calls, as a host's loop makes them): until every call is done.
#ifndef QD_TESTS_CLIENT_EPOLL_LOOP_H
#define QD_TESTS_CLIENT_EPOLL_LOOP_H

#include <sys/epoll.h>

#include <vector>

#include "qdqvr_epoll.h"

namespace clienttest {

// Drives the calls from one epoll loop until all are done.
inline void RunEpollLoop(std::vector<QDQVR_EPOLL_CALL> &calls, int ep,
                         int *mostInFlight = nullptr) {
    for (;;) {
        int timeout = -1, pending = 0;
        for (const QDQVR_EPOLL_CALL &c : calls) {
            timeout = QDQVR_EpollTimeout(&c, timeout);
            if (c.lCode == QDQVR_CALL_PENDING) ++pending;
        }
        if (mostInFlight != nullptr && pending > *mostInFlight) *mostInFlight = pending;
        if (pending == 0) return;
        epoll_event events[64];
        const int n = epoll_wait(ep, events, 64, timeout);
        for (int i = 0; i < n; ++i)
            QDQVR_EpollDrive(ep, static_cast<QDQVR_EPOLL_CALL *>(events[i].data.ptr),
                             events[i].events);
        const int64_t now = QDQVR_EpollNowMs();
        for (QDQVR_EPOLL_CALL &c : calls)
            if (c.lCode == QDQVR_CALL_PENDING && c.llDueMs >= 0 && c.llDueMs <= now)
                QDQVR_EpollDrive(ep, &c, 0);
    }
}

}  // namespace clienttest

#endif  // QD_TESTS_CLIENT_EPOLL_LOOP_H
