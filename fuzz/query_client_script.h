// The byte script of the query client target, shared by the target and the
// seed writer. An input is read front to back by two readers in turn: the
// host loop takes an action byte and its argument bytes, and while a call
// runs, each socket operation the library makes takes its outcome from the
// bytes that follow. A zero byte is the ordinary outcome everywhere (the
// operation succeeds, a whole send is taken, a reply of the kind the request
// asked for arrives whole), so short scripts reach deep states.
#ifndef QD_FUZZ_QUERY_CLIENT_SCRIPT_H
#define QD_FUZZ_QUERY_CLIENT_SCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

#include "reply_fixtures.h"

namespace qdscript {

// Host actions (the action byte modulo kActionCount).
enum Action : uint8_t {
    kSetIdentity = 0,  // arg: bits 0-1 which setter, bits 2-3 value (0, 1 valid; 2 empty; 3 null)
    kConnect = 1,      // arg: bit 0 hub, bit 1 server, bits 2-3 / 4-5 their hosts
                       //      (0 dotted, 1 a name, 2 too long, 3 null), bit 6 null pointer
    kDisconnect = 2,   // arg: 1 passes 0 (refused), anything else the stored value
    kCreateTask =
        3,  // arg: bit 0 null url, 1 null name, 2 no cid, 3 no gcid,
            //      4 null task pointer, 5 over-long url (refused), 6 null refer and cookies
    kDestroyTask = 4,   // arg: index of a live task (past the last: null)
    kCall = 5,          // args: call (modulo kCallCount), then bits 0-2 task index (7: null
                        //       task), bit 3 no status pointer, bit 4 null result pointer,
                        //       bit 5 run as a call object
    kFailAlloc = 6,     // arg: n; the (n + 1)th allocation of the next call fails
    kTimeouts = 7,      // arg: bits 0-2 call time-out, 3-5 connect time-out (kTimeoutMs)
    kCancelNow = 8,     // QDQVR_CancelCall between calls: the next call is not affected
    kTraceHandler = 9,  // arg: bit 0 on
    kPlatform = 10,     // arg: bit 0 a socket table without the slicing, bit 1 without the
                        //      non-blocking connect (both: the table before they were added),
                        //      bit 2 with the poll member
    kActionCount = 11
};

// The two access tokens the identity action sets; some replies echo them,
// plain, JSON-escaped and with \u escapes in either case, so that the
// trace's scrubbing is put to work.
constexpr const char *kTokens[2] = {"tok-SECRET-0000", "tok/SECRET/1111"};
constexpr const char *kTokensEscaped[2] = {"tok-SECRET-0000", "tok\\/SECRET\\/1111"};
constexpr const char *kTokensUnicode[2] = {"\\u0074ok-SECRET-\\u0030000",
                                           "tok\\u002fSECRET\\u002F1111"};

constexpr uint32_t kTimeoutMs[8] = {0, 1, 20, 100, 500, 3000, 20000, 60000};

enum Call : uint8_t {
    kCommitAccelerate,
    kCommitAccelerateImpl,
    kQueryFlux,
    kQueryFluxImpl,
    kCommitCollect,
    kCommitCollectImpl,
    kQueryVipServer,
    kQueryVipServerImpl,
    kEnterChannel,
    kEnterChannelImpl,
    kQueryCdnPeer,
    kQueryCdnPeerImpl,
    kResourceExist,
    kCallCount
};

// World outcomes. Resolve: 0 resolved, 1 unknown name, 2 no IPv4 address
// (the byte modulo 3). Socket and connect: below kFailFrom succeeds.
constexpr uint8_t kFailFrom = 0xF0;
// Send: 0 takes everything, 1 to 0xEF at most that many bytes; from
// kFailFrom: -1 with EPIPE, ECONNRESET, EAGAIN, EINTR, then 0 taken.
// Receive with nothing pending: below 0x80 a reply of the kind the request
// asked for (variant = byte modulo their count), 0x80 to 0xDF any reply of
// the table, kRawReply: a length byte and that many bytes from the script;
// from kFailFrom the failures below. A chosen reply is followed by a
// mutation byte (bits 0-1: how many; each a 16-bit offset and an xor value,
// 0 cutting the reply there). With bytes pending: 0 all that fit, 1 to
// 0xEF at most that many, from kFailFrom the failures below.
constexpr uint8_t kRawReply = 0xE0;
enum RecvFailure : uint8_t {
    kEagain = kFailFrom,
    kEintr,
    kReset,
    kOrderlyClose,
    kCancel,  // QDQVR_CancelCall from outside, then an expired time-out
    kJump,    // the clock jumps past the deadline, then an expired time-out
};
// Send from kFailFrom: EPIPE, ECONNRESET, EAGAIN, EINTR, 0 taken, then:
enum SendStop : uint8_t { kSendCancel = kFailFrom + 5, kSendJump };
// The connect: below 0x80 done at once, 0x80 to 0xEF under way on a
// non-blocking socket (each wait for it: 0 done, 1 to 0xEF still under way,
// kCancel and kJump stop the call, other values from kFailFrom refused).
// The one-second pause: 0 as usual, kCancel or kJump.

// What a request asks for, as the world sees it.
enum Kind {
    kKindAccelerate,
    kKindFlux,
    kKindCollect,
    kKindVipServer,
    kKindChannel,
    kKindShub,
    kKinds
};

// Valid replies by kind, and all of them with the odd ones (refusals, two
// replies in one stream, a Shub frame of the wrong command) in one table.
struct ReplyTable {
    std::vector<qdseeds::Bytes> byKind[kKinds];
    std::vector<qdseeds::Bytes> all;
};

// Valid replies by kind, and all of them with the odd ones (refusals,
// two replies in one stream, wrong Shub command) in one table.

inline qdseeds::Bytes StatusReply(int status, const char *reason) {
    const std::string body = "injected fault\n";
    return qdseeds::Of("HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: Keep-Alive\r\n\r\n" + body);
}

inline ReplyTable BuildReplyTable() {
    ReplyTable t;
    using namespace qdseeds;
    for (const auto &b : kAccelerateBodies) {
        t.byKind[kKindAccelerate].push_back(HttpReply(Of(b)));
        t.byKind[kKindFlux].push_back(HttpReply(Of(b)));
    }
    t.byKind[kKindAccelerate].push_back(HttpReply(Of(R"({"result":0,"message":"ok"})"), "Close"));
    t.byKind[kKindFlux].push_back(HttpReply(Of(R"({"result":501})"), "Close"));
    for (const auto &b : kCollectBodies) {
        t.byKind[kKindCollect].push_back(HttpReply(Of(b)));
        t.byKind[kKindCollect].push_back(HttpReply(Of(b), "Close"));
    }
    for (const auto &b : kVipServerBodies) t.byKind[kKindVipServer].push_back(HttpReply(Of(b)));
    t.byKind[kKindVipServer].push_back(
        HttpReply(Of(R"({"result":0,"vip_url":"http://v/1","cookie":"c"})"), "Close"));
    for (const auto &b : kChannelBodies) t.byKind[kKindChannel].push_back(HttpReply(Wrap(b)));
    t.byKind[kKindChannel].push_back(HttpReply(Wrap(R"({"result":0,"message":"no peer"})")));
    t.byKind[kKindChannel].push_back(HttpReply(Wrap(R"({"result":7})"), "Close"));
    const Bytes plain = ShubPlainFrame(1004, ShubReplyBody());
    const Bytes empty = ShubPlainFrame(1004, Writer().U16(3).U32(0).b);
    Writer noPeer;
    noPeer.U16(0).U32(1);
    noPeer.U32(12).U32(0).U32(0).U32(0);
    t.byKind[kKindShub].push_back(HttpReply(Seal(plain), "Close"));
    t.byKind[kKindShub].push_back(HttpReply(Seal(empty), "Close"));
    t.byKind[kKindShub].push_back(HttpReply(Seal(ShubPlainFrame(1004, noPeer.b)), "Close"));
    t.byKind[kKindShub].push_back(HttpReply(Seal(plain), "Keep-Alive"));
    for (int i = 0; i < 2; ++i) {
        const std::string echo = std::string(R"({"result":0,"message":")") + kTokensEscaped[i] +
                                 R"(","capacity":5,"mtfa":[{"desc":")" + kTokensUnicode[1 - i] +
                                 R"("}]})";
        t.byKind[kKindAccelerate].push_back(HttpReply(Of(echo)));
        t.byKind[kKindFlux].push_back(HttpReply(Of(echo)));
        t.byKind[kKindChannel].push_back(HttpReply(Wrap(echo)));
        t.byKind[kKindVipServer].push_back(
            HttpReply(Of(std::string(R"({"result":0,"vip_url":"http://v/)") + kTokens[i] +
                         R"(","cookie":")" + kTokensEscaped[i] + R"("})")));
    }
    // Replies as servers that space or pretty-print their JSON write them.
    for (const Spacing &spacing : {kPythonSpacing, kPrettySpacing}) {
        t.byKind[kKindAccelerate].push_back(HttpReply(Of(Spaced(kAccelerateBodies[0], spacing))));
        t.byKind[kKindFlux].push_back(HttpReply(Of(Spaced(kAccelerateBodies[3], spacing))));
        t.byKind[kKindCollect].push_back(HttpReply(Of(Spaced(kCollectBodies[0], spacing))));
        t.byKind[kKindVipServer].push_back(HttpReply(Of(Spaced(kVipServerBodies[1], spacing))));
        t.byKind[kKindChannel].push_back(HttpReply(Wrap(Spaced(kChannelBodies[0], spacing))));
    }
    for (const auto &kind : t.byKind) t.all.insert(t.all.end(), kind.begin(), kind.end());
    t.all.push_back(StatusReply(503, "Service Unavailable"));
    t.all.push_back(StatusReply(404, "Not Found"));
    t.all.push_back(Cat(t.byKind[kKindVipServer][0], t.byKind[kKindVipServer][1]));
    t.all.push_back(Cat(t.byKind[kKindAccelerate][0], t.byKind[kKindFlux][1]));
    t.all.push_back(HttpReply(Seal(ShubPlainFrame(1003, ShubReplyBody())), "Close"));
    t.all.push_back(Of("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"result\":0}"));
    return t;
}

}  // namespace qdscript

#endif  // QD_FUZZ_QUERY_CLIENT_SCRIPT_H
