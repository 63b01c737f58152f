// The installed header seen from C++: the declarations must keep C linkage
// (a mangled name would not link against the shared object).
#include "qdvip.h"

#include <cstring>

extern "C" int consumer_cxx_check(void) {
    const char *text = QDQVR_StrError(QDQVR_E_RESOLVE);
    return text != nullptr && std::strstr(text, "resolve") != nullptr ? 0 : 1;
}
