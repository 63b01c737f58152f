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

namespace qdscript {

// Host actions (the action byte modulo kActionCount).
enum Action : uint8_t {
    kSetIdentity = 0,  // arg: bits 0-1 which setter, bits 2-3 value (0, 1 valid; 2 empty; 3 null)
    kConnect = 1,      // arg: bit 0 hub, bit 1 server, bits 2-3 / 4-5 their hosts
                       //      (0 dotted, 1 a name, 2 too long, 3 null), bit 6 null pointer
    kDisconnect = 2,   // arg: 1 passes 0 (refused), anything else the stored value
    kCreateTask = 3,   // arg: bit 0 null url, 1 null name, 2 no cid, 3 no gcid,
                       //      4 null task pointer, 5 over-long url, 6 null refer and cookies
    kDestroyTask = 4,  // arg: index of a live task (past the last: null)
    kCall = 5,         // args: call (modulo kCallCount), then bits 0-2 task index (7: null
                       //       task), bit 3 no status pointer, bit 4 null result pointer
    kFailAlloc = 6,    // arg: n; the (n + 1)th allocation of the next call fails
    kActionCount = 7
};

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
};

}  // namespace qdscript

#endif  // QD_FUZZ_QUERY_CLIENT_SCRIPT_H
