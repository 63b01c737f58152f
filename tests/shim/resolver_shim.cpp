// An LD_PRELOAD stand-in for the system resolver's getaddrinfo, for the
// name resolution tests (run inside `unshare -n`, where no name server is
// reachable): it counts its calls, can wait a while before answering or
// fail every lookup, and answers a name ending in ".shim" as "localhost".
// A test finds its controls with dlsym; without the shim they are absent.
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {
std::atomic<int> g_calls{0};
std::atomic<int> g_delayMs{0};
std::atomic<int> g_fail{0};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void qdshim_configure(int delayMs, int fail) {
    g_delayMs = delayMs;
    g_fail = fail;
    g_calls = 0;
}

__attribute__((visibility("default"))) int qdshim_calls(void) { return g_calls; }

__attribute__((visibility("default"))) int getaddrinfo(const char *node, const char *service,
                                                       const struct addrinfo *hints,
                                                       struct addrinfo **res) {
    using Real = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    ++g_calls;
    if (g_delayMs > 0) usleep(static_cast<useconds_t>(g_delayMs) * 1000);
    if (g_fail != 0) return EAI_NONAME;
    if (node != nullptr) {
        const size_t n = strlen(node);
        if (n > 5 && strcmp(node + n - 5, ".shim") == 0) node = "localhost";
    }
    return real(node, service, hints, res);
}

}  // extern "C"
