// The reference server's result codes, one table for both servers, and the
// refusal record that the checking modules hand back. docs/reference-server.md
// explains each code.
#pragma once

#include <cstdint>
#include <string>

namespace refserver {

// "result" of the VIP server's JSON replies.
enum VipResult : int {
    kVipOk = 0,
    kVipTokenRefused = 401,       // unknown or expired access token
    kVipQuotaExhausted = 402,     // remaining traffic below what the tasks need
    kVipNotAccelerated = 403,     // VIP URL asked for a resource not committed
    kVipNoServer = 404,           // committed, but no VIP server holds it
    kVipServerUnavailable = 500,  // the resource's VIP server is down
    kVipServiceBusy = 501,        // accelerate service busy for this account
    kVipUnknownService = 1000,    // no such path or method
    kVipBadHeader = 1001,         // request header lines or Content-Length
    kVipBadWrapping = 1002,       // channel body not in the body Base64
    kVipBadJson = 1003,           // not one compact, valid JSON object
    kVipBadSchema = 1004,         // members missing, extra, out of order, mistyped
    kVipBadValue = 1005,          // a member's value out of its domain
    kVipBadCheck = 1006,          // "check" differs from the recomputed digest
    kVipBadTimestamp = 1007,      // "timestamp" too far from the server's clock
};

// "token_error" of the VIP server's replies.
enum TokenError : int {
    kTokenOk = 0,
    kTokenUnknown = 1,
    kTokenExpired = 2,
};

// Result field of the CDN hub's 1004 reply.
enum HubResult : uint16_t {
    kHubOk = 0,
    kHubBadFrame = 1,    // frame lengths
    kHubBadPadding = 2,  // padding of the last cipher block
    kHubBadHeader = 3,   // protocol version, reserved field, command type
    kHubBadBody = 4,     // layout of the 1003 body
    kHubBadHttp = 5,     // HTTP header lines of the request
};

// Per-resource code of the hub reply and "code" of the channel reply.
enum ResourceCode : uint32_t {
    kResourceKnown = 0,
    kResourceUnknown = 1,
};

struct Refusal {
    int code = 0;
    std::string message;
};

}  // namespace refserver
