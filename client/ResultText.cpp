// The query client's result codes in words: one table, one short text each,
// for hosts' messages and the command-line client.
#include "qdqvr.h"

namespace {

struct ResultText {
    int32_t code;
    const char *text;
};

constexpr ResultText kTexts[] = {
    {QDQVR_OK, "success"},
    {QDQVR_E_ARGUMENT, "a required argument is missing"},
    {QDQVR_E_NOMEM, "out of memory, or the request could not be built"},
    {QDQVR_E_NO_TOKEN, "the user access token is not set"},
    {QDQVR_E_NO_PEERID, "the peer id is not set"},
    {QDQVR_E_NO_VERSION, "the client version is not set"},
    {QDQVR_E_NO_PARTNERID, "the partner id is not set"},
    {QDQVR_E_REPLY,
     "the server's reply was refused (HTTP status not 200, wrong kind or undecodable)"},
    {QDQVR_E_NOT_COMMITTED, "no successful commit accelerate on this task yet"},
    {QDQVR_E_CONNECT, "connecting to the server failed"},
    {QDQVR_E_RESOLVE, "the server's host name could not be resolved"},
    {QDQVR_E_ADDRESS_TYPE, "the server's address is of an unusable type"},
    {QDQVR_E_SOCKET, "a socket could not be created"},
    {QDQVR_E_SEND, "sending the request failed"},
    {QDQVR_E_NOT_CONNECTED, "no connection to receive the reply on"},
    {QDQVR_E_RECEIVE, "receiving the reply failed or timed out"},
    {QDQVR_E_CLOSED, "the server closed the connection before a complete reply"},
    {QDQVR_E_CANCELLED, "the call was cancelled"},
};

}  // namespace

extern "C" {

const char *QDQVR_StrError(int32_t lCode) {
    for (const ResultText &entry : kTexts)
        if (entry.code == lCode) return entry.text;
    return "unknown result code";
}

}  // extern "C"
