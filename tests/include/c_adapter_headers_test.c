/* The event-loop adapters in a strict ISO C99 file that defines no feature
 * macro: included before any system header, they compile and their clock
 * runs. */
#include "qdqvr_epoll.h"
#ifdef QD_HAVE_LIBUV
#include "qdqvr_uv.h"
#endif

#include "qdvip.h"

int main(void) {
    QDQVR_EPOLL_CALL call;
    int64_t before = QDQVR_EpollNowMs();
    call.lCode = QDQVR_CALL_PENDING;
    call.llDueMs = before + 60000;
    /* A call due in a minute asks for at most a minute, and a nearer time
     * so far stays. */
    if (QDQVR_EpollTimeout(&call, -1) > 60000 || QDQVR_EpollTimeout(&call, 5) != 5) return 1;
    return before >= 0 && QDQVR_EpollNowMs() >= before ? 0 : 1;
}
