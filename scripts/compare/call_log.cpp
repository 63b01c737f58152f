// Linked into test programs with -Wl,--wrap for each public call of the
// query client: every outermost call appends one line to the file named by
// QD_CALL_LOG: the test (the --gtest_filter the program runs with), the
// call, its code, the HTTP status it gave and the error number after it.
// Used by compare.sh to set two builds side by side; not part of the
// library.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern "C" int32_t g_lErrorNo;

namespace {

int g_depth = 0;

std::string TestName() {
    static std::string name;
    if (!name.empty()) return name;
    name = "?";
    FILE *f = fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) return name;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) all.append(buf, n);
    fclose(f);
    size_t at = all.find("--gtest_filter=");
    if (at != std::string::npos) name = std::string(all.c_str() + at + 15);
    return name;
}

void Log(const char *call, int32_t code, const int32_t *status) {
    const char *path = getenv("QD_CALL_LOG");
    if (path == nullptr) return;
    char line[1024];
    int len = snprintf(line, sizeof(line), "%s %s code=%d status=%d errno=%d\n", TestName().c_str(),
                       call, code, status != nullptr ? *status : -999, g_lErrorNo);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    (void)!write(fd, line, static_cast<size_t>(len));
    close(fd);
}

struct Depth {
    Depth() { ++g_depth; }
    ~Depth() { --g_depth; }
};

}  // namespace

// The calls with a task (or a result) pointer, a result pointer and a
// status pointer.
#define QD_WRAP3(name)                                               \
    extern "C" int32_t __real_##name(void *, void *, int32_t *);     \
    extern "C" int32_t __wrap_##name(void *a, void *b, int32_t *c) { \
        int32_t rc;                                                  \
        {                                                            \
            Depth d;                                                 \
            rc = __real_##name(a, b, c);                             \
        }                                                            \
        if (g_depth == 0) Log(#name, rc, c);                         \
        return rc;                                                   \
    }

QD_WRAP3(QDQVR_CommitAccelerate)
QD_WRAP3(QDQVR_CommitAccelerateImpl)
QD_WRAP3(QDQVR_QueryAccelerateVipServer)
QD_WRAP3(QDQVR_QueryAccelerateVipServerImpl)
QD_WRAP3(QDQVR_EnterHighSpeedChannelImmediate)
QD_WRAP3(QDQVR_EnterHighSpeedChannelImmediateImpl)
QD_WRAP3(QDQVR_QueryAccelerateCdnPeer)
QD_WRAP3(QDQVR_QueryAccelerateCdnPeerImpl)
QD_WRAP3(QDQVR_AccelerateResourceExist)

#define QD_WRAP2(name)                                      \
    extern "C" int32_t __real_##name(void *, int32_t *);    \
    extern "C" int32_t __wrap_##name(void *a, int32_t *c) { \
        int32_t rc;                                         \
        {                                                   \
            Depth d;                                        \
            rc = __real_##name(a, c);                       \
        }                                                   \
        if (g_depth == 0) Log(#name, rc, c);                \
        return rc;                                          \
    }

QD_WRAP2(QDQVR_QueryVipHighSpeedFlux)
QD_WRAP2(QDQVR_QueryVipHighSpeedFluxImpl)

#define QD_WRAP1(name)                             \
    extern "C" int32_t __real_##name(void *);      \
    extern "C" int32_t __wrap_##name(void *a) {    \
        int32_t rc;                                \
        {                                          \
            Depth d;                               \
            rc = __real_##name(a);                 \
        }                                          \
        if (g_depth == 0) Log(#name, rc, nullptr); \
        return rc;                                 \
    }

QD_WRAP1(QDQVR_CommitCollectTask)
QD_WRAP1(QDQVR_CommitCollectTaskImpl)

#ifdef QD_COMPARE_SHIM
extern "C" int QDQVR_SetCallTimeout(unsigned int) { return 0; }
extern "C" void QDQVR_CancelCall(void) {}
#endif
