/* Every public header compiles as C99 and declares what a C host uses. */
#include "qdvip.h"

int main(void) {
    QDVIP_QUERY_RESOURCE_TASK_INFO info = {0, 0, 0, 0, 0, 0, 0};
    QDQVR_SERVER_ADDRESS address = {"127.0.0.1", 80};
    (void)info;
    (void)address;
    return sizeof(ShubPackageHeader) == 20 ? 0 : 1;
}
