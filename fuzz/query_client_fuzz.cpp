// The whole query client as a host drives it, against a scripted world: the
// input (see query_client_script.h) is a sequence of host actions (identity
// setters, connect and disconnect of the two records, tasks, every service
// call and its single-attempt form, time-outs, a cancel between calls, the
// trace handler, the socket table with or without its added members), and
// while a call runs, every socket operation takes its outcome from the
// input: resolve and connect results, a connect under way, how much each
// send takes, each receive's bytes (valid replies of every kind from
// reply_fixtures.h, mutated, or raw bytes) or its error, and at chosen
// points a cancel from outside or the clock jumping past the deadline.
// After every action the header's contract is checked: the code is one the
// call may return; status and result pointers are set as documented; a
// result's counts match its arrays and its texts are terminated; a call is
// attempted at most twice, a second time only after a transport code and
// never after a cancel or the deadline; collect reports go out exactly when
// documented; a call ends within its deadline; no socket is left open that
// no record holds, none is closed twice; the trace handler never sees the
// access token, not even across the pieces of a reply; and after
// disconnect nothing is left allocated.
//
// Attempts are counted at the request creators, which the build wraps
// (-Wl,--wrap): each attempt that gets as far as making its request makes
// exactly one.
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/HubConnection.h"
#include "client/QueryingTask.h"
#include "fuzz_support.h"
#include "platform/qd_clock.h"
#include "platform/qd_net.h"
#include "qdqvr.h"
#include "query_client_script.h"
#include "reply_fixtures.h"

using namespace qdscript;

// ---- The request creators, counted ----
extern "C" {
void *__real_QDVIP_CreateCommitAcceleratePackage(const char *,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *, int32_t);
void *__real_QDVIP_CreateQueryVipHighSpeedFluxPackage(const char *);
void *__real_QDVIP_CreateEnterHighSpeedChannelImmediatePackage(
    const char *, const QDVIP_QUERY_RESOURCE_TASK_INFO *);
void *__real_QDVIP_CreateQueryVipServerPackage(const char *,
                                               const QDVIP_QUERY_RESOURCE_TASK_INFO *);
void *__real_QDVIP_CreateCommitCollectTaskPackage(const char *,
                                                  const QDVIP_QUERY_RESOURCE_TASK_INFO *);
void *__real_QDVIP_CreateQueryVipResourcePackage(const char *,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *, int32_t);
}

namespace {

using qdseeds::Bytes;

// ---- The world ----

// QD_FUZZ_TRACE=1 prints each action and socket operation (for reading a
// finding).
const bool g_trace = std::getenv("QD_FUZZ_TRACE") != nullptr;
#define TRACE(...)                                      \
    do {                                                \
        if (g_trace) std::fprintf(stderr, __VA_ARGS__); \
    } while (0)

// How an attempt's last socket operation went: an attempt whose last
// operation was a received chunk ended in the parser (0, 2 or 7); one whose
// last operation failed ended with a transport code.
enum LastEvent { kNone, kOk, kData, kFail };

struct Attempt {
    Kind kind;
    LastEvent last = kNone;
};

struct Socket {
    bool open = true;
    bool blocking = true;
    bool timeoutsSet = false;
    bool sliced = false;      // the library cut its time-outs into slices
    bool polled = false;      // made while the table polled: it may stay non-blocking
    int32_t requestLeft = 0;  // bytes of the request being sent still to come
    Kind kind = kKindAccelerate;
    Bytes pending;  // reply bytes not yet received
};

struct World {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;

    std::map<int, Socket> sockets;
    int nextFd = 100;
    std::vector<Attempt> attempts;  // of the action running
    int lastErrno = 0;
    int pausesInRow = 0;
    bool polling = false;  // the table waits in poll: new sockets stay non-blocking
    int64_t clock = 1700000000;
    // The monotonic clock, and what the call in progress has met.
    uint32_t ms = 5000;
    uint32_t callStartMs = 0;
    uint32_t maxAdvanceMs = 0;
    bool inCall = false;
    bool stopped = false;  // a cancel or a jump past the deadline happened
    bool stoppedInCollect = false;
    int32_t stopCode = 0;  // the code the stop must give
    uint32_t sliceMs = 0;  // the slice the library asked for

    void Advance(uint32_t by) {
        ms += by;
        if (by > maxAdvanceMs) maxAdvanceMs = by;
    }

    bool Exhausted() const { return pos >= size; }
    uint8_t U8() { return pos < size ? data[pos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }

    void Event(LastEvent e) {
        if (!attempts.empty()) attempts.back().last = e;
    }
    int Fail(int err) {
        TRACE("  fail errno %d\n", err);
        errno = err;
        lastErrno = err;
        Event(kFail);
        return -1;
    }
    Socket &Live(int fd) {
        auto it = sockets.find(fd);
        FUZZ_CHECK(it != sockets.end() && it->second.open);
        return it->second;
    }
    // After a cancel or the deadline nothing but a close may follow.
    void NotStopped() const { FUZZ_CHECK(!stopped); }
    // A cancel from inside the world (another thread, a signal handler),
    // or the clock jumping past any deadline; code is what the call must
    // then end with.
    void Stop(bool cancel, int32_t stepCode);
    int OpenCount() const {
        int n = 0;
        for (const auto &s : sockets) n += s.second.open ? 1 : 0;
        return n;
    }
};

World g_world;
void *g_pObject = nullptr;     // the call object being driven, if the call runs as one
bool g_asObject = false;       // the call in progress runs as a call object
int32_t g_lObjectErrorNo = 0;  // the error number the last call object kept

const qdscript::ReplyTable g_replies = qdscript::BuildReplyTable();

Kind KindOfRequest(const void *p, int32_t n) {
    const std::string head(static_cast<const char *>(p), static_cast<size_t>(n < 64 ? n : 64));
    static const std::pair<const char *, Kind> paths[] = {
        {"POST /high_speed_channel/submit_flux ", kKindAccelerate},
        {"POST /high_speed_channel/query_flux ", kKindFlux},
        {"POST /high_speed_channel/commit_collect_resource ", kKindCollect},
        {"POST /high_speed_channel/get_vip_url ", kKindVipServer},
        {"POST /high_speed_channel/use_speedup_channel ", kKindChannel},
        {"POST / ", kKindShub},
    };
    for (const auto &[path, kind] : paths)
        if (head.compare(0, std::strlen(path), path) == 0) return kind;
    FUZZ_CHECK(!"a request of no known kind");
    return kKindAccelerate;
}

// ---- The socket layer the library sees ----

bool IsCollectAttempt();

void World::Stop(bool cancel, int32_t stepCode) {
    NotStopped();
    TRACE("  %s\n", cancel ? "cancel" : "clock jumps past the deadline");
    stopped = true;
    stoppedInCollect = IsCollectAttempt();
    stopCode = cancel ? QDQVR_E_CANCELLED : stepCode;
    if (cancel && g_pObject != nullptr)
        QDQVR_CancelCallObject(g_pObject);
    else if (cancel)
        QDQVR_CancelCall();
    else
        ms += 3600u * 1000u;  // an hour: past every deadline the host can set here
}

int WorldResolve(const char *pszHost, uint32_t *pulAddr) {
    g_world.NotStopped();
    FUZZ_CHECK(std::strlen(pszHost) < sizeof(HubConnection::szHost));
    switch (g_world.U8() % 3) {
        case 1:
            g_world.Fail(EHOSTUNREACH);
            return QD_NET_NO_ENTRY;
        case 2:
            g_world.Event(kFail);
            return QD_NET_NO_IPV4;
        default:
            *pulAddr = 0x0100007Fu;
            g_world.Event(kOk);
            return QD_NET_RESOLVED;
    }
}

int WorldSocket() {
    g_world.NotStopped();
    if (g_world.U8() >= kFailFrom) return g_world.Fail(EMFILE);
    const int fd = g_world.nextFd++;
    TRACE("  socket %d\n", fd);
    g_world.sockets[fd] = Socket();
    g_world.sockets[fd].polled = g_world.polling;
    g_world.pausesInRow = 0;
    g_world.Event(kOk);
    return fd;
}

void WorldSetTimeouts(int fd, unsigned int ulSend, unsigned int ulRecv) {
    g_world.Live(fd).timeoutsSet = true;
    FUZZ_CHECK(ulSend == QD_NET_SEND_TIMEOUT_SECONDS && ulRecv == QD_NET_RECV_TIMEOUT_SECONDS);
}

void WorldSliceTimeouts(int fd, uint32_t ulSliceMs, uint32_t *pulSendMs, uint32_t *pulRecvMs) {
    Socket &s = g_world.Live(fd);
    FUZZ_CHECK(s.timeoutsSet && ulSliceMs > 0);
    s.sliced = true;
    g_world.sliceMs = ulSliceMs;
    *pulSendMs = QD_NET_SEND_TIMEOUT_SECONDS * 1000u;
    *pulRecvMs = QD_NET_RECV_TIMEOUT_SECONDS * 1000u;
}

int WorldSetBlocking(int fd, int bBlocking) {
    g_world.Live(fd).blocking = bBlocking != 0;
    return 0;
}

// How long one expired time-out of the socket lasts.
uint32_t WaitOf(const Socket &s, uint32_t ulWholeMs) {
    return s.sliced && g_world.sliceMs < ulWholeMs ? g_world.sliceMs : ulWholeMs;
}

int WorldConnect(int fd, uint32_t ulAddr, uint16_t) {
    g_world.NotStopped();
    Socket &s = g_world.Live(fd);
    FUZZ_CHECK(ulAddr == 0x0100007Fu);
    const uint8_t b = g_world.U8();
    if (b >= kFailFrom) return g_world.Fail((b & 1) != 0 ? ETIMEDOUT : ECONNREFUSED);
    if (b >= 0x80 && !s.blocking) return g_world.Fail(EINPROGRESS);
    g_world.Event(kOk);
    return 0;
}

// A connect in progress: 0 connected, 1 to 0xEF still in progress after
// the wait, from kFailFrom refused; kCancel and kJump stop the call while
// it waits.
int WorldWaitConnect(int fd, uint32_t ulMs) {
    g_world.NotStopped();
    Socket &s = g_world.Live(fd);
    FUZZ_CHECK(!s.blocking && ulMs <= QDQVR_DEFAULT_CONNECT_TIMEOUT_MS);
    const uint8_t b = g_world.U8();
    if (b == 0) {
        g_world.Event(kOk);
        return 0;
    }
    if (b == kCancel || b == kJump) g_world.Stop(b == kCancel, QDQVR_E_CONNECT);
    if (b < kFailFrom || b == kCancel || b == kJump) {
        g_world.Advance(ulMs);
        g_world.Event(kFail);  // unless a later wait connects
        return 1;
    }
    return g_world.Fail(ECONNREFUSED);
}

// A signal interrupted the send or receive: no time passes, and the
// library resumes the call at once; should its time-out run out next, it
// keeps EAGAIN as the error number.
int Interrupted() {
    const int rc = g_world.Fail(EINTR);
    g_world.lastErrno = EAGAIN;
    return rc;
}

int32_t WorldSend(int fd, const void *pData, int32_t lLength) {
    g_world.NotStopped();
    Socket &s = g_world.Live(fd);
    FUZZ_CHECK(lLength > 0 && (s.blocking || s.polled));
    if (s.requestLeft == 0) {  // the first byte of a request
        s.kind = KindOfRequest(pData, lLength);
        FUZZ_CHECK(!g_world.attempts.empty() && s.kind == g_world.attempts.back().kind);
        s.requestLeft = lLength;
    }
    FUZZ_CHECK(lLength == s.requestLeft);  // every byte not yet taken, in order
    const uint8_t b = g_world.U8();
    if (b >= kFailFrom) {
        static const int errs[] = {EPIPE, ECONNRESET, EAGAIN, EINTR};
        if (b - kFailFrom < 4) {
            const int err = errs[b - kFailFrom];
            if (err == EAGAIN) g_world.Advance(WaitOf(s, QD_NET_SEND_TIMEOUT_SECONDS * 1000u));
            // A signal interrupts the send, which goes on where it was; a
            // time-out that then runs out is reported as EAGAIN.
            if (err == EINTR) return Interrupted();
            if (err != EAGAIN) s.requestLeft = 0;
            return g_world.Fail(err);
        }
        if (b == kSendCancel || b == kSendJump) {
            g_world.Stop(b == kSendCancel, QDQVR_E_SEND);
            g_world.Advance(WaitOf(s, QD_NET_SEND_TIMEOUT_SECONDS * 1000u));
            return g_world.Fail(EAGAIN);
        }
        s.requestLeft = 0;
        g_world.Fail(0);
        errno = 0;
        return 0;
    }
    const int32_t taken = b == 0 || b > lLength ? lLength : b;
    TRACE("  send %d: %d of %d\n", fd, taken, lLength);
    s.requestLeft -= taken;
    g_world.Event(kOk);
    return taken;
}

void LoadReply(Socket &s, uint8_t choice) {
    if (choice == kRawReply) {
        const uint8_t n = g_world.U8();
        for (int i = 0; i < n; ++i) s.pending.push_back(g_world.U8());
        return;
    }
    const std::vector<Bytes> &table = choice < 0x80 ? g_replies.byKind[s.kind] : g_replies.all;
    Bytes reply = table[choice % table.size()];
    const int mutations = g_world.U8() & 3;
    for (int i = 0; i < mutations && !reply.empty(); ++i) {
        const size_t at = g_world.U16() % reply.size();
        const uint8_t x = g_world.U8();
        if (x == 0)
            reply.resize(at);
        else
            reply[at] ^= x;
    }
    s.pending = reply;
}

// A failed receive as the script says (b from kFailFrom on).
int32_t RecvFailure(Socket &s, uint8_t b) {
    const uint32_t wait = WaitOf(s, QD_NET_RECV_TIMEOUT_SECONDS * 1000u);
    switch (b) {
        case kEagain:
            g_world.Advance(wait);
            return g_world.Fail(EAGAIN);
        case kEintr:
            return Interrupted();
        case kReset:
            return g_world.Fail(ECONNRESET);
        case kCancel:
        case kJump:
            g_world.Stop(b == kCancel, QDQVR_E_RECEIVE);
            g_world.Advance(wait);
            return g_world.Fail(EAGAIN);
        default:  // an orderly close: no error number
            g_world.Fail(0);
            errno = 0;
            return 0;
    }
}

int32_t WorldRecv(int fd, void *pData, int32_t lLength) {
    g_world.NotStopped();
    Socket &s = g_world.Live(fd);
    FUZZ_CHECK(lLength > 0 && lLength <= QD_HUB_RECV_CHUNK && (s.blocking || s.polled));
    FUZZ_CHECK(s.requestLeft == 0);  // a reply is read only after the whole request
    if (s.pending.empty()) {
        const uint8_t choice = g_world.U8();
        if (choice < kFailFrom) LoadReply(s, choice);
        if (s.pending.empty()) return RecvFailure(s, choice < kFailFrom ? kOrderlyClose : choice);
    }
    const uint8_t b = g_world.U8();
    if (b >= kFailFrom) return RecvFailure(s, b);
    size_t n = s.pending.size() < static_cast<size_t>(lLength) ? s.pending.size()
                                                               : static_cast<size_t>(lLength);
    if (b != 0 && b < n) n = b;
    TRACE("  recv %d: %zu bytes\n", fd, n);
    std::memcpy(pData, s.pending.data(), n);
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
    g_world.pausesInRow = 0;
    g_world.Event(kData);
    return static_cast<int32_t>(n);
}

int WorldClose(int fd) {
    TRACE("  close %d\n", fd);
    Socket &s = g_world.Live(fd);  // closed exactly once
    s.open = false;
    s.pending.clear();
    return 0;
}

// The receive loop's one-second pause: 0 as usual; kCancel and kJump stop
// the call during it.
void WorldSleep(unsigned int seconds) {
    g_world.NotStopped();
    FUZZ_CHECK(seconds == 1);
    // At most five pauses between two received chunks of one receive.
    FUZZ_CHECK(++g_world.pausesInRow <= 5);
    g_world.clock += seconds;
    const uint8_t b = g_world.U8();
    if (b == kCancel || b == kJump) g_world.Stop(b == kCancel, QDQVR_E_RECEIVE);
    g_world.Advance(seconds * 1000u);
}

void WorldSleepMs(uint32_t ulMs) { g_world.Advance(ulMs); }
uint32_t WorldClockMs() { return g_world.ms; }

int64_t WorldClock() { return g_world.clock; }

Kind g_callKind = kKindAccelerate;  // the kind of the call in progress

bool IsCollectAttempt() {
    return !g_world.attempts.empty() && g_world.attempts.back().kind == kKindCollect &&
           g_callKind != kKindCollect;
}

void BeginAttempt(Kind kind) {
    TRACE("  attempt of kind %d\n", kind);
    g_world.attempts.push_back(Attempt{kind});
}

}  // namespace

extern "C" {
void *__wrap_QDVIP_CreateCommitAcceleratePackage(const char *h,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *i,
                                                 int32_t n) {
    BeginAttempt(kKindAccelerate);
    return __real_QDVIP_CreateCommitAcceleratePackage(h, i, n);
}
void *__wrap_QDVIP_CreateQueryVipHighSpeedFluxPackage(const char *h) {
    BeginAttempt(kKindFlux);
    return __real_QDVIP_CreateQueryVipHighSpeedFluxPackage(h);
}
void *__wrap_QDVIP_CreateEnterHighSpeedChannelImmediatePackage(
    const char *h, const QDVIP_QUERY_RESOURCE_TASK_INFO *i) {
    BeginAttempt(kKindChannel);
    return __real_QDVIP_CreateEnterHighSpeedChannelImmediatePackage(h, i);
}
void *__wrap_QDVIP_CreateQueryVipServerPackage(const char *h,
                                               const QDVIP_QUERY_RESOURCE_TASK_INFO *i) {
    BeginAttempt(kKindVipServer);
    return __real_QDVIP_CreateQueryVipServerPackage(h, i);
}
void *__wrap_QDVIP_CreateCommitCollectTaskPackage(const char *h,
                                                  const QDVIP_QUERY_RESOURCE_TASK_INFO *i) {
    BeginAttempt(kKindCollect);
    return __real_QDVIP_CreateCommitCollectTaskPackage(h, i);
}
void *__wrap_QDVIP_CreateQueryVipResourcePackage(const char *h,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *i,
                                                 int32_t n) {
    BeginAttempt(kKindShub);
    return __real_QDVIP_CreateQueryVipResourcePackage(h, i, n);
}
}

namespace {

// ---- The host and its model of the contract ----

const unsigned char kPeerIds[2][16] = {
    {'P', 'E', 'E', 'R', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B'},
    {'Q', 'x', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}};
const unsigned char kZeroPeer[16] = {0};
const unsigned char kCid[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const char *const kVersions[2] = {"7.12.3.456", "1.0.0.1"};
const char *const kPartners[2] = {"partner-1", "p"};

constexpr int32_t kStatusUntouched = 0x5A5A;
void *const kResultUntouched = reinterpret_cast<void *>(static_cast<uintptr_t>(0x10));

struct TaskModel {
    void *handle;
    bool committed;
    int64_t allocations;
};

struct Host {
    uint32_t flags = 0;
    int32_t connected = 0;
    bool hubReady = false, vipReady = false;
    std::vector<TaskModel> tasks;
    int64_t baseLive = 0;
    bool failArmed = false;
    uint64_t failAt = 0;  // the allocation armed to fail, counted from the call's start
    int token = -1;       // which of kTokens is set
    uint32_t callTimeoutMs = QDQVR_DEFAULT_CALL_TIMEOUT_MS;
    bool tracing = false;
};

Host g_host;

bool IsTransport(int32_t rc) { return rc >= QDQVR_E_CONNECT && rc <= QDQVR_E_CLOSED; }

int32_t HttpIdentityCode(uint32_t f) {
    if (f == 15) return 0;
    if ((f & QDQVR_ENV_PEERID) == 0) return QDQVR_E_NO_PEERID;
    if ((f & QDQVR_ENV_PARTNERID) == 0) return QDQVR_E_NO_PARTNERID;
    if ((f & QDQVR_ENV_TOKEN) == 0) return QDQVR_E_NO_TOKEN;
    return 0;
}

int32_t CdnIdentityCode(uint32_t f) {
    if (f == 15) return 0;
    if ((f & QDQVR_ENV_PEERID) == 0) return QDQVR_E_NO_PEERID;
    if ((f & QDQVR_ENV_VERSION) == 0) return QDQVR_E_NO_VERSION;
    return 0;
}

void CheckText(const char *s) {
    if (s != nullptr) (void)std::strlen(s);  // ASan: the NUL lies inside the allocation
}

template <typename T>
void CheckArray(const T *p, int32_t count) {
    FUZZ_CHECK(count >= 0 && count <= qdfuzz::kMaxEntries);
    FUZZ_CHECK(count == 0 || p != nullptr);
    qdfuzz::Digest d;
    if (count > 0) d.Bytes(p, sizeof(T) * static_cast<size_t>(count));
}

void CheckResult(Call call, void *r) {
    FUZZ_CHECK(r != nullptr);
    switch (call) {
        case kCommitAccelerate:
        case kCommitAccelerateImpl: {
            auto *p = static_cast<QDQVR_ACCELERATE_PAY_STATUS *>(r);
            CheckText(p->pszMessage);
            CheckText(p->pszTaskDesc);
            FUZZ_CHECK(p->wReserved == 0);
            break;
        }
        case kQueryFlux:
        case kQueryFluxImpl:
            CheckText(static_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT *>(r)->pszMessage);
            break;
        case kQueryVipServer:
        case kQueryVipServerImpl: {
            auto *p = static_cast<QDQVR_QUERY_VIP_SERVER_RESULT *>(r);
            CheckText(p->pszMessage);
            CheckText(p->pszVipUrl);
            CheckText(p->pszCookie);
            break;
        }
        case kEnterChannel:
        case kEnterChannelImpl: {
            auto *p = static_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT *>(r);
            CheckText(p->pszMessage);
            CheckText(p->pszVerifyInfo);
            CheckArray(p->pPeers, p->lPeerCount);
            CheckArray(p->pServers, p->lServerCount);
            for (int32_t i = 0; i < p->lServerCount; ++i) {
                CheckText(p->pServers[i].pszVipUrl);
                CheckText(p->pServers[i].pszCookie);
            }
            break;
        }
        case kQueryCdnPeer:
        case kQueryCdnPeerImpl: {
            auto *p = static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(r);
            FUZZ_CHECK(p->lResult >= 0 && p->lResult <= 0xFFFF);
            CheckArray(p->pPeers, p->lPeerCount);
            break;
        }
        default:
            break;
    }
}

void DestroyResult(Call call, void *r) {
    switch (call) {
        case kCommitAccelerate:
        case kCommitAccelerateImpl:
            QDQVR_DestroyAcceleratePayStatus(static_cast<QDQVR_ACCELERATE_PAY_STATUS *>(r));
            break;
        case kQueryFlux:
        case kQueryFluxImpl:
            QDQVR_DestroyQueryVipHighSpeedFluxResult(
                static_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT *>(r));
            break;
        case kQueryVipServer:
        case kQueryVipServerImpl:
            QDQVR_DestoryQueryVipServerResult(static_cast<QDQVR_QUERY_VIP_SERVER_RESULT *>(r));
            break;
        case kEnterChannel:
        case kEnterChannelImpl:
            QDQVR_DestoryEnterHighSpeedChannelImmediateResult(
                static_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT *>(r));
            break;
        case kQueryCdnPeer:
        case kQueryCdnPeerImpl:
            QDQVR_DestoryCdnPeerResourceInfo(static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(r));
            break;
        default:
            break;
    }
}

// Every open socket belongs to a record; a record's socket is open.
void CheckSockets() {
    int held = 0;
    for (const HubConnection *r : {&g_CdnManager, &g_VipClientInterface}) {
        if (r->lSocket == -1) continue;
        g_world.Live(r->lSocket);
        ++held;
    }
    FUZZ_CHECK(g_CdnManager.lSocket == -1 || g_CdnManager.lSocket != g_VipClientInterface.lSocket);
    FUZZ_CHECK(g_world.OpenCount() == held);
}

int64_t TaskAllocations() {
    int64_t n = 0;
    for (const TaskModel &t : g_host.tasks) n += t.allocations;
    return n;
}

void DoSetIdentity(uint8_t arg) {
    const int which = arg & 3, value = (arg >> 2) & 3;
    int32_t rc = 0;
    switch (which) {
        case 0:
            rc = QDQVR_SetCorvaneVersion(value < 2 ? kVersions[value] : value == 2 ? "" : nullptr);
            break;
        case 1:
            rc = QDQVR_SetPeerId(value < 2 ? kPeerIds[value] : value == 2 ? kZeroPeer : nullptr);
            break;
        case 2:
            rc = QDQVR_SetPartnerId(value < 2 ? kPartners[value] : value == 2 ? "" : nullptr);
            break;
        default:
            rc = QDQVR_SetUserAccessToken(value < 2 ? kTokens[value] : value == 2 ? "" : nullptr);
            if (value < 2) g_host.token = value;
            break;
    }
    FUZZ_CHECK(rc == (value < 2 ? 0 : QDQVR_E_ARGUMENT));
    if (value < 2) g_host.flags |= 1u << which;
    FUZZ_CHECK(g_ulEnvFlag == g_host.flags);
}

void DoConnect(uint8_t arg) {
    static const std::string kLong(128, 'h');
    const char *hosts[4] = {"127.0.0.1", "hub.test", kLong.c_str(), nullptr};
    QDQVR_SERVER_ADDRESS hub = {hosts[(arg >> 2) & 3], 4000};
    QDQVR_SERVER_ADDRESS vip = {hosts[(arg >> 4) & 3], 4001};
    const bool withHub = (arg & 1) != 0, withVip = (arg & 2) != 0, nullOut = (arg & 64) != 0;
    int32_t connected = 7;
    const int32_t rc = QDQVR_ConnectVipHub(withHub ? &hub : nullptr, withVip ? &vip : nullptr,
                                           nullOut ? nullptr : &connected);
    const bool badHost = (withHub && ((arg >> 2) & 3) >= 2) || (withVip && ((arg >> 4) & 3) >= 2);
    if (nullOut) {
        FUZZ_CHECK(rc == QDQVR_E_ARGUMENT);
    } else if (badHost) {
        FUZZ_CHECK(rc == QDQVR_E_ARGUMENT && connected == 0);
    } else {
        FUZZ_CHECK((rc == 0 && connected == 1) || (rc == QDQVR_E_NOMEM && connected == 0));
    }
    if (rc == 0) {
        g_host.connected = connected;
        if (withHub) g_host.hubReady = true;
        if (withVip) g_host.vipReady = true;
        // A replaced record starts closed.
        if (withHub) FUZZ_CHECK(g_CdnManager.lSocket == -1);
        if (withVip) FUZZ_CHECK(g_VipClientInterface.lSocket == -1);
    }
    FUZZ_CHECK((g_CdnManager.pParser != nullptr) == g_host.hubReady);
    FUZZ_CHECK((g_VipClientInterface.pParser != nullptr) == g_host.vipReady);
}

void DoDisconnect(uint8_t arg) {
    const int32_t value = arg == 1 ? 0 : 1;
    const int32_t rc = QDQVR_DisconnectVipHub(value);
    if (value == 0) {
        FUZZ_CHECK(rc == QDQVR_E_ARGUMENT);
        return;
    }
    FUZZ_CHECK(rc == 0);
    g_host.hubReady = g_host.vipReady = false;
    FUZZ_CHECK(g_world.OpenCount() == 0);
    FUZZ_CHECK(g_CdnManager.pParser == nullptr && g_VipClientInterface.pParser == nullptr);
    FUZZ_CHECK(qd_alloc_live() == g_host.baseLive + TaskAllocations());
}

void DoCreateTask(uint8_t arg) {
    if (g_host.tasks.size() >= 4) return;
    static const std::string kLongUrl(2000, 'u');
    void *task = kResultUntouched;
    const int64_t before = qd_alloc_live();
    const int32_t rc = QDQVR_CreateQueryingTask(
        0,
        (arg & 1) != 0    ? nullptr
        : (arg & 32) != 0 ? kLongUrl.c_str()
                          : "http://example.test/a",
        (arg & 2) != 0 ? nullptr : "file.bin", (arg & 4) != 0 ? nullptr : kCid, (arg & 4) == 0,
        kCid, (arg & 8) == 0, 1048576, (arg & 64) != 0 ? nullptr : "http://example.test/",
        (arg & 64) != 0 ? nullptr : "sid=1", (arg & 16) != 0 ? nullptr : &task);
    // A null task pointer (1), or a URL that does not fit (110: refused,
    // not cut).
    if ((arg & 16) != 0 || (arg & 33) == 32) {
        FUZZ_CHECK(rc == ((arg & 16) != 0 ? QDQVR_E_ARGUMENT : QDQVR_E_TOO_LONG) &&
                   qd_alloc_live() == before);
        FUZZ_CHECK((arg & 16) != 0 || task == kResultUntouched);
        return;
    }
    FUZZ_CHECK(rc == 0 || rc == QDQVR_E_NOMEM);
    if (rc != 0) {
        FUZZ_CHECK(task == kResultUntouched && qd_alloc_live() == before);
        return;
    }
    const QueryingTask *t = static_cast<const QueryingTask *>(task);
    FUZZ_CHECK(std::memchr(t->szUrl, 0, sizeof t->szUrl) != nullptr);
    g_host.tasks.push_back(TaskModel{task, false, qd_alloc_live() - before});
}

void DoDestroyTask(uint8_t arg) {
    const size_t i = arg % (g_host.tasks.size() + 1);
    if (i == g_host.tasks.size()) {
        FUZZ_CHECK(QDQVR_DestoryQueryingTask(nullptr) == 0);
        return;
    }
    FUZZ_CHECK(QDQVR_DestoryQueryingTask(g_host.tasks[i].handle) == 0);
    g_host.tasks.erase(g_host.tasks.begin() + static_cast<std::ptrdiff_t>(i));
}

struct CallShape {
    Kind kind;
    bool task;       // takes a task
    bool result;     // takes a result pointer
    bool retries;    // makes a second attempt after a transport code
    bool cdn;        // CDN hub record and identity
    int collect;     // 0 none; 1 after no peer (CDN); 2 after no peer and result 0, first attempt
    bool committed;  // needs a successful commit accelerate
};

CallShape ShapeOf(Call c) {
    switch (c) {
        case kCommitAccelerate:
            return {kKindAccelerate, true, true, true, false, 0, false};
        case kCommitAccelerateImpl:
            return {kKindAccelerate, true, true, false, false, 0, false};
        case kQueryFlux:
            return {kKindFlux, false, true, true, false, 0, false};
        case kQueryFluxImpl:
            return {kKindFlux, false, true, false, false, 0, false};
        case kCommitCollect:
        case kCommitCollectImpl:
            return {kKindCollect, true, false, false, false, 0, false};
        case kQueryVipServer:
            return {kKindVipServer, true, true, true, false, 0, true};
        case kQueryVipServerImpl:
            return {kKindVipServer, true, true, false, false, 0, true};
        case kEnterChannel:
            return {kKindChannel, true, true, true, false, 2, false};
        case kEnterChannelImpl:
            return {kKindChannel, true, true, false, false, 0, false};
        case kQueryCdnPeer:
            return {kKindShub, true, true, true, true, 1, false};
        case kQueryCdnPeerImpl:
            return {kKindShub, true, true, false, true, 0, false};
        default:  // kResourceExist: the result is its exists value
            return {kKindShub, true, true, true, true, 1, false};
    }
}

// The call as a call object, driven the way a host's loop would: what it
// waits for is always ready at once (the world's operations say what
// happened), a wait on time alone is a pause, which the world's clock
// passes (and which, like the blocking call's, may be stopped).
int32_t InvokeObject(Call c, void *task, void **ppResult, int32_t *pStatus) {
    static const int32_t kKinds[] = {
        QDQVR_CALL_COMMIT_ACCELERATE, QDQVR_CALL_COMMIT_ACCELERATE | QDQVR_CALL_ONE_ATTEMPT,
        QDQVR_CALL_QUERY_FLUX,        QDQVR_CALL_QUERY_FLUX | QDQVR_CALL_ONE_ATTEMPT,
        QDQVR_CALL_COMMIT_COLLECT,    QDQVR_CALL_COMMIT_COLLECT | QDQVR_CALL_ONE_ATTEMPT,
        QDQVR_CALL_QUERY_VIP_SERVER,  QDQVR_CALL_QUERY_VIP_SERVER | QDQVR_CALL_ONE_ATTEMPT,
        QDQVR_CALL_ENTER_CHANNEL,     QDQVR_CALL_ENTER_CHANNEL | QDQVR_CALL_ONE_ATTEMPT,
        QDQVR_CALL_QUERY_CDN_PEER,    QDQVR_CALL_QUERY_CDN_PEER | QDQVR_CALL_ONE_ATTEMPT,
        QDQVR_CALL_RESOURCE_EXIST};
    static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == kCallCount, "one kind per call");
    // The object's own allocation is not one of the call's: an armed
    // failure counts from after it.
    void *call = nullptr;
    if (g_host.failArmed) qd_alloc_fail_at(0, 0);
    const int32_t started = QDQVR_StartCall(kKinds[c], task, &call);
    if (g_host.failArmed) qd_alloc_fail_at(g_host.failAt, 0);
    FUZZ_CHECK(started == 0);
    g_pObject = call;
    int32_t rc = QDQVR_DriveCall(call, QDQVR_WAIT_READ | QDQVR_WAIT_WRITE);
    for (int turns = 0; rc == QDQVR_CALL_PENDING; ++turns) {
        FUZZ_CHECK(turns < 100000);
        QDQVR_CALL_WAIT wait;
        FUZZ_CHECK(QDQVR_GetCallWait(call, &wait) == QDQVR_CALL_PENDING);
        if (wait.lFd == -1) {
            // A pause: the world's clock passes it.
            FUZZ_CHECK(++g_world.pausesInRow <= 5 && wait.ulTimeoutMs <= 1000);
            g_world.clock += 1;
            const uint8_t b = g_world.U8();
            if (b == kCancel || b == kJump) g_world.Stop(b == kCancel, QDQVR_E_RECEIVE);
            g_world.Advance(wait.ulTimeoutMs);
            rc = QDQVR_DriveCall(call, 0);
        } else {
            rc = QDQVR_DriveCall(call, wait.lEvents);
        }
    }
    g_pObject = nullptr;
    FUZZ_CHECK(QDQVR_TakeCallResult(call, ppResult, pStatus) == rc);
    g_lObjectErrorNo = QDQVR_GetCallErrorNo(call);
    QDQVR_DestroyCall(call);
    return rc;
}

int32_t Invoke(Call c, void *task, void **ppResult, int32_t *pStatus) {
    if (g_asObject) return InvokeObject(c, task, ppResult, pStatus);
    switch (c) {
        case kCommitAccelerate:
            return QDQVR_CommitAccelerate(
                task, reinterpret_cast<QDQVR_ACCELERATE_PAY_STATUS **>(ppResult), pStatus);
        case kCommitAccelerateImpl:
            return QDQVR_CommitAccelerateImpl(
                task, reinterpret_cast<QDQVR_ACCELERATE_PAY_STATUS **>(ppResult), pStatus);
        case kQueryFlux:
            return QDQVR_QueryVipHighSpeedFlux(
                reinterpret_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT **>(ppResult), pStatus);
        case kQueryFluxImpl:
            return QDQVR_QueryVipHighSpeedFluxImpl(
                reinterpret_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT **>(ppResult), pStatus);
        case kCommitCollect:
            return QDQVR_CommitCollectTask(task);
        case kCommitCollectImpl:
            return QDQVR_CommitCollectTaskImpl(task);
        case kQueryVipServer:
            return QDQVR_QueryAccelerateVipServer(
                task, reinterpret_cast<QDQVR_QUERY_VIP_SERVER_RESULT **>(ppResult), pStatus);
        case kQueryVipServerImpl:
            return QDQVR_QueryAccelerateVipServerImpl(
                task, reinterpret_cast<QDQVR_QUERY_VIP_SERVER_RESULT **>(ppResult), pStatus);
        case kEnterChannel:
            return QDQVR_EnterHighSpeedChannelImmediate(
                task, reinterpret_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT **>(ppResult), pStatus);
        case kEnterChannelImpl:
            return QDQVR_EnterHighSpeedChannelImmediateImpl(
                task, reinterpret_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT **>(ppResult), pStatus);
        case kQueryCdnPeer:
            return QDQVR_QueryAccelerateCdnPeer(
                task, reinterpret_cast<QDQVR_CDN_PEER_RESOURCE_INFO **>(ppResult), pStatus);
        case kQueryCdnPeerImpl:
            return QDQVR_QueryAccelerateCdnPeerImpl(
                task, reinterpret_cast<QDQVR_CDN_PEER_RESOURCE_INFO **>(ppResult), pStatus);
        default:
            return QDQVR_AccelerateResourceExist(task, reinterpret_cast<int32_t *>(ppResult),
                                                 pStatus);
    }
}

// The code the checks before any request decide, or -1 when the call goes
// on to make its request.
int32_t PrecheckCode(Call c, const CallShape &shape, const TaskModel *task, bool nullResult) {
    if (shape.result && nullResult) return QDQVR_E_ARGUMENT;
    if (shape.task && task == nullptr) return QDQVR_E_ARGUMENT;
    const int32_t id = shape.cdn ? CdnIdentityCode(g_host.flags) : HttpIdentityCode(g_host.flags);
    if (id != 0) return id;
    if (shape.committed && !task->committed) return QDQVR_E_NOT_COMMITTED;
    if (!(shape.cdn ? g_host.hubReady : g_host.vipReady)) return QDQVR_E_NOT_CONNECTED;
    (void)c;
    return -1;
}

// ---- The trace handler: the token never shows, events are well formed ----

struct TraceLog {
    int callEnds = 0;
    QDQVR_TRACE_EVENT lastEnd = {};
    std::string raw;  // every REPLY_RAW of the call, in order
};
TraceLog g_traceLog;

void CheckNoToken(const std::string &data) {
    if (g_host.token < 0) return;
    FUZZ_CHECK(data.find(kTokens[g_host.token]) == std::string::npos);
    FUZZ_CHECK(data.find(kTokensEscaped[g_host.token]) == std::string::npos);
    FUZZ_CHECK(data.find(kTokensUnicode[g_host.token]) == std::string::npos);
}

void TraceHandler(void *pContext, const QDQVR_TRACE_EVENT *e) {
    FUZZ_CHECK(pContext == &g_traceLog && e != nullptr);
    FUZZ_CHECK(e->lKind >= QDQVR_TRACE_CONNECT && e->lKind <= QDQVR_TRACE_CALL_END);
    std::string data;
    if (e->pbData != nullptr) {
        FUZZ_CHECK(e->lLength >= 0);
        data.assign(reinterpret_cast<const char *>(e->pbData), static_cast<size_t>(e->lLength));
        CheckNoToken(data);
    }
    switch (e->lKind) {
        case QDQVR_TRACE_CONNECT: {
            static const std::set<int32_t> kConnectCodes = {0, 101, 102, 103, 104, 109};
            FUZZ_CHECK(e->pszHost != nullptr && kConnectCodes.count(e->lResult) == 1);
            break;
        }
        case QDQVR_TRACE_REQUEST:
            FUZZ_CHECK(data.compare(0, 5, "POST ") == 0);
            break;
        case QDQVR_TRACE_REPLY_RAW:
            FUZZ_CHECK(!data.empty());
            g_traceLog.raw += data;
            break;
        case QDQVR_TRACE_REPLY:
            break;
        default:
            FUZZ_CHECK(e->pszCall != nullptr && std::strncmp(e->pszCall, "QDQVR_", 6) == 0);
            FUZZ_CHECK(e->lAttempts >= 0 && e->lAttempts <= 2);
            ++g_traceLog.callEnds;
            g_traceLog.lastEnd = *e;
            break;
    }
}

void DoTimeouts(uint8_t arg) {
    const uint32_t call = kTimeoutMs[arg & 7], connect = kTimeoutMs[(arg >> 3) & 7];
    FUZZ_CHECK(QDQVR_SetCallTimeout(call) == 0 && QDQVR_SetConnectTimeout(connect) == 0);
    g_host.callTimeoutMs = call != 0 ? call : QDQVR_DEFAULT_CALL_TIMEOUT_MS;
}

void DoTraceHandler(uint8_t arg) {
    g_host.tracing = (arg & 1) != 0;
    FUZZ_CHECK(QDQVR_SetTraceHandler(g_host.tracing ? TraceHandler : nullptr, &g_traceLog) == 0);
}

// The wait of a table that polls: the world's sockets are always ready,
// and what the send, receive or connect wait then gives says how long it
// took (a time-out advances the clock there).
int WorldPoll(int fd, int, int, uint32_t) {
    g_world.NotStopped();
    if (fd >= 0) (void)g_world.Live(fd);
    return QD_NET_READY;
}

// A socket table as it was before the slicing and the non-blocking connect
// were added (the members left null), or with some of them; with the poll
// member the transport waits in poll, its sockets non-blocking.
void DoPlatform(uint8_t arg) {
    qd_net_ops ops = {WorldResolve,     WorldSocket,      WorldSetTimeouts, WorldConnect,
                      WorldSend,        WorldRecv,        WorldClose,       WorldSliceTimeouts,
                      WorldSetBlocking, WorldWaitConnect, nullptr};
    if ((arg & 1) != 0) ops.pfnSliceTimeouts = nullptr;
    if ((arg & 2) != 0) {
        ops.pfnSetBlocking = nullptr;
        ops.pfnWaitConnect = nullptr;
    }
    if ((arg & 4) != 0) ops.pfnPoll = WorldPoll;
    g_world.polling = ops.pfnPoll != nullptr && ops.pfnSetBlocking != nullptr;
    qd_net_set_ops(&ops);
}

void DoCall(uint8_t which, uint8_t arg) {
    const Call call = static_cast<Call>(which % kCallCount);
    const CallShape shape = ShapeOf(call);
    const size_t ti = arg & 7;
    TaskModel *task = ti < g_host.tasks.size() ? &g_host.tasks[ti] : nullptr;
    const bool withStatus = (arg & 8) == 0, nullResult = (arg & 16) != 0;
    // (A null result pointer is the blocking form's own refusal.)
    g_asObject = (arg & 32) != 0 && !nullResult;

    int32_t status = kStatusUntouched;
    void *result = kResultUntouched;
    int32_t exists = kStatusUntouched;
    void **ppResult = nullResult               ? nullptr
                      : call == kResourceExist ? reinterpret_cast<void **>(&exists)
                                               : &result;
    const int32_t expectedEarly = PrecheckCode(call, shape, task, nullResult);
    const uint64_t refusalsBefore = qd_alloc_refusals();
    const int32_t errnoBefore = g_lErrorNo;
    const int opsBefore = static_cast<int>(g_world.pos);

    g_world.attempts.clear();
    g_world.pausesInRow = 0;
    g_world.callStartMs = g_world.ms;
    g_world.maxAdvanceMs = 0;
    g_world.stopped = g_world.stoppedInCollect = false;
    g_callKind = shape.kind;
    g_traceLog = TraceLog();
    const int32_t rc = Invoke(call, task != nullptr ? task->handle : nullptr, ppResult,
                              withStatus ? &status : nullptr);
    const bool memoryShort = qd_alloc_refusals() != refusalsBefore;
    // A call object keeps its error number to itself; only the blocking
    // calls write g_lErrorNo.
    const int32_t errorNo = g_asObject ? g_lObjectErrorNo : g_lErrorNo;
    if (g_asObject) FUZZ_CHECK(g_lErrorNo == errnoBefore);
    TRACE("call %d task %zu status %d: %d (status %d)\n", call, ti, withStatus, rc, status);
    qd_alloc_fail_at(0, 0);
    g_host.failArmed = false;

    // The code is one the call may return.
    static const std::set<int32_t> kHttpCodes = {0,   1,   2,   3,   4,   6,   7,   101,
                                                 102, 103, 104, 105, 106, 107, 108, 109};
    static const std::set<int32_t> kCdnCodes = {0,   1,   2,   4,   5,   7,   101, 102,
                                                103, 104, 105, 106, 107, 108, 109};
    FUZZ_CHECK((shape.cdn ? kCdnCodes : kHttpCodes).count(rc) == 1 ||
               (shape.committed && rc == QDQVR_E_NOT_COMMITTED));
    if (expectedEarly != -1) {
        // Refused before anything is sent: outputs and the world untouched.
        FUZZ_CHECK(rc == expectedEarly);
        FUZZ_CHECK(static_cast<int>(g_world.pos) == opsBefore && g_world.attempts.empty());
        FUZZ_CHECK(status == kStatusUntouched);
        FUZZ_CHECK(call == kResourceExist ? (rc == 1 && nullResult) || exists == 0
                                          : result == kResultUntouched);
        FUZZ_CHECK(g_lErrorNo == errnoBefore);
        if (g_host.tracing) {
            FUZZ_CHECK(g_traceLog.callEnds == (call == kResourceExist && nullResult ? 0 : 1));
            if (g_traceLog.callEnds == 1)
                FUZZ_CHECK(g_traceLog.lastEnd.lResult == rc && g_traceLog.lastEnd.lAttempts == 0);
        }
        CheckSockets();
        return;
    }
    // A cancel or the deadline ends the call at once with its code (a stop
    // inside the collect report leaves the call's own code, 0); a call
    // nothing stopped never gives 109. Without a jump, the call ends
    // within its deadline and one wait of the world.
    const uint32_t elapsed = g_world.ms - g_world.callStartMs;
    const bool pastDeadline = g_world.stopped || elapsed >= g_host.callTimeoutMs;
    if (g_world.stopped) {
        FUZZ_CHECK(rc == (g_world.stoppedInCollect ? 0 : g_world.stopCode));
        if (!g_world.stoppedInCollect && rc != QDQVR_E_CANCELLED) FUZZ_CHECK(errorNo == ETIMEDOUT);
    } else {
        FUZZ_CHECK(rc != QDQVR_E_CANCELLED);
        FUZZ_CHECK(elapsed <= g_host.callTimeoutMs + g_world.maxAdvanceMs);
    }
    FUZZ_CHECK(rc != 1 && rc != 3 && rc != 4 && rc != 5 && rc != 6 && rc != 8);

    // Attempts: the call's own and its collect report.
    std::vector<Attempt> mine, collects;
    for (const Attempt &a : g_world.attempts) (a.kind == shape.kind ? mine : collects).push_back(a);
    if (shape.kind == kKindCollect) collects.clear();
    FUZZ_CHECK(mine.size() <= (shape.retries ? 2u : 1u));
    FUZZ_CHECK(collects.size() <= 1);
    // Collect attempts come after the call's own.
    if (!collects.empty()) FUZZ_CHECK(g_world.attempts.back().kind == kKindCollect);
    if (mine.size() == 2) FUZZ_CHECK(mine[0].last == kFail);  // never again after 0, 2 or 7
    if (!memoryShort && !mine.empty()) {
        // The last attempt's last socket operation tells how it ended: in the
        // parser (0 or 7) or with a transport code, which the public forms
        // attempt once more.
        // (The deadline may also end an attempt after received bytes, 107,
        // and leave a transport failure without its second attempt.)
        const Attempt &lastMine = mine.back();
        if (lastMine.last == kData)
            FUZZ_CHECK(rc == 0 || rc == QDQVR_E_REPLY || (pastDeadline && rc == QDQVR_E_RECEIVE));
        if (lastMine.last == kFail) FUZZ_CHECK(IsTransport(rc) || rc == QDQVR_E_CANCELLED);
        if (shape.retries && mine.size() == 1 && !pastDeadline) FUZZ_CHECK(lastMine.last != kFail);
    }
    if (!memoryShort && IsTransport(rc) && rc != QDQVR_E_NOT_CONNECTED &&
        rc != QDQVR_E_ADDRESS_TYPE && rc != QDQVR_E_CLOSED)
        FUZZ_CHECK(errorNo == g_world.lastErrno || errorNo == ETIMEDOUT);
    if (!memoryShort && rc == QDQVR_E_CLOSED) FUZZ_CHECK(errorNo == 0);

    // Status and result pointers.
    if (withStatus && shape.kind != kKindCollect) {
        FUZZ_CHECK(status != kStatusUntouched);
        if (rc == 0) FUZZ_CHECK(status == 200);
        if (rc >= QDQVR_E_CONNECT && rc <= QDQVR_E_SEND) FUZZ_CHECK(status == -1);
    }
    bool noPeer = false;
    int32_t serverResult = -1;
    if (call == kResourceExist) {
        FUZZ_CHECK(exists == 0 || (exists == 1 && rc == 0));
        noPeer = exists == 0;
        serverResult = 0;
    } else if (shape.result) {
        if (rc == 0) {
            CheckResult(call, result);
            if (shape.kind == kKindShub)
                noPeer = static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(result)->lPeerCount == 0;
            if (shape.kind == kKindChannel) {
                auto *p = static_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT *>(result);
                noPeer = p->lPeerCount == 0;
                serverResult = p->lResult;
            }
            if (shape.kind == kKindAccelerate &&
                static_cast<QDQVR_ACCELERATE_PAY_STATUS *>(result)->lResult == 0)
                task->committed = true;
            DestroyResult(call, result);
        } else {
            // A failed call leaves null; only a request that could not be made
            // (no memory) may leave the pointer as it was.
            FUZZ_CHECK(result == nullptr || (rc == QDQVR_E_NOMEM && result == kResultUntouched));
        }
    }

    // Collect reports exactly when documented.
    bool collectDue = false;
    if (shape.collect == 1) collectDue = rc == 0 && noPeer;
    if (shape.collect == 2) collectDue = rc == 0 && noPeer && serverResult == 0 && mine.size() == 1;
    if (!collects.empty()) FUZZ_CHECK(collectDue);
    if (collectDue && !memoryShort && HttpIdentityCode(g_host.flags) == 0 && g_host.vipReady)
        FUZZ_CHECK(collects.size() == 1);
    if (g_host.tracing) {
        // One end event with the call's code and its attempts; the token not
        // even in the received pieces taken together.
        FUZZ_CHECK(g_traceLog.callEnds == 1 && g_traceLog.lastEnd.lResult == rc);
        FUZZ_CHECK(g_traceLog.lastEnd.lAttempts <= static_cast<int32_t>(mine.size()));
        if (!memoryShort)
            FUZZ_CHECK(g_traceLog.lastEnd.lAttempts == static_cast<int32_t>(mine.size()));
        CheckNoToken(g_traceLog.raw);
    }
    CheckSockets();
}

void RunInput(const uint8_t *data, size_t size) {
    g_world.data = data;
    g_world.size = size;
    g_world.pos = 0;
    g_world.sockets.clear();
    g_world.lastErrno = 0;
    g_ulEnvFlag = 0;
    g_lErrorNo = 0;
    g_lObjectErrorNo = 0;
    g_host = Host();
    g_world.stopped = false;
    DoPlatform(0);
    DoTimeouts(0);
    DoTraceHandler(0);
    g_host.baseLive = qd_alloc_live();

    for (int actions = 0; actions < 64 && !g_world.Exhausted(); ++actions) {
        const uint8_t action = g_world.U8() % kActionCount;
        const uint8_t arg = g_world.U8();
        TRACE("action %d arg %d\n", action, arg);
        switch (action) {
            case kSetIdentity:
                DoSetIdentity(arg);
                break;
            case kConnect:
                DoConnect(arg);
                break;
            case kDisconnect:
                DoDisconnect(arg);
                break;
            case kCreateTask:
                DoCreateTask(arg);
                break;
            case kDestroyTask:
                DoDestroyTask(arg);
                break;
            case kCall:
                DoCall(arg, g_world.U8());
                break;
            case kFailAlloc:
                qd_alloc_fail_at(static_cast<uint64_t>(arg) + 1, 0);
                g_host.failArmed = true;
                g_host.failAt = static_cast<uint64_t>(arg) + 1;
                break;
            case kTimeouts:
                DoTimeouts(arg);
                break;
            case kCancelNow:
                QDQVR_CancelCall();
                break;
            case kTraceHandler:
                DoTraceHandler(arg);
                break;
            default:
                DoPlatform(arg);
                break;
        }
        CheckSockets();
    }
    qd_alloc_fail_at(0, 0);
    DoTraceHandler(0);
    for (const TaskModel &t : g_host.tasks) QDQVR_DestoryQueryingTask(t.handle);
    g_host.tasks.clear();
    FUZZ_CHECK(QDQVR_DisconnectVipHub(1) == 0);
    FUZZ_CHECK(g_world.OpenCount() == 0);
    FUZZ_CHECK(qd_alloc_live() == g_host.baseLive);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qdfuzz::WarmScratchBuffers();
    DoPlatform(0);
    qd_clock_set_hook(WorldClock);
    qd_sleep_set_hook(WorldSleep);
    qd_clock_ms_set_hook(WorldClockMs);
    qd_sleep_ms_set_hook(WorldSleepMs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    RunInput(data, size);
    return 0;
}
