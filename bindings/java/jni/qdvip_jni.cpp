/*
 * JNI glue of the Java binding (org.qdvip.Native): one native method per
 * query client operation, linked against libqdvip.so and kept out of it.
 *
 * Texts cross as byte arrays of real UTF-8 (the Java side encodes and
 * decodes them), never through the JVM's modified UTF-8. A result record is
 * flattened into a few primitive arrays (numbers, one blob of texts with
 * their lengths, the peers' numbers and ids) and freed before the method
 * returns, so a reply with many peers creates the same handful of local
 * references as one without any. The glue counts what it holds so that
 * tests can see it return to zero.
 *
 * Every service call is a call object of its own, so calls of different
 * threads (downloads) never wait for each other, and a cancel reaches one
 * call and no other: the blocking methods drive their object on the calling
 * thread, the async form hands it to the binding's loop thread.
 */
#include <jni.h>

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "qdqvr.h"
#include "qdqvr_epoll.h"

namespace {

// ---- What the glue holds, for the tests ----
std::atomic<long> g_liveTasks{0};
std::atomic<long> g_liveGlobalRefs{0};
std::atomic<long> g_liveBuffers{0};
std::atomic<long> g_inCall{0};  // service calls started and not yet freed
std::atomic<long> g_maxInCall{0};
std::atomic<int32_t> g_lConnected{0};

jmethodID g_traceMethod = nullptr;  // Native.trace, found when tracing is turned on

// A library call in progress on this thread: the trace handler finds the
// thread's JNIEnv, the Native class (it arrives with every native call, so
// the glue needs no global reference) and the Java side's id of the
// service call here.
class InCall;
thread_local InCall *t_pCall = nullptr;

class InCall {
public:
    InCall(JNIEnv *env, jclass cls, jlong id = 0)
        : m_env(env), m_cls(cls), m_id(id), m_pOuter(t_pCall) {
        t_pCall = this;
    }
    ~InCall() { t_pCall = m_pOuter; }
    InCall(const InCall &) = delete;
    InCall &operator=(const InCall &) = delete;
    JNIEnv *env() const { return m_env; }
    jclass cls() const { return m_cls; }
    jlong id() const { return m_id; }
    // The trace could not be handed over (no memory in the VM): the rest of
    // the call's events are dropped, and the call goes on.
    void traceFailed() { m_bTraceFailed = true; }
    bool failed() const { return m_bTraceFailed; }

private:
    JNIEnv *m_env;
    jclass m_cls;
    jlong m_id;
    InCall *m_pOuter;
    bool m_bTraceFailed = false;
};

// A NUL-terminated copy of a Java byte array (UTF-8 from the Java side);
// null stays null. Wiped before it is freed: it may hold the access token.
class CText {
public:
    CText(JNIEnv *env, jbyteArray array) {
        if (array == nullptr) return;
        const jsize n = env->GetArrayLength(array);
        m_psz = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (m_psz == nullptr) {
            m_bFailed = true;
            return;
        }
        ++g_liveBuffers;
        m_nLength = static_cast<size_t>(n);
        env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte *>(m_psz));
        m_psz[n] = '\0';
    }
    ~CText() {
        if (m_psz == nullptr) return;
        volatile char *p = m_psz;
        for (size_t i = 0; i < m_nLength; ++i) p[i] = 0;
        std::free(m_psz);
        --g_liveBuffers;
    }
    CText(const CText &) = delete;
    CText &operator=(const CText &) = delete;
    const char *get() const { return m_psz; }
    size_t length() const { return m_nLength; }
    bool failed() const { return m_bFailed; }

private:
    char *m_psz = nullptr;
    size_t m_nLength = 0;
    bool m_bFailed = false;
};

// A growable byte buffer on malloc (the glue's own heap, counted).
class Bytes {
public:
    Bytes() = default;
    ~Bytes() {
        if (m_pb != nullptr) {
            std::free(m_pb);
            --g_liveBuffers;
        }
    }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    bool append(const void *p, size_t n) {
        if (n == 0) return true;
        if (m_nSize + n > m_nCapacity) {
            size_t cap = m_nCapacity == 0 ? 256 : m_nCapacity;
            while (cap < m_nSize + n) cap *= 2;
            void *grown = std::realloc(m_pb, cap);
            if (grown == nullptr) return false;
            if (m_pb == nullptr) ++g_liveBuffers;
            m_pb = static_cast<unsigned char *>(grown);
            m_nCapacity = cap;
        }
        std::memcpy(m_pb + m_nSize, p, n);
        m_nSize += n;
        return true;
    }
    const unsigned char *data() const { return m_pb; }
    size_t size() const { return m_nSize; }

private:
    unsigned char *m_pb = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

// Slots of the Object[] a service call fills (the layout org.qdvip.Native
// reads back).
enum { OUT_TEXTS = 0, OUT_TEXT_LENGTHS = 1, OUT_PEER_NUMBERS = 2, OUT_PEER_IDS = 3 };
constexpr int kPeerNumbers = 7;  // ip, tcp, udp, level, use level, capability, cdn type

// One result record flattened: texts in order (null as length -1) and
// peers as numbers and 16-byte ids.
class Flat {
public:
    bool text(const char *psz) {
        const jint n = psz == nullptr ? -1 : static_cast<jint>(std::strlen(psz));
        if (n > 0 && !m_texts.append(psz, static_cast<size_t>(n))) return false;
        return m_lengths.append(&n, sizeof n);
    }
    bool peers(const VipPeerEntry *pPeers, int32_t lCount) {
        for (int32_t i = 0; pPeers != nullptr && i < lCount; ++i) {
            const VipPeerEntry &p = pPeers[i];
            const jlong v[kPeerNumbers] = {static_cast<jlong>(p.ullPeerIp),
                                           p.usTcpPort,
                                           p.usUdpPort,
                                           static_cast<jlong>(p.ulResLevel),
                                           static_cast<jlong>(p.ulResUseLevel),
                                           static_cast<jlong>(p.ulCapability),
                                           static_cast<jlong>(p.ulCdnType)};
            if (!m_peerNumbers.append(v, sizeof v)) return false;
            if (!m_peerIds.append(p.abPeerId, sizeof p.abPeerId)) return false;
        }
        return true;
    }
    // Hands the arrays to the Java side; false with an exception pending.
    bool emit(JNIEnv *env, jobjectArray out) const {
        return put(env, out, OUT_TEXTS, m_texts, false) &&
               put(env, out, OUT_TEXT_LENGTHS, m_lengths, true) &&
               putLongs(env, out, OUT_PEER_NUMBERS, m_peerNumbers) &&
               put(env, out, OUT_PEER_IDS, m_peerIds, false);
    }

private:
    static bool put(JNIEnv *env, jobjectArray out, jint slot, const Bytes &b, bool ints) {
        const jsize n = static_cast<jsize>(ints ? b.size() / sizeof(jint) : b.size());
        jarray array = ints ? static_cast<jarray>(env->NewIntArray(n))
                            : static_cast<jarray>(env->NewByteArray(n));
        if (array == nullptr) return false;
        if (n > 0 && ints)
            env->SetIntArrayRegion(static_cast<jintArray>(array), 0, n,
                                   reinterpret_cast<const jint *>(b.data()));
        else if (n > 0)
            env->SetByteArrayRegion(static_cast<jbyteArray>(array), 0, n,
                                    reinterpret_cast<const jbyte *>(b.data()));
        env->SetObjectArrayElement(out, slot, array);
        env->DeleteLocalRef(array);
        return !env->ExceptionCheck();
    }
    static bool putLongs(JNIEnv *env, jobjectArray out, jint slot, const Bytes &b) {
        const jsize n = static_cast<jsize>(b.size() / sizeof(jlong));
        jlongArray array = env->NewLongArray(n);
        if (array == nullptr) return false;
        if (n > 0) env->SetLongArrayRegion(array, 0, n, reinterpret_cast<const jlong *>(b.data()));
        env->SetObjectArrayElement(out, slot, array);
        env->DeleteLocalRef(array);
        return !env->ExceptionCheck();
    }

    Bytes m_texts, m_lengths, m_peerNumbers, m_peerIds;
};

// Writes numbers into the Java long[] of a call (index 0 is the status).
void PutNumbers(JNIEnv *env, jlongArray nums, const jlong *v, jsize n) {
    const jsize room = env->GetArrayLength(nums);
    env->SetLongArrayRegion(nums, 0, n < room ? n : room, v);
}

void *TaskOf(jlong handle) { return reinterpret_cast<void *>(static_cast<intptr_t>(handle)); }

// Reports the glue's own allocation failure as the library's code.
constexpr jint kNoMemory = QDQVR_E_NOMEM;

jbyteArray ToBytes(JNIEnv *env, const char *psz) {
    const jsize n = static_cast<jsize>(std::strlen(psz));
    jbyteArray array = env->NewByteArray(n);
    if (array != nullptr && n > 0)
        env->SetByteArrayRegion(array, 0, n, reinterpret_cast<const jbyte *>(psz));
    return array;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *, void *) { return JNI_VERSION_1_6; }

// ---- Settings ----

JNIEXPORT jbyteArray JNICALL Java_org_qdvip_Native_version(JNIEnv *env, jclass) {
    return ToBytes(env, QDQVR_GetVersion());
}

JNIEXPORT jbyteArray JNICALL Java_org_qdvip_Native_strError(JNIEnv *env, jclass, jint code) {
    return ToBytes(env, QDQVR_StrError(code));
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_errorNo(JNIEnv *, jclass) {
    return QDQVR_GetErrorNo();
}

// which: 0 client version, 1 partner id, 2 access token.
JNIEXPORT jint JNICALL Java_org_qdvip_Native_setText(JNIEnv *env, jclass, jint which,
                                                     jbyteArray value) {
    CText text(env, value);
    if (text.failed()) return kNoMemory;
    switch (which) {
        case 0:
            return QDQVR_SetCorvaneVersion(text.get());
        case 1:
            return QDQVR_SetPartnerId(text.get());
        case 2:
            return QDQVR_SetUserAccessToken(text.get());
        default:
            return QDQVR_E_ARGUMENT;
    }
}

// QDQVR_ClearUserAccessToken: the token wiped, calls that need it fail with 3.
JNIEXPORT jint JNICALL Java_org_qdvip_Native_clearToken(JNIEnv *, jclass) {
    return QDQVR_ClearUserAccessToken();
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_setPeerId(JNIEnv *env, jclass, jbyteArray id) {
    unsigned char ab[16];
    if (id == nullptr || env->GetArrayLength(id) != 16) return QDQVR_E_ARGUMENT;
    env->GetByteArrayRegion(id, 0, 16, reinterpret_cast<jbyte *>(ab));
    return QDQVR_SetPeerId(ab);
}

// ---- Connections ----

JNIEXPORT jint JNICALL Java_org_qdvip_Native_connect(JNIEnv *env, jclass, jbyteArray hubHost,
                                                     jint hubPort, jbyteArray vipHost,
                                                     jint vipPort) {
    CText hub(env, hubHost), vip(env, vipHost);
    if (hub.failed() || vip.failed()) return kNoMemory;
    QDQVR_SERVER_ADDRESS stHub = {hub.get(), static_cast<uint16_t>(hubPort)};
    QDQVR_SERVER_ADDRESS stVip = {vip.get(), static_cast<uint16_t>(vipPort)};
    int32_t lConnected = 0;
    const int32_t rc = QDQVR_ConnectVipHub(hub.get() != nullptr ? &stHub : nullptr,
                                           vip.get() != nullptr ? &stVip : nullptr, &lConnected);
    if (rc == QDQVR_OK) g_lConnected = lConnected;
    return rc;
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_disconnect(JNIEnv *, jclass) {
    if (g_lConnected == 0) return QDQVR_OK;  // not connected: nothing to close
    const int32_t rc = QDQVR_DisconnectVipHub(g_lConnected);
    g_lConnected = 0;
    return rc;
}

// ---- Querying task ----

JNIEXPORT jint JNICALL Java_org_qdvip_Native_createTask(JNIEnv *env, jclass, jbyteArray url,
                                                        jbyteArray fileName, jbyteArray cid,
                                                        jbyteArray gcid, jlong fileSize,
                                                        jbyteArray referUrl, jbyteArray cookies,
                                                        jlongArray handle) {
    CText szUrl(env, url), szName(env, fileName), szRefer(env, referUrl), szCookies(env, cookies);
    if (szUrl.failed() || szName.failed() || szRefer.failed() || szCookies.failed())
        return kNoMemory;
    unsigned char abCid[20] = {0}, abGcid[20] = {0};
    const bool bCid = cid != nullptr && env->GetArrayLength(cid) == 20;
    const bool bGcid = gcid != nullptr && env->GetArrayLength(gcid) == 20;
    if (bCid) env->GetByteArrayRegion(cid, 0, 20, reinterpret_cast<jbyte *>(abCid));
    if (bGcid) env->GetByteArrayRegion(gcid, 0, 20, reinterpret_cast<jbyte *>(abGcid));
    void *pTask = nullptr;
    const int32_t rc = QDQVR_CreateQueryingTask(
        0, szUrl.get(), szName.get(), abCid, bCid ? 1 : 0, abGcid, bGcid ? 1 : 0,
        static_cast<uint64_t>(fileSize), szRefer.get(), szCookies.get(), &pTask);
    if (rc != QDQVR_OK) return rc;
    ++g_liveTasks;
    const jlong h = static_cast<jlong>(reinterpret_cast<intptr_t>(pTask));
    env->SetLongArrayRegion(handle, 0, 1, &h);
    return rc;
}

JNIEXPORT void JNICALL Java_org_qdvip_Native_destroyTask(JNIEnv *, jclass, jlong handle) {
    if (handle == 0) return;
    QDQVR_DestoryQueryingTask(TaskOf(handle));
    --g_liveTasks;
}

}  // extern "C"

namespace {

// ---- Service calls: each one a call object of the library ----
//
// A NativeCall wraps one call object. It is driven either by the thread of
// a blocking Java method (runCall: poll on the object's socket and the
// call's own eventfd, which a cancel writes) or by the binding's loop
// thread (loopWait: one epoll set for all its calls and the loop's eventfd),
// never by both. A cancel only marks the call and wakes its driver, which
// cancels the object on its own thread, so a cancel is safe from any thread
// (also from a trace listener inside a drive) and never waits.

struct Loop;

struct NativeCall {
    QDQVR_EPOLL_CALL stEpoll;  // the loop's registration; stEpoll.pCall is the object
    int32_t lKind = 0;
    jlong id = 0;                        // the Java side's call id, for the trace
    std::atomic<int> cancelled{0};       // asked to cancel
    std::atomic<int> driven{0};          // a drive was made: a request may have gone out
    std::atomic<int> wakeFd{-1};         // the driving thread's eventfd (blocking path)
    std::atomic<Loop *> pLoop{nullptr};  // set when the loop drives it
    int32_t lErrorNo = 0;                // errno the call saved, read when it is done
    bool bUnsent = false;                // ended by the glue before any drive: 109, nothing sent
    NativeCall *pNext = nullptr;         // in one of the loop's lists
};

NativeCall *CallOf(jlong handle) {
    return reinterpret_cast<NativeCall *>(static_cast<intptr_t>(handle));
}

void Wake(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void Drain(int fd) {
    uint64_t value;
    while (read(fd, &value, sizeof value) > 0) {
    }
}

// What a done call saved; read right after the drive that ended it.
void NoteDone(NativeCall *c, int32_t code) {
    if (code != QDQVR_CALL_PENDING) c->lErrorNo = QDQVR_GetCallErrorNo(c->stEpoll.pCall);
}

int32_t DriveOnce(NativeCall *c, int32_t events) {
    const int32_t code = QDQVR_DriveCall(c->stEpoll.pCall, events);
    NoteDone(c, code);
    return code;
}

int32_t CancelOnce(NativeCall *c) {
    const int32_t code = QDQVR_CancelCallObject(c->stEpoll.pCall);
    NoteDone(c, code);
    return code;
}

// A call cancelled before its first drive ends here with 109, its object
// never handed to the library's drive: a cancel of the object drives it
// once, and that drive may take a kept-alive connection of the pool and
// send the request before it looks at the cancel. So "never driven" stays
// the certain "nothing sent" the Java side reports.
int32_t EndUnsent(NativeCall *c) {
    c->driven.store(0);
    c->bUnsent = true;
    c->lErrorNo = 0;
    return QDQVR_E_CANCELLED;
}

// Takes the done call's record and hands it to the Java side as the
// blocking methods did: nums holds the status and the record's numbers,
// out the flattened texts and peers; on a failure only nums[0].
int32_t Finish(JNIEnv *env, NativeCall *c, jlongArray nums, jobjectArray out) {
    if (c->bUnsent) {
        const jlong v[] = {-1};
        PutNumbers(env, nums, v, 1);
        return QDQVR_E_CANCELLED;
    }
    void *pCall = c->stEpoll.pCall;
    int32_t lStatus = -1;
    int32_t rc = QDQVR_CALL_PENDING;
    Flat flat;
    switch (c->lKind & 0xFF) {
        case QDQVR_CALL_QUERY_FLUX: {
            QUERY_VIP_HIGH_SPEED_FLUX_RESULT *r = nullptr;
            rc = QDQVR_TakeCallResult(pCall, &r, &lStatus);
            if (rc == QDQVR_OK && r != nullptr && !flat.text(r->pszMessage)) rc = kNoMemory;
            if (rc == QDQVR_OK && r != nullptr) {
                const jlong v[] = {lStatus, r->lResult, r->lTokenError, r->llCapacity, r->llRemain};
                PutNumbers(env, nums, v, 5);
            }
            QDQVR_DestroyQueryVipHighSpeedFluxResult(r);
            break;
        }
        case QDQVR_CALL_COMMIT_ACCELERATE: {
            QDQVR_ACCELERATE_PAY_STATUS *r = nullptr;
            rc = QDQVR_TakeCallResult(pCall, &r, &lStatus);
            if (rc == QDQVR_OK && r != nullptr &&
                !(flat.text(r->pszMessage) && flat.text(r->pszTaskDesc)))
                rc = kNoMemory;
            if (rc == QDQVR_OK && r != nullptr) {
                const jlong v[] = {
                    lStatus,         r->lResult,     r->lTokenError,
                    r->llCapacity,   r->llRemain,    r->llNeeded,
                    r->llTaskNeeded, r->byTaskExist, static_cast<jlong>(r->ulTaskCode)};
                PutNumbers(env, nums, v, 9);
            }
            QDQVR_DestroyAcceleratePayStatus(r);
            break;
        }
        case QDQVR_CALL_COMMIT_COLLECT: {
            rc = QDQVR_TakeCallResult(pCall, nullptr, &lStatus);
            break;
        }
        case QDQVR_CALL_QUERY_VIP_SERVER: {
            QDQVR_QUERY_VIP_SERVER_RESULT *r = nullptr;
            rc = QDQVR_TakeCallResult(pCall, &r, &lStatus);
            if (rc == QDQVR_OK && r != nullptr &&
                !(flat.text(r->pszMessage) && flat.text(r->pszVipUrl) && flat.text(r->pszCookie)))
                rc = kNoMemory;
            if (rc == QDQVR_OK && r != nullptr) {
                const jlong v[] = {lStatus, r->lResult, r->lTokenError};
                PutNumbers(env, nums, v, 3);
            }
            QDQVR_DestoryQueryVipServerResult(r);
            break;
        }
        case QDQVR_CALL_ENTER_CHANNEL: {
            QDQVR_QUERY_VIP_RESOURCE_RESULT *r = nullptr;
            rc = QDQVR_TakeCallResult(pCall, &r, &lStatus);
            if (rc == QDQVR_OK && r != nullptr) {
                bool ok = flat.text(r->pszMessage) && flat.text(r->pszVerifyInfo) &&
                          flat.peers(r->pPeers, r->lPeerCount);
                // Servers follow as pairs of texts: URL, cookie.
                for (int32_t i = 0; ok && r->pServers != nullptr && i < r->lServerCount; ++i)
                    ok = flat.text(r->pServers[i].pszVipUrl) && flat.text(r->pServers[i].pszCookie);
                if (!ok) rc = kNoMemory;
            }
            if (rc == QDQVR_OK && r != nullptr) {
                const jlong v[] = {
                    lStatus,       r->lResult,  r->lTokenError, static_cast<jlong>(r->ulCode),
                    r->llCapacity, r->llRemain, r->llNeeded};
                PutNumbers(env, nums, v, 7);
            }
            QDQVR_DestoryEnterHighSpeedChannelImmediateResult(r);
            break;
        }
        case QDQVR_CALL_QUERY_CDN_PEER: {
            QDQVR_CDN_PEER_RESOURCE_INFO *r = nullptr;
            rc = QDQVR_TakeCallResult(pCall, &r, &lStatus);
            if (rc == QDQVR_OK && r != nullptr && !flat.peers(r->pPeers, r->lPeerCount))
                rc = kNoMemory;
            if (rc == QDQVR_OK && r != nullptr) {
                const jlong v[] = {lStatus, r->lResult};
                PutNumbers(env, nums, v, 2);
            }
            QDQVR_DestoryCdnPeerResourceInfo(r);
            break;
        }
        case QDQVR_CALL_RESOURCE_EXIST: {
            int32_t lExists = 0;
            rc = QDQVR_TakeCallResult(pCall, &lExists, &lStatus);
            const jlong v[] = {lStatus, lExists};
            PutNumbers(env, nums, v, 2);
            return rc;
        }
        default:
            return QDQVR_E_ARGUMENT;
    }
    if (rc != QDQVR_OK) {
        const jlong v[] = {lStatus};
        PutNumbers(env, nums, v, 1);
        return rc;
    }
    if (c->lKind != QDQVR_CALL_COMMIT_COLLECT && !flat.emit(env, out)) return kNoMemory;
    return rc;
}

// {errno the call saved, whether a request may have gone out (1) or the
// call was never driven (0)}
void PutMeta(JNIEnv *env, jintArray meta, NativeCall *c) {
    const jint v[] = {c->lErrorNo, c->driven.load()};
    env->SetIntArrayRegion(meta, 0, 2, v);
}

// ---- The loop: one epoll set for the calls of the async form ----
struct Loop {
    int lEpollFd = -1;
    int lWakeFd = -1;
    std::mutex mutex;
    NativeCall *pIncoming = nullptr;  // submitted, not yet taken (guarded by mutex)
    NativeCall *pActive = nullptr;    // the loop thread's
    NativeCall *pFinished = nullptr;  // done, not yet handed to Java (the loop thread's)
    int lWakeMarker = 0;              // epoll data.ptr of the wake fd
};

Loop *LoopOf(jlong handle) { return reinterpret_cast<Loop *>(static_cast<intptr_t>(handle)); }

void Push(NativeCall *&list, NativeCall *c) {
    c->pNext = list;
    list = c;
}

}  // namespace

extern "C" {

// Starts a call object of kind on task (0 for none) with the Java side's id
// for its trace; its handle into handle[0]. The library's code.
JNIEXPORT jint JNICALL Java_org_qdvip_Native_newCall(JNIEnv *env, jclass, jint kind, jlong task,
                                                     jlong id, jlongArray handle) {
    NativeCall *c = new (std::nothrow) NativeCall();
    if (c == nullptr) return kNoMemory;
    c->stEpoll.pCall = nullptr;
    c->stEpoll.lFd = -1;
    c->stEpoll.llDueMs = -1;
    c->stEpoll.lCode = QDQVR_CALL_PENDING;
    c->stEpoll.pUser = c;
    c->lKind = kind;
    c->id = id;
    int32_t rc;
    rc = QDQVR_StartCall(kind, TaskOf(task), &c->stEpoll.pCall);
    if (rc != QDQVR_OK) {
        delete c;
        return rc;
    }
    const long now = ++g_inCall;
    long seen = g_maxInCall.load();
    while (now > seen && !g_maxInCall.compare_exchange_weak(seen, now)) {
    }
    const jlong h = static_cast<jlong>(reinterpret_cast<intptr_t>(c));
    env->SetLongArrayRegion(handle, 0, 1, &h);
    return rc;
}

// Drives the call on this thread until it is done and takes its result
// (see Finish); meta gets {errno, driven}. The call's code.
JNIEXPORT jint JNICALL Java_org_qdvip_Native_runCall(JNIEnv *env, jclass cls, jlong handle,
                                                     jlongArray nums, jobjectArray out,
                                                     jintArray meta) {
    NativeCall *c = CallOf(handle);
    InCall inCall(env, cls, c->id);
    // Without an eventfd the wait goes in 50 ms slices, looking at the mark.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->wakeFd.store(fd);
    c->driven.store(1);
    int32_t code;
    if (c->cancelled.load() != 0) {
        code = EndUnsent(c);  // a cancel that saw driven 1 meanwhile said "may have"
    } else {
        code = DriveOnce(c, 0);
    }
    while (code == QDQVR_CALL_PENDING) {
        QDQVR_CALL_WAIT wait;
        code = QDQVR_GetCallWait(c->stEpoll.pCall, &wait);
        if (code != QDQVR_CALL_PENDING) break;
        pollfd p[2];
        nfds_t n = 0;
        if (wait.lFd >= 0) {
            p[n].fd = wait.lFd;
            p[n].events = (wait.lEvents & QDQVR_WAIT_READ) != 0 ? POLLIN : POLLOUT;
            p[n].revents = 0;
            ++n;
        }
        if (fd >= 0) {
            p[n].fd = fd;
            p[n].events = POLLIN;
            p[n].revents = 0;
            ++n;
        }
        uint32_t timeout = wait.ulTimeoutMs;
        if (fd < 0 && timeout > 50) timeout = 50;
        if (timeout > 0x7FFFFFFF) timeout = 0x7FFFFFFF;
        const int r = poll(p, n, static_cast<int>(timeout));
        if (c->cancelled.load() != 0) {
            code = CancelOnce(c);
            break;
        }
        int32_t events = 0;
        if (r > 0 && wait.lFd >= 0) {
            const short re = p[0].revents;
            if ((re & (POLLIN | POLLHUP | POLLERR)) != 0) events |= QDQVR_WAIT_READ;
            if ((re & (POLLOUT | POLLHUP | POLLERR)) != 0) events |= QDQVR_WAIT_WRITE;
            if (events == 0 && r == 1 && fd >= 0 && p[1].revents != 0) {
                Drain(fd);  // a stale wake: wait again
                continue;
            }
        }
        code = DriveOnce(c, events);
    }
    c->wakeFd.store(-1);
    if (fd >= 0) close(fd);
    PutMeta(env, meta, c);
    return Finish(env, c, nums, out);
}

// Marks the call cancelled and wakes its driver; from any thread, never
// waits, touches no Java object. The handle must be live. Whether the call
// may have sent a request: a driver marks a call driven before it looks at
// the cancel mark, so a call found not driven here is never driven.
JNIEXPORT jboolean JNICALL Java_org_qdvip_Native_cancelCall(JNIEnv *, jclass, jlong handle) {
    NativeCall *c = CallOf(handle);
    c->cancelled.store(1);
    const bool driven = c->driven.load() != 0;
    Loop *l = c->pLoop.load();
    Wake(l != nullptr ? l->lWakeFd : c->wakeFd.load());
    return driven ? JNI_TRUE : JNI_FALSE;
}

// Destroys the call object and its handle.
JNIEXPORT void JNICALL Java_org_qdvip_Native_freeCall(JNIEnv *, jclass, jlong handle) {
    NativeCall *c = CallOf(handle);
    if (c == nullptr) return;
    { QDQVR_DestroyCall(c->stEpoll.pCall); }
    delete c;
    --g_inCall;
}

// A loop's handle (one epoll set, one eventfd), or 0 when the system has
// none to give. Kept for the process.
JNIEXPORT jlong JNICALL Java_org_qdvip_Native_newLoop(JNIEnv *, jclass) {
    Loop *l = new (std::nothrow) Loop();
    if (l == nullptr) return 0;
    l->lEpollFd = epoll_create1(EPOLL_CLOEXEC);
    l->lWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.ptr = &l->lWakeMarker;
    if (l->lEpollFd < 0 || l->lWakeFd < 0 ||
        epoll_ctl(l->lEpollFd, EPOLL_CTL_ADD, l->lWakeFd, &ev) != 0) {
        if (l->lEpollFd >= 0) close(l->lEpollFd);
        if (l->lWakeFd >= 0) close(l->lWakeFd);
        delete l;
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(l));
}

// Hands a started call to the loop; from any thread. It is driven by the
// next loopWait.
JNIEXPORT void JNICALL Java_org_qdvip_Native_loopSubmit(JNIEnv *, jclass, jlong loop,
                                                        jlong handle) {
    Loop *l = LoopOf(loop);
    NativeCall *c = CallOf(handle);
    c->pLoop.store(l);
    {
        std::lock_guard<std::mutex> guard(l->mutex);
        Push(l->pIncoming, c);
    }
    Wake(l->lWakeFd);
}

}  // extern "C"

namespace {

// The loop's registration of a call. It is taken out of the epoll set
// before every drive and cancel, and put back after: the library may close
// the call's socket, or give it to the connection pool, inside them, and a
// closed descriptor leaves the set only once no thread holds its file any
// more, so a registration left in place could report a call already freed.
void Unwatch(Loop *l, NativeCall *c) {
    if (c->stEpoll.lFd == -1) return;
    epoll_ctl(l->lEpollFd, EPOLL_CTL_DEL, c->stEpoll.lFd, nullptr);
    c->stEpoll.lFd = -1;
}

void Watch(Loop *l, NativeCall *c) {
    QDQVR_CALL_WAIT wait;
    const int32_t code = QDQVR_GetCallWait(c->stEpoll.pCall, &wait);
    c->stEpoll.lCode = code;
    c->stEpoll.llDueMs = -1;
    NoteDone(c, code);
    if (code != QDQVR_CALL_PENDING) return;
    if (wait.lFd >= 0) {
        epoll_event ev;
        ev.events = (wait.lEvents & QDQVR_WAIT_READ) != 0 ? EPOLLIN : EPOLLOUT;
        ev.data.ptr = &c->stEpoll;
        if (epoll_ctl(l->lEpollFd, EPOLL_CTL_ADD, wait.lFd, &ev) == 0) {
            c->stEpoll.lFd = wait.lFd;
        } else {
            wait.ulTimeoutMs = 0;  // not watched: drive it at once
        }
    }
    c->stEpoll.llDueMs = QDQVR_EpollNowMs() + wait.ulTimeoutMs;
}

// A drive of a loop call with what epoll reported (0 when its time came).
void LoopDrive(Loop *l, NativeCall *c, uint32_t epollEvents) {
    int32_t events = 0;
    if ((epollEvents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) events |= QDQVR_WAIT_READ;
    if ((epollEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) events |= QDQVR_WAIT_WRITE;
    Unwatch(l, c);
    QDQVR_DriveCall(c->stEpoll.pCall, events);
    Watch(l, c);
}

void LoopCancel(Loop *l, NativeCall *c) {
    Unwatch(l, c);
    QDQVR_CancelCallObject(c->stEpoll.pCall);
    Watch(l, c);
}

}  // namespace

extern "C" {

// The loop thread's wait: takes the submitted calls, drives every call
// whose descriptor or time came, cancels the marked ones, and returns as
// soon as calls are done, their handles in done (at most its length; the
// rest the next time). 0 after idleMs with no call at all. Only one thread
// runs it at a time.
JNIEXPORT jint JNICALL Java_org_qdvip_Native_loopWait(JNIEnv *env, jclass cls, jlong loop,
                                                      jlongArray done, jint idleMs) {
    Loop *l = LoopOf(loop);
    const jsize room = env->GetArrayLength(done);
    for (;;) {
        NativeCall *incoming;
        {
            std::lock_guard<std::mutex> guard(l->mutex);
            incoming = l->pIncoming;
            l->pIncoming = nullptr;
        }
        while (incoming != nullptr) {
            NativeCall *c = incoming;
            incoming = c->pNext;
            InCall inCall(env, cls, c->id);
            c->driven.store(1);
            if (c->cancelled.load() != 0) {
                c->stEpoll.lCode = EndUnsent(c);
            } else {
                LoopDrive(l, c, 0);
            }
            Push(l->pActive, c);
        }
        // Cancels, due times and ends, in one pass over the active calls.
        const int64_t now = QDQVR_EpollNowMs();
        int timeout = -1;
        NativeCall *still = nullptr;
        while (l->pActive != nullptr) {
            NativeCall *c = l->pActive;
            l->pActive = c->pNext;
            if (c->stEpoll.lCode == QDQVR_CALL_PENDING) {
                InCall inCall(env, cls, c->id);
                if (c->cancelled.load() != 0) {
                    LoopCancel(l, c);
                } else if (c->stEpoll.llDueMs >= 0 && c->stEpoll.llDueMs <= now) {
                    LoopDrive(l, c, 0);
                }
            }
            if (c->stEpoll.lCode != QDQVR_CALL_PENDING) {
                Unwatch(l, c);
                Push(l->pFinished, c);
            } else {
                timeout = QDQVR_EpollTimeout(&c->stEpoll, timeout);
                Push(still, c);
            }
        }
        l->pActive = still;
        if (l->pFinished != nullptr) {
            jsize n = 0;
            while (l->pFinished != nullptr && n < room) {
                NativeCall *c = l->pFinished;
                l->pFinished = c->pNext;
                const jlong h = static_cast<jlong>(reinterpret_cast<intptr_t>(c));
                env->SetLongArrayRegion(done, n++, 1, &h);
            }
            return n;
        }
        const bool idle = l->pActive == nullptr;
        if (idle) timeout = idleMs;
        epoll_event events[64];
        const int n = epoll_wait(l->lEpollFd, events, 64, timeout);
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == &l->lWakeMarker) {
                Drain(l->lWakeFd);
                woken = true;
                continue;
            }
            NativeCall *c = static_cast<NativeCall *>(
                static_cast<QDQVR_EPOLL_CALL *>(events[i].data.ptr)->pUser);
            if (c->stEpoll.lCode != QDQVR_CALL_PENDING || c->cancelled.load() != 0) continue;
            InCall inCall(env, cls, c->id);
            LoopDrive(l, c, events[i].events);
        }
        if (idle && n == 0 && !woken) {
            std::lock_guard<std::mutex> guard(l->mutex);
            if (l->pIncoming == nullptr) return 0;
        }
    }
}

// The done loop call's result (see Finish) and meta ({errno, driven}); its
// code. The handle stays to be freed.
JNIEXPORT jint JNICALL Java_org_qdvip_Native_finishCall(JNIEnv *env, jclass, jlong handle,
                                                        jlongArray nums, jobjectArray out,
                                                        jintArray meta) {
    NativeCall *c = CallOf(handle);
    PutMeta(env, meta, c);
    return Finish(env, c, nums, out);
}

// ---- Field controls: time-outs, trace ----

JNIEXPORT jint JNICALL Java_org_qdvip_Native_setTimeout(JNIEnv *, jclass, jint which,
                                                        jint milliseconds) {
    const uint32_t ul = static_cast<uint32_t>(milliseconds);
    return which == 0 ? QDQVR_SetConnectTimeout(ul) : QDQVR_SetCallTimeout(ul);
}

}  // extern "C"

namespace {

jbyteArray ToBytes(JNIEnv *env, const unsigned char *pb, int32_t lLength) {
    const jsize n = lLength > 0 ? static_cast<jsize>(lLength) : 0;
    jbyteArray array = env->NewByteArray(n);
    if (array != nullptr && n > 0)
        env->SetByteArrayRegion(array, 0, n, reinterpret_cast<const jbyte *>(pb));
    return array;
}

// The library's trace handler: hands each event to Native.trace on the
// calling thread, inside the call, in a local frame of its own (a reply
// read in many pieces makes many events in one native call). Native.trace
// lets nothing out; after a failure of the VM's own (no memory for an
// array or a frame) the exception is cleared, so that it cannot end the
// call, and the rest of the call's events are dropped.
void DeliverTrace(void *, const QDQVR_TRACE_EVENT *e) {
    InCall *pCall = t_pCall;
    if (pCall == nullptr || pCall->failed() || g_traceMethod == nullptr) return;
    JNIEnv *env = pCall->env();
    if (env->PushLocalFrame(4) != 0) {
        env->ExceptionClear();
        pCall->traceFailed();
        return;
    }
    jbyteArray host = e->pszHost != nullptr ? ToBytes(env, e->pszHost) : nullptr;
    jbyteArray call =
        !env->ExceptionCheck() && e->pszCall != nullptr ? ToBytes(env, e->pszCall) : nullptr;
    jbyteArray data = !env->ExceptionCheck() && e->pbData != nullptr
                          ? ToBytes(env, e->pbData, e->lLength)
                          : nullptr;
    if (!env->ExceptionCheck())
        env->CallStaticVoidMethod(pCall->cls(), g_traceMethod, pCall->id(),
                                  static_cast<jint>(e->lKind), host, static_cast<jint>(e->usPort),
                                  static_cast<jint>(e->lResult), static_cast<jint>(e->lStatus),
                                  static_cast<jint>(e->lAttempts),
                                  static_cast<jlong>(e->ulElapsedMs), call, data);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        pCall->traceFailed();
    }
    env->PopLocalFrame(nullptr);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_org_qdvip_Native_setTrace(JNIEnv *env, jclass cls, jboolean on) {
    if (!on) return QDQVR_SetTraceHandler(nullptr, nullptr);
    if (g_traceMethod == nullptr) {
        g_traceMethod = env->GetStaticMethodID(cls, "trace", "(JI[BIIIIJ[B[B)V");
        if (g_traceMethod == nullptr) return QDQVR_E_ARGUMENT;  // NoSuchMethodError pending
    }
    return QDQVR_SetTraceHandler(DeliverTrace, nullptr);
}

// ---- For the tests: what the glue holds ----
// {live tasks, live global references, live buffers, calls in progress,
//  most calls ever in progress at once, bytes in use on the C heap or -1}
JNIEXPORT void JNICALL Java_org_qdvip_Native_counts(JNIEnv *env, jclass, jlongArray out) {
    jlong heap = -1;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    heap = static_cast<jlong>(mallinfo2().uordblks);
#endif
    const jlong v[] = {g_liveTasks.load(), g_liveGlobalRefs.load(), g_liveBuffers.load(),
                       g_inCall.load(),    g_maxInCall.load(),      heap};
    PutNumbers(env, out, v, 6);
}

}  // extern "C"
