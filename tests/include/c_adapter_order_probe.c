/* A strict ISO C99 file that includes a system header before the epoll
 * adapter: POSIX can no longer be asked for, and the adapter must say what
 * to do instead of failing on an undeclared clock_gettime. */
#include <stdio.h>

#include "qdqvr_epoll.h"

int main(void) { return (int)QDQVR_EpollNowMs(); }
