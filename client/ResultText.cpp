// The query client's result codes in words: one table, one short text each,
// for hosts' messages and the command-line client.
#include "qdqvr.h"

namespace {

// The codes, and their texts one after the other in the same order, each
// ended by its zero: no table of pointers (one relocation each in the shared
// object) for a lookup that is never on a fast path.
static_assert(QDQVR_E_TOO_LONG < 256, "each code fits in a byte");
constexpr unsigned char kCodes[] = {
    QDQVR_OK,
    QDQVR_E_ARGUMENT,
    QDQVR_E_NOMEM,
    QDQVR_E_NO_TOKEN,
    QDQVR_E_NO_PEERID,
    QDQVR_E_NO_VERSION,
    QDQVR_E_NO_PARTNERID,
    QDQVR_E_REPLY,
    QDQVR_E_NOT_COMMITTED,
    QDQVR_E_CONNECT,
    QDQVR_E_RESOLVE,
    QDQVR_E_ADDRESS_TYPE,
    QDQVR_E_SOCKET,
    QDQVR_E_SEND,
    QDQVR_E_NOT_CONNECTED,
    QDQVR_E_RECEIVE,
    QDQVR_E_CLOSED,
    QDQVR_E_CANCELLED,
    QDQVR_E_TOO_LONG,
};

constexpr char kTexts[] =
    "success\0"
    "a required argument is missing\0"
    "out of memory, or the request could not be built\0"
    "the user access token is not set\0"
    "the peer id is not set\0"
    "the client version is not set\0"
    "the partner id is not set\0"
    "the server's reply was refused (HTTP status not 200, wrong kind or undecodable)\0"
    "no successful commit accelerate on this task yet\0"
    "connecting to the server failed\0"
    "the server's host name could not be resolved\0"
    "the server's address is of an unusable type\0"
    "a socket could not be created\0"
    "sending the request failed\0"
    "the server is not registered (no QDQVR_ConnectVipHub) or its connection is closed\0"
    "receiving the reply failed or timed out\0"
    "the server closed the connection before a complete reply\0"
    "the call was cancelled\0"
    "a task text is too long for its field\0";

}  // namespace

extern "C" {

const char *QDQVR_StrError(int32_t lCode) {
    const char *text = kTexts;
    for (unsigned char code : kCodes) {
        if (code == lCode) return text;
        while (*text++ != '\0') {
        }
    }
    return "unknown result code";
}

}  // extern "C"
