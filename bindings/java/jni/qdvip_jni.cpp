/*
 * JNI glue of the Java binding (org.qdvip.Native): one native method per
 * query client call, linked against libqdvip.so and kept out of it.
 *
 * Texts cross as byte arrays of real UTF-8 (the Java side encodes and
 * decodes them), never through the JVM's modified UTF-8. A result record is
 * flattened into a few primitive arrays (numbers, one blob of texts with
 * their lengths, the peers' numbers and ids) and freed before the method
 * returns, so a reply with many peers creates the same handful of local
 * references as one without any. The Java side serialises every call but
 * cancellation; the glue counts what it holds so that tests can see it
 * return to zero.
 *
 * The library's own cancel ends whatever call is in progress. To cancel one
 * call and never another, the glue records under a mutex which service call
 * (by the Java side's id) is in the library, and cancels only when the id
 * asked for is that one.
 */
#include <jni.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "qdqvr.h"

namespace {

// ---- What the glue holds, for the tests ----
std::atomic<long> g_liveTasks{0};
std::atomic<long> g_liveGlobalRefs{0};
std::atomic<long> g_liveBuffers{0};
std::atomic<long> g_inCall{0};
std::atomic<long> g_maxInCall{0};
int32_t g_lConnected = 0;

jmethodID g_traceMethod = nullptr;  // Native.trace, found when tracing is turned on

// A library call in progress on this thread: the trace handler finds the
// thread's JNIEnv and the Native class here (the class arrives with every
// native call, so the glue needs no global reference). The counter shows
// whether the Java lock ever let two threads in at once.
class InCall;
thread_local InCall *t_pCall = nullptr;

class InCall {
public:
    InCall(JNIEnv *env, jclass cls) : m_env(env), m_cls(cls), m_pOuter(t_pCall) {
        t_pCall = this;
        const long now = ++g_inCall;
        long seen = g_maxInCall.load();
        while (now > seen && !g_maxInCall.compare_exchange_weak(seen, now)) {
        }
    }
    ~InCall() {
        --g_inCall;
        t_pCall = m_pOuter;
    }
    InCall(const InCall &) = delete;
    InCall &operator=(const InCall &) = delete;
    JNIEnv *env() const { return m_env; }
    jclass cls() const { return m_cls; }
    // The trace could not be handed over (no memory in the VM): the rest of
    // the call's events are dropped, and the call goes on.
    void traceFailed() { m_bTraceFailed = true; }
    bool failed() const { return m_bTraceFailed; }

private:
    JNIEnv *m_env;
    jclass m_cls;
    InCall *m_pOuter;
    bool m_bTraceFailed = false;
};

// ---- Which service call is in the library ----
// g_runningId is the id of the service call inside the library (0: none).
// A cancel of that id calls QDQVR_CancelCall; a cancel of an id the Java
// side saw take the lock but that has not entered yet is kept in
// g_cancelBeforeEntry, so that the call ends with 109 as it enters instead
// of running. Ids are never reused, so a stale one matches nothing.
std::mutex g_runMutex;
jlong g_runningId = 0;
jlong g_cancelBeforeEntry = 0;
uint64_t g_runningSinceNs = 0;

// The library's cancel reaches a call only once the call has read the
// cancel generation, its first step: a cancel in the few instructions
// between the glue's record and that step would be lost. So a cancel that
// meets a call younger than this is made again until the call is older.
constexpr uint64_t kEntryWindowNs = 20000000;  // 20 ms

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A service call's stay in the library, by id.
class Running {
public:
    explicit Running(jlong id) {
        std::lock_guard<std::mutex> guard(g_runMutex);
        m_bCancelled = id != 0 && g_cancelBeforeEntry == id;
        g_cancelBeforeEntry = 0;
        g_runningId = id;
        g_runningSinceNs = NowNs();
    }
    ~Running() {
        std::lock_guard<std::mutex> guard(g_runMutex);
        g_runningId = 0;
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    // Cancelled before it entered: the call must not run.
    bool cancelled() const { return m_bCancelled; }

private:
    bool m_bCancelled = false;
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
JNIEXPORT jint JNICALL Java_org_qdvip_Native_setText(JNIEnv *env, jclass cls, jint which,
                                                     jbyteArray value) {
    InCall inCall(env, cls);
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

JNIEXPORT jint JNICALL Java_org_qdvip_Native_setPeerId(JNIEnv *env, jclass cls, jbyteArray id) {
    InCall inCall(env, cls);
    unsigned char ab[16];
    if (id == nullptr || env->GetArrayLength(id) != 16) return QDQVR_E_ARGUMENT;
    env->GetByteArrayRegion(id, 0, 16, reinterpret_cast<jbyte *>(ab));
    return QDQVR_SetPeerId(ab);
}

// ---- Connections ----

JNIEXPORT jint JNICALL Java_org_qdvip_Native_connect(JNIEnv *env, jclass cls, jbyteArray hubHost,
                                                     jint hubPort, jbyteArray vipHost,
                                                     jint vipPort) {
    InCall inCall(env, cls);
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

JNIEXPORT jint JNICALL Java_org_qdvip_Native_disconnect(JNIEnv *env, jclass cls) {
    InCall inCall(env, cls);
    if (g_lConnected == 0) return QDQVR_OK;  // not connected: nothing to close
    const int32_t rc = QDQVR_DisconnectVipHub(g_lConnected);
    g_lConnected = 0;
    return rc;
}

// ---- Querying task ----

JNIEXPORT jint JNICALL Java_org_qdvip_Native_createTask(JNIEnv *env, jclass cls, jbyteArray url,
                                                        jbyteArray fileName, jbyteArray cid,
                                                        jbyteArray gcid, jlong fileSize,
                                                        jbyteArray referUrl, jbyteArray cookies,
                                                        jlongArray handle) {
    InCall inCall(env, cls);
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

JNIEXPORT void JNICALL Java_org_qdvip_Native_destroyTask(JNIEnv *env, jclass cls, jlong handle) {
    InCall inCall(env, cls);
    if (handle == 0) return;
    QDQVR_DestoryQueryingTask(TaskOf(handle));
    --g_liveTasks;
}

// ---- Service calls ----
// Each returns the call's code; on success nums holds the status and the
// record's numbers, out the flattened texts and peers. On a failure only
// nums[0], the status, is set.

JNIEXPORT jint JNICALL Java_org_qdvip_Native_queryFlux(JNIEnv *env, jclass cls, jlong call,
                                                       jlongArray nums, jobjectArray out) {
    InCall inCall(env, cls);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *r = nullptr;
    int32_t lStatus = -1;
    int32_t rc = QDQVR_E_CANCELLED;
    {
        Running running(call);
        if (!running.cancelled()) rc = QDQVR_QueryVipHighSpeedFlux(&r, &lStatus);
    }
    Flat flat;
    if (rc == QDQVR_OK && r != nullptr && !flat.text(r->pszMessage)) rc = kNoMemory;
    if (rc == QDQVR_OK && r != nullptr) {
        const jlong v[] = {lStatus, r->lResult, r->lTokenError, r->llCapacity, r->llRemain};
        PutNumbers(env, nums, v, 5);
    } else {
        const jlong v[] = {lStatus};
        PutNumbers(env, nums, v, 1);
    }
    QDQVR_DestroyQueryVipHighSpeedFluxResult(r);
    if (rc == QDQVR_OK && !flat.emit(env, out)) return kNoMemory;
    return rc;
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_commitAccelerate(JNIEnv *env, jclass cls, jlong call,
                                                              jlong task, jlongArray nums,
                                                              jobjectArray out) {
    InCall inCall(env, cls);
    QDQVR_ACCELERATE_PAY_STATUS *r = nullptr;
    int32_t lStatus = -1;
    int32_t rc = QDQVR_E_CANCELLED;
    {
        Running running(call);
        if (!running.cancelled()) rc = QDQVR_CommitAccelerate(TaskOf(task), &r, &lStatus);
    }
    Flat flat;
    if (rc == QDQVR_OK && r != nullptr && !(flat.text(r->pszMessage) && flat.text(r->pszTaskDesc)))
        rc = kNoMemory;
    if (rc == QDQVR_OK && r != nullptr) {
        const jlong v[] = {lStatus,         r->lResult,     r->lTokenError,
                           r->llCapacity,   r->llRemain,    r->llNeeded,
                           r->llTaskNeeded, r->byTaskExist, static_cast<jlong>(r->ulTaskCode)};
        PutNumbers(env, nums, v, 9);
    } else {
        const jlong v[] = {lStatus};
        PutNumbers(env, nums, v, 1);
    }
    QDQVR_DestroyAcceleratePayStatus(r);
    if (rc == QDQVR_OK && !flat.emit(env, out)) return kNoMemory;
    return rc;
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_commitCollectTask(JNIEnv *env, jclass cls, jlong call,
                                                               jlong task) {
    InCall inCall(env, cls);
    Running running(call);
    if (running.cancelled()) return QDQVR_E_CANCELLED;
    return QDQVR_CommitCollectTask(TaskOf(task));
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_queryVipServer(JNIEnv *env, jclass cls, jlong call,
                                                            jlong task, jlongArray nums,
                                                            jobjectArray out) {
    InCall inCall(env, cls);
    QDQVR_QUERY_VIP_SERVER_RESULT *r = nullptr;
    int32_t lStatus = -1;
    int32_t rc = QDQVR_E_CANCELLED;
    {
        Running running(call);
        if (!running.cancelled()) rc = QDQVR_QueryAccelerateVipServer(TaskOf(task), &r, &lStatus);
    }
    Flat flat;
    if (rc == QDQVR_OK && r != nullptr &&
        !(flat.text(r->pszMessage) && flat.text(r->pszVipUrl) && flat.text(r->pszCookie)))
        rc = kNoMemory;
    if (rc == QDQVR_OK && r != nullptr) {
        const jlong v[] = {lStatus, r->lResult, r->lTokenError};
        PutNumbers(env, nums, v, 3);
    } else {
        const jlong v[] = {lStatus};
        PutNumbers(env, nums, v, 1);
    }
    QDQVR_DestoryQueryVipServerResult(r);
    if (rc == QDQVR_OK && !flat.emit(env, out)) return kNoMemory;
    return rc;
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_enterChannel(JNIEnv *env, jclass cls, jlong call,
                                                          jlong task, jlongArray nums,
                                                          jobjectArray out) {
    InCall inCall(env, cls);
    QDQVR_QUERY_VIP_RESOURCE_RESULT *r = nullptr;
    int32_t lStatus = -1;
    int32_t rc = QDQVR_E_CANCELLED;
    {
        Running running(call);
        if (!running.cancelled())
            rc = QDQVR_EnterHighSpeedChannelImmediate(TaskOf(task), &r, &lStatus);
    }
    Flat flat;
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
    } else {
        const jlong v[] = {lStatus};
        PutNumbers(env, nums, v, 1);
    }
    QDQVR_DestoryEnterHighSpeedChannelImmediateResult(r);
    if (rc == QDQVR_OK && !flat.emit(env, out)) return kNoMemory;
    return rc;
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_queryCdnPeers(JNIEnv *env, jclass cls, jlong call,
                                                           jlong task, jlongArray nums,
                                                           jobjectArray out) {
    InCall inCall(env, cls);
    QDQVR_CDN_PEER_RESOURCE_INFO *r = nullptr;
    int32_t lStatus = -1;
    int32_t rc = QDQVR_E_CANCELLED;
    {
        Running running(call);
        if (!running.cancelled()) rc = QDQVR_QueryAccelerateCdnPeer(TaskOf(task), &r, &lStatus);
    }
    Flat flat;
    if (rc == QDQVR_OK && r != nullptr && !flat.peers(r->pPeers, r->lPeerCount)) rc = kNoMemory;
    if (rc == QDQVR_OK && r != nullptr) {
        const jlong v[] = {lStatus, r->lResult};
        PutNumbers(env, nums, v, 2);
    } else {
        const jlong v[] = {lStatus};
        PutNumbers(env, nums, v, 1);
    }
    QDQVR_DestoryCdnPeerResourceInfo(r);
    if (rc == QDQVR_OK && !flat.emit(env, out)) return kNoMemory;
    return rc;
}

JNIEXPORT jint JNICALL Java_org_qdvip_Native_resourceExists(JNIEnv *env, jclass cls, jlong call,
                                                            jlong task, jlongArray nums) {
    InCall inCall(env, cls);
    int32_t lExists = 0, lStatus = -1;
    int32_t rc = QDQVR_E_CANCELLED;
    {
        Running running(call);
        if (!running.cancelled())
            rc = QDQVR_AccelerateResourceExist(TaskOf(task), &lExists, &lStatus);
    }
    const jlong v[] = {lStatus, lExists};
    PutNumbers(env, nums, v, 2);
    return rc;
}

// ---- Field controls: time-outs, cancellation, trace ----

JNIEXPORT jint JNICALL Java_org_qdvip_Native_setTimeout(JNIEnv *env, jclass cls, jint which,
                                                        jint milliseconds) {
    InCall inCall(env, cls);
    const uint32_t ul = static_cast<uint32_t>(milliseconds);
    return which == 0 ? QDQVR_SetConnectTimeout(ul) : QDQVR_SetCallTimeout(ul);
}

// Takes no lock and touches no Java object: the Java side calls it while
// another thread holds the client's lock inside a call.
JNIEXPORT void JNICALL Java_org_qdvip_Native_cancel(JNIEnv *, jclass) { QDQVR_CancelCall(); }

// Cancels service call `call` if it is the one in the library; when it is
// not (yet), a first cancel is kept for its entry. The Java side asks only
// for the call that holds the client's lock, and makes the first cancel
// under its monitor, so a kept cancel is never one of a call that already
// left the lock. Returns 1 when the call is younger than the entry window:
// the Java side makes the cancel again (first false) a millisecond later.
// A cancel from inside the call (the trace listener) is past its start.
JNIEXPORT jint JNICALL Java_org_qdvip_Native_cancelCall(JNIEnv *, jclass, jlong call,
                                                        jboolean first) {
    uint64_t since = 0;
    {
        std::lock_guard<std::mutex> guard(g_runMutex);
        if (g_runningId != call) {
            if (first) g_cancelBeforeEntry = call;
            return 0;
        }
        QDQVR_CancelCall();
        since = g_runningSinceNs;
    }
    return t_pCall == nullptr && NowNs() - since < kEntryWindowNs ? 1 : 0;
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
        env->CallStaticVoidMethod(pCall->cls(), g_traceMethod, static_cast<jint>(e->lKind), host,
                                  static_cast<jint>(e->usPort), static_cast<jint>(e->lResult),
                                  static_cast<jint>(e->lStatus), static_cast<jint>(e->lAttempts),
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
    InCall inCall(env, cls);
    if (!on) return QDQVR_SetTraceHandler(nullptr, nullptr);
    if (g_traceMethod == nullptr) {
        g_traceMethod = env->GetStaticMethodID(cls, "trace", "(I[BIIIIJ[B[B)V");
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
