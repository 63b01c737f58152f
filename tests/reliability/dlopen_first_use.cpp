// The shared object loaded with dlopen, as the JVM loads it: a fresh
// thread whose allocations are refused from the nth on, for every n, pushes
// a JSON reply (with escapes, so the reader needs its per-thread buffer)
// and gets a code back; the process goes on. (Per-thread storage that the
// system allocates lazily in a dlopen'd object would end the process at
// one of them.)
// A plain program, not a GoogleTest one: it replaces malloc for the whole
// process, so it is built only without the sanitizers.
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// Allocations a thread may still make before every further one is
// refused (-1: no limit). Static TLS of the program itself: no allocation
// behind it.
thread_local int t_allowance = -1;
std::atomic<int> g_refused{0};

bool Refuse() {
    if (t_allowance < 0) return false;
    if (t_allowance > 0) {
        --t_allowance;
        return false;
    }
    g_refused.fetch_add(1);
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {
void *malloc(size_t size) { return Refuse() ? nullptr : __libc_malloc(size); }
void *calloc(size_t count, size_t size) { return Refuse() ? nullptr : __libc_calloc(count, size); }
void *realloc(void *ptr, size_t size) { return Refuse() ? nullptr : __libc_realloc(ptr, size); }
void *memalign(size_t alignment, size_t size) {
    return Refuse() ? nullptr : __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    return Refuse() ? nullptr : __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    if (Refuse()) return ENOMEM;
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBQDVIP.so\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    using Create = void *(*)();
    using SetType = void (*)(void *, int32_t);
    using Push = int32_t (*)(void *, const unsigned char *, int32_t);
    using Destroy = void (*)(void *);
    const auto create = reinterpret_cast<Create>(dlsym(lib, "QDVIP_CreateHttpPackageParser"));
    const auto setType =
        reinterpret_cast<SetType>(dlsym(lib, "QDVIP_PackageParserSetExpectCommandType"));
    const auto push = reinterpret_cast<Push>(dlsym(lib, "QDVIP_PushPackageData"));
    const auto destroy = reinterpret_cast<Destroy>(dlsym(lib, "QDVIP_DestroyPackageParser"));
    if (create == nullptr || setType == nullptr || push == nullptr || destroy == nullptr) {
        fprintf(stderr, "dlsym: %s\n", dlerror());
        return 2;
    }
    const std::string body =
        "{\"result\":0,\"token_error\":0,\"message\":\"ok \\u00e9 \\\"quoted\\\"\","
        "\"capacity\":1000,\"remain\":5}";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: Keep-Alive\r\n\r\n" + body;
    const int32_t kFluxReply = -6;  // QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE
    for (int allowed = 0; allowed < 1000; ++allowed) {
        // The parser is made here, its buffer by a first push of one byte;
        // only the fresh thread is refused.
        void *parser = create();
        if (parser == nullptr) return 2;
        setType(parser, kFluxReply);
        const int32_t first =
            push(parser, reinterpret_cast<const unsigned char *>(reply.data()), 1);
        const int refusedBefore = g_refused.load();
        int32_t pushed = 0;
        std::thread fresh([&] {
            t_allowance = allowed;
            pushed = push(parser, reinterpret_cast<const unsigned char *>(reply.data()) + 1,
                          static_cast<int32_t>(reply.size()) - 1);
            t_allowance = -1;
        });
        fresh.join();
        destroy(parser);
        const bool refused = g_refused.load() != refusedBefore;
        if (first < 0 || (refused && pushed >= 0) || (!refused && pushed < 0)) {
            printf("allocations from the %dth refused: first push %d, then %d: FAILED\n",
                   allowed + 1, first, pushed);
            return 1;
        }
        if (!refused) {
            printf("every refusal from the 1st to the %dth allocation gave a code\n", allowed);
            dlclose(lib);
            return allowed > 0 ? 0 : 1;
        }
    }
    printf("still refusing after 1000 allocations\n");
    return 1;
}
