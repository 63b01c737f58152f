package org.qdvip;

import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executor;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The query client of libqdvip for Java: the process-wide identity, the two
 * servers, querying tasks and one blocking method per service call.
 *
 * <p>There is one client per process ({@link #getInstance}), because the C
 * library keeps its state process-wide. A session: the four identity
 * setters; {@link #connect}; a {@link QueryingTask} per download
 * (try-with-resources); service calls; {@link #disconnect}.
 *
 * <h2>Threads</h2>
 * Call it from any thread, and from several at once: every service call is
 * a call object of its own in the library, so the calls of different
 * downloads never wait for each other (nor for a slow server of another
 * call). The blocking methods block the calling thread on the network:
 * never call them on the main thread of an app. There, and wherever a
 * thread must not block, use the async form: {@code new...Call} gives a
 * {@link QdvipCall} to {@link QdvipCall#enqueue enqueue}, which the
 * binding's one loop thread drives (Kotlin: {@code org.qdvip.ktx}).
 *
 * <p>The identity setters, {@link #connect}, {@link #disconnect} and
 * {@link #createTask} do no I/O and return at once. What only reads or
 * records state never waits either: {@link QueryingTask#isClosed},
 * {@link QueryingTask#getInfo}, {@code toString}, {@link #getErrorNo}, the
 * time-out setters, {@link #setTraceListener}, {@link #setLeakListener},
 * {@link QueryingTask#close}, {@link #cancel}, {@link QdvipCall#cancel}
 * and {@link CancellationToken#cancel}. The settings take effect from the
 * next call that starts; a call that runs keeps those it started with.
 *
 * <p>Threads of the binding: {@code "qdvip-loop"}, which drives the
 * enqueued calls (and runs app code only as a trace listener of an enqueued
 * call, or a callback whose executor runs it at once), and up to 64
 * {@code "qdvip-callback"} threads, which run their callbacks (see
 * {@link #setCallbackExecutor}); all are daemon threads, started on first
 * use and ended after two seconds without work. Blocking calls run on the
 * caller's thread and start none.
 *
 * <h2>Cancellation</h2>
 * Each service call has a form that takes a {@link CancellationToken}: its
 * cancel ends the calls given that token with
 * {@link QdvipException#E_CANCELLED} (109) and no other call (a call that
 * has not started without running, a running call within milliseconds).
 * Interrupting the thread of a blocking call (so also
 * {@code Future.cancel(true)}) ends that call the same way and leaves the
 * thread's interrupt status set; a call made while the status is set ends
 * at once, without running, as blocking channel I/O does, and so do the
 * setters, {@link #connect}, {@link #disconnect} and {@link #createTask}.
 * {@link QdvipCall#cancel} ends one call; {@link #cancel} every call in
 * flight.
 *
 * <h2>Failures</h2>
 * Failures of a call (the library's codes 1 to 8 and 101 to 110) are
 * thrown as {@link QdvipException}; the codes each method can raise are
 * listed with it. A server that answers with a refusal is not a failure:
 * the result object carries its result code and message. Arguments the
 * service cannot take are refused before anything waits, with
 * {@link IllegalArgumentException} naming the argument (and never a
 * secret).
 *
 * <h2>Time-outs</h2>
 * The connect time-out bounds each TCP connect; a service call makes up to
 * four (two attempts, each of which connects once more after a failed
 * connect). The call time-out is the deadline over the whole call: every
 * connect, send, receive, pause and collect report of both attempts.
 */
public final class QdvipClient {
    // Set once a leak report reached a hook.
    private static final AtomicBoolean LEAK_REPORTED = new AtomicBoolean();

    // The logging hook until the app sets its own: java.util.logging, which
    // Android routes to logcat.
    private static final LeakListener LOG_LEAK = new LeakListener() {
        @Override
        public void onLeak(TaskInfo info) {
            Logger.getLogger("org.qdvip").warning("a QueryingTask was never closed and was freed"
                    + " once unreachable: " + info + "; close each task (try-with-resources)."
                    + " Only the first such task is reported.");
        }
    };

    // The trace listener's thread, while it runs: it must not call the client.
    private static final ThreadLocal<ClientCall<?>> IN_LISTENER = new ThreadLocal<ClientCall<?>>();

    // Made last: the constructor's field initialisers read the constants above.
    private static final QdvipClient INSTANCE = new QdvipClient();

    // Every service call from its start until its native call is freed, by
    // id: the trace finds its call here, cancel() every call.
    private final Map<Long, ClientCall<?>> calls = new ConcurrentHashMap<Long, ClientCall<?>>();
    // Every task not freed yet, kept reachable for its Ref.
    private final Set<QueryingTask.Ref> tasks =
            Collections.synchronizedSet(new HashSet<QueryingTask.Ref>());
    private final ReferenceQueue<QueryingTask> unreachable = new ReferenceQueue<QueryingTask>();
    private final CallLoop loop = new CallLoop(this);

    // ---- Settings: recorded at once, applied before the next call starts ----
    private volatile int connectTimeoutMs;
    private volatile int callTimeoutMs;
    private volatile TraceListener traceListener;
    private volatile LeakListener leakListener = LOG_LEAK;
    private volatile Executor callbackExecutor;
    private final Object settings = new Object();
    // What the library has now; guarded by settings.
    private int appliedConnectTimeoutMs;
    private int appliedCallTimeoutMs;
    private boolean tracing;
    private Executor defaultExecutor; // made on first use; guarded by settings

    private volatile int errorNo;

    private QdvipClient() {}

    /**
     * The process's client.
     *
     * @return the one client
     */
    public static QdvipClient getInstance() {
        return INSTANCE;
    }

    /**
     * The library's version text, e.g. "1.0.2.60"; takes no lock.
     *
     * @return the version
     * @throws UnsatisfiedLinkError when the native library could not be
     *     loaded (so does every method that reaches the library, each time)
     */
    public static String getLibraryVersion() {
        Native.check();
        return Native.text(Native.version());
    }

    /**
     * {@code QDQVR_StrError}: a short fixed English text for a result code;
     * takes no lock.
     *
     * @param code a result code
     * @return its text, "unknown result code" for a code the library does not have
     * @throws UnsatisfiedLinkError when the native library could not be loaded
     */
    public static String strError(int code) {
        Native.check();
        return Native.text(Native.strError(code));
    }

    // ---- Identity ----

    /**
     * The app's version text, "a.b.c.d" (needed by the CDN hub calls).
     *
     * @param version the version text
     * @throws IllegalArgumentException for a NUL, another control character
     *     or an unpaired surrogate in it
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 1 for a null or empty text; 109 when the thread's
     *     interrupt status is set
     */
    public void setClientVersion(String version) throws QdvipException {
        setText(Native.TEXT_VERSION, version, "setClientVersion", "client version");
    }

    /**
     * The 16-byte peer id (copied). Its text, the bytes before the first 0
     * byte, is what the VIP server receives, so it must be UTF-8 without
     * control characters, and only 0 bytes may follow it; a first byte of 0
     * is refused by the library with 1.
     *
     * @param peerId the 16 bytes
     * @throws IllegalArgumentException when not 16 bytes, not UTF-8 text, or
     *     with a control character or a byte other than 0 after the text
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 1 for a first byte of 0; 109 when the
     *     thread's interrupt status is set
     */
    public void setPeerId(byte[] peerId) throws QdvipException {
        if (peerId == null || peerId.length != 16) {
            throw new IllegalArgumentException("the peer id is 16 bytes");
        }
        final byte[] id = peerId.clone();
        checkPeerId(id);
        simple("setPeerId", new Op() {
            @Override
            public int run() {
                return Native.setPeerId(id);
            }
        });
    }

    /**
     * The peer id as 16 printable ASCII characters (U+0020 to U+007E), the
     * form every service takes as text.
     *
     * @param peerId the 16 characters
     * @throws IllegalArgumentException when null, not 16 characters, or with
     *     a character outside printable ASCII
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 109 when the thread's
     *     interrupt status is set
     */
    public void setPeerId(String peerId) throws QdvipException {
        if (peerId == null || peerId.length() != 16) {
            throw new IllegalArgumentException("the peer id is 16 characters");
        }
        for (int i = 0; i < 16; ++i) {
            char c = peerId.charAt(i);
            if (c < 0x20 || c > 0x7E) {
                throw new IllegalArgumentException("the peer id holds U+"
                        + String.format("%04X", (int) c) + " at index " + i
                        + ": printable ASCII expected");
            }
        }
        setPeerId(peerId.getBytes(StandardCharsets.US_ASCII));
    }

    static void checkPeerId(byte[] id) {
        int end = 0;
        while (end < id.length && id[end] != 0) ++end;
        for (int i = end; i < id.length; ++i) {
            if (id[i] != 0) {
                throw new IllegalArgumentException("the peer id has a byte other than 0 at index "
                        + i + ", after the 0 that ends its text at index " + end);
            }
        }
        String text;
        try {
            text = StandardCharsets.UTF_8.newDecoder()
                    .onMalformedInput(CodingErrorAction.REPORT)
                    .onUnmappableCharacter(CodingErrorAction.REPORT)
                    .decode(ByteBuffer.wrap(id, 0, end)).toString();
        } catch (CharacterCodingException e) {
            throw new IllegalArgumentException("the peer id is not UTF-8 text, which the VIP"
                    + " server needs (16 ASCII characters always are)");
        }
        Native.checkServiceText(text, "the peer id");
    }

    /**
     * The partner id (needed by the VIP server calls).
     *
     * @param partnerId the partner id
     * @throws IllegalArgumentException for a NUL, another control character
     *     or an unpaired surrogate in it
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 1 for a null or empty text; 109 when the
     *     thread's interrupt status is set
     */
    public void setPartnerId(String partnerId) throws QdvipException {
        setText(Native.TEXT_PARTNER_ID, partnerId, "setPartnerId", "partner id");
    }

    /**
     * The user's access token (needed by the VIP server calls). It is kept
     * only by the library: nothing of this binding stores or prints it, nor
     * names it in a message.
     *
     * @param token the access token
     * @throws IllegalArgumentException for a NUL, another control character
     *     or an unpaired surrogate in it (the message gives its index only)
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 1 for a null or empty text; 109 when the
     *     thread's interrupt status is set
     */
    public void setAccessToken(String token) throws QdvipException {
        setText(Native.TEXT_ACCESS_TOKEN, token, "setAccessToken", "the access token");
    }

    /**
     * Logs the user out: the library wipes the access token from memory and
     * forgets it, so that every call that needs one fails with 3
     * ({@link QdvipException#E_NO_TOKEN}) as before any token was set,
     * until {@link #setAccessToken} sets one again. A request already sent
     * keeps the token it carried. Returns at once; harmless without a token.
     *
     * @throws IllegalStateException when called from the trace listener
     */
    public void clearAccessToken() {
        notFromListener("clearAccessToken");
        Native.check();
        Native.clearToken();
    }

    private void setText(final int which, String value, String call, String what)
            throws QdvipException {
        Native.checkServiceText(value, what);
        final byte[] bytes = Native.utf8(value, what);
        try {
            simple(call, new Op() {
                @Override
                public int run() {
                    return Native.setText(which, bytes);
                }
            });
        } finally {
            if (bytes != null) Arrays.fill(bytes, (byte) 0);
        }
    }

    /**
     * errno of the last transport failure that saved one (a success does not
     * clear it), as the last call left it; returns at once.
     *
     * @return the error number, 0 before any such failure
     */
    public int getErrorNo() {
        return errorNo;
    }

    // ---- Connections ----

    /**
     * Registers the CDN hub and the VIP server (a null host leaves that one
     * as it was); opens no socket. A server registered before is closed and
     * replaced. Hosts are DNS names or dotted IPv4 addresses, under 128
     * bytes. With both hosts null nothing changes and it returns normally,
     * as the library does; the ports are checked all the same.
     *
     * @param hubHost the CDN hub's host, or null
     * @param hubPort its port
     * @param vipHost the VIP server's host, or null
     * @param vipPort its port
     * @throws IllegalArgumentException for a port outside 0 to 65535 (the
     *     message names {@code hubPort} or {@code vipPort}) or a NUL in a host
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 1 for a host of 128 bytes or more, an empty
     *     host or one that is neither a name nor an address (neither server
     *     changes); 2 out of memory; 109 when the thread's
     *     interrupt status is set
     */
    public void connect(String hubHost, final int hubPort, String vipHost, final int vipPort)
            throws QdvipException {
        final byte[] hub = Native.utf8(hubHost, "hub host");
        final byte[] vip = Native.utf8(vipHost, "VIP server host");
        checkPort(hubPort, "hubPort");
        checkPort(vipPort, "vipPort");
        simple("connect", new Op() {
            @Override
            public int run() {
                return Native.connect(hub, hubPort, vip, vipPort);
            }
        });
    }

    /**
     * Closes both connections; service calls after it fail with 106. Does
     * nothing when not connected, as {@link QueryingTask#close} does on a
     * closed task.
     *
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 109 when the thread's
     *     interrupt status is set
     */
    public void disconnect() throws QdvipException {
        simple("disconnect", new Op() {
            @Override
            public int run() {
                return Native.disconnect();
            }
        });
    }

    private static void checkPort(int port, String what) {
        if (port < 0 || port > 65535) {
            throw new IllegalArgumentException(what + " " + port + " is outside 0 to 65535");
        }
    }

    // ---- Querying task ----

    /**
     * A new querying task for one download; close it when done. The
     * library copies the description: of its long texts, only the URL is
     * an error; a refer URL of 1024 bytes or more is sent empty, long
     * cookies keep the whole pairs that fit, and the file name is cut to
     * 127 bytes (see {@link TaskInfo}).
     *
     * @param info the download's description
     * @return the task
     * @throws NullPointerException for a null info
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 110 ({@link QdvipException#E_TOO_LONG}) for a
     *     URL of 1024 bytes of UTF-8 or more; 2 out of memory; 109 when the thread's
     *     interrupt status is set
     */
    public QueryingTask createTask(final TaskInfo info) throws QdvipException {
        if (info == null) throw new NullPointerException("info");
        final byte[] url = Native.utf8(info.getUrl(), "url");
        final byte[] name = Native.utf8(info.getFileName(), "file name");
        final byte[] refer = Native.utf8(info.getReferUrl(), "refer URL");
        final byte[] cookies = Native.utf8(info.getCookies(), "cookies");
        final long[] handle = new long[1];
        final QueryingTask[] task = new QueryingTask[1];
        simple("createTask", new Op() {
            @Override
            public int run() {
                int code = Native.createTask(url, name, info.cidBytes(), info.gcidBytes(),
                        info.getFileSize(), refer, cookies, handle);
                if (code == 0) {
                    task[0] = new QueryingTask(QdvipClient.this, info, handle[0], unreachable);
                    tasks.add(task[0].ref);
                }
                return code;
            }
        });
        return task[0];
    }

    // ---- VIP server calls ----

    /**
     * The account's traffic figures.
     *
     * @return the figures, or the server's refusal
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 3 no access token, 4 no peer id, 6 no partner
     *     id, 106 not connected, 2 out of memory, 7 reply refused, 101 to
     *     108 transport (105, 107 or 101 at the call deadline), 109 cancelled
     */
    public FluxResult queryFlux() throws QdvipException {
        return queryFlux(null);
    }

    /**
     * {@link #queryFlux()} with its own cancellation.
     *
     * @param token cancels this call, or null for none
     * @return the figures, or the server's refusal
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException as {@link #queryFlux()}
     */
    public FluxResult queryFlux(CancellationToken token) throws QdvipException {
        return execute(CallKind.FLUX, token, null, null);
    }

    /**
     * Commits the task for acceleration (charges its size unless committed
     * before). A call that fails with a transport code, or is cancelled
     * (109) while it runs, may still have reached the server and been
     * charged: the request may have been received before the reply was
     * lost or given up. Query the flux ({@link #queryFlux()}) to learn
     * whether it was. A call cancelled before it started sent
     * nothing.
     *
     * @param task the download's task
     * @return the account's figures and the task's answer, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException 3, 4, 6 identity not set, 106 not connected, 2
     *     out of memory, 7 reply refused, 101 to 108 transport, 109 cancelled
     */
    public AccelerateResult commitAccelerate(QueryingTask task) throws QdvipException {
        return commitAccelerate(task, null);
    }

    /**
     * {@link #commitAccelerate(QueryingTask)} with its own cancellation. A
     * commit cancelled while it runs may have been charged (see there).
     *
     * @param task the download's task
     * @param token cancels this call, or null for none
     * @return the account's figures and the task's answer, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException as {@link #commitAccelerate(QueryingTask)}
     */
    public AccelerateResult commitAccelerate(QueryingTask task, CancellationToken token)
            throws QdvipException {
        return execute(CallKind.COMMIT, token, nonNull(task), null);
    }

    /**
     * Reports a task the service does not hold yet, with its referring page
     * and cookies. One attempt only; the reply carries nothing to return.
     *
     * @param task the download's task
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException 3, 4, 6 identity not set, 106 not connected, 2
     *     out of memory, 7 reply refused, 101 to 108 transport, 109 cancelled
     */
    public void commitCollectTask(QueryingTask task) throws QdvipException {
        commitCollectTask(task, null);
    }

    /**
     * {@link #commitCollectTask(QueryingTask)} with its own cancellation.
     *
     * @param task the download's task
     * @param token cancels this call, or null for none
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException as {@link #commitCollectTask(QueryingTask)}
     */
    public void commitCollectTask(QueryingTask task, CancellationToken token)
            throws QdvipException {
        execute(CallKind.COLLECT, token, nonNull(task), null);
    }

    /**
     * The VIP URL and cookie for the task.
     *
     * @param task the download's task
     * @return the URL and cookie, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException 8 without an earlier commit accelerate on this
     *     task whose result was 0 (nothing is sent); 3, 4, 6 identity not
     *     set, 106 not connected, 2 out of memory, 7 reply refused, 101 to
     *     108 transport, 109 cancelled
     */
    public VipServerResult queryVipServer(QueryingTask task) throws QdvipException {
        return queryVipServer(task, null);
    }

    /**
     * {@link #queryVipServer(QueryingTask)} with its own cancellation.
     *
     * @param task the download's task
     * @param token cancels this call, or null for none
     * @return the URL and cookie, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException as {@link #queryVipServer(QueryingTask)}
     */
    public VipServerResult queryVipServer(QueryingTask task, CancellationToken token)
            throws QdvipException {
        return execute(CallKind.VIP_SERVER, token, nonNull(task), null);
    }

    /**
     * Enters the high speed channel for the task: figures, verification
     * text, peers and servers. When the server answers 0 without a peer,
     * the task is also reported with a collect report.
     *
     * @param task the download's task
     * @return the channel's answer, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException 3, 4, 6 identity not set, 106 not connected, 2
     *     out of memory, 7 reply refused, 101 to 108 transport, 109 cancelled
     */
    public ChannelResult enterHighSpeedChannel(QueryingTask task) throws QdvipException {
        return enterHighSpeedChannel(task, null);
    }

    /**
     * {@link #enterHighSpeedChannel(QueryingTask)} with its own cancellation.
     *
     * @param task the download's task
     * @param token cancels this call, or null for none
     * @return the channel's answer, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException as {@link #enterHighSpeedChannel(QueryingTask)}
     */
    public ChannelResult enterHighSpeedChannel(QueryingTask task, CancellationToken token)
            throws QdvipException {
        return execute(CallKind.CHANNEL, token, nonNull(task), null);
    }

    // ---- CDN hub calls ----

    /**
     * The peers the CDN hub knows for the task's resource. When it names
     * none, the task is also reported to the VIP server.
     *
     * @param task the download's task
     * @return the hub's answer
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException 4 no peer id, 5 no client version, 106 not
     *     connected, 2 out of memory, 7 reply refused, 101 to 108 transport,
     *     109 cancelled
     */
    public CdnPeerResult queryCdnPeers(QueryingTask task) throws QdvipException {
        return queryCdnPeers(task, null);
    }

    /**
     * {@link #queryCdnPeers(QueryingTask)} with its own cancellation.
     *
     * @param task the download's task
     * @param token cancels this call, or null for none
     * @return the hub's answer
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException as {@link #queryCdnPeers(QueryingTask)}
     */
    public CdnPeerResult queryCdnPeers(QueryingTask task, CancellationToken token)
            throws QdvipException {
        return execute(CallKind.CDN_PEERS, token, nonNull(task), null);
    }

    /**
     * {@link #queryCdnPeers} reduced to whether the hub names a peer.
     *
     * @param task the download's task
     * @return whether a peer is named
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException as {@link #queryCdnPeers(QueryingTask)}
     */
    public ResourceExistsResult resourceExists(QueryingTask task) throws QdvipException {
        return resourceExists(task, null);
    }

    /**
     * {@link #resourceExists(QueryingTask)} with its own cancellation.
     *
     * @param task the download's task
     * @param token cancels this call, or null for none
     * @return whether a peer is named
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task, or when called from
     *     the trace listener
     * @throws QdvipException as {@link #queryCdnPeers(QueryingTask)}
     */
    public ResourceExistsResult resourceExists(QueryingTask task, CancellationToken token)
            throws QdvipException {
        return execute(CallKind.EXISTS, token, nonNull(task), null);
    }

    // ---- The async form ----

    /**
     * {@link #queryFlux()} as a call to enqueue (or execute).
     *
     * @return the call, not made yet
     */
    public QdvipCall<FluxResult> newQueryFluxCall() {
        return new QdvipCall<FluxResult>(this, CallKind.FLUX, null, null);
    }

    /**
     * {@link #newQueryFluxCall()} with a token that cancels the call as well
     * (as {@link QdvipCall#cancel} does; see {@link CancellationToken}).
     *
     * @param token cancels the call, or null for none
     * @return the call, not made yet
     */
    public QdvipCall<FluxResult> newQueryFluxCall(CancellationToken token) {
        return new QdvipCall<FluxResult>(this, CallKind.FLUX, null, token);
    }

    /**
     * {@link #commitAccelerate(QueryingTask)} as a call to enqueue (or
     * execute). A commit cut while it ran may have been charged (see
     * {@link QdvipCall#mayHaveReachedServer}).
     *
     * @param task the download's task
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<AccelerateResult> newCommitAccelerateCall(QueryingTask task) {
        return new QdvipCall<AccelerateResult>(this, CallKind.COMMIT, nonNull(task), null);
    }

    /**
     * {@link #newCommitAccelerateCall(QueryingTask)} with a token that cancels the
     * call as well (as {@link QdvipCall#cancel} does; see
     * {@link CancellationToken}).
     *
     * @param task the download's task
     * @param token cancels the call, or null for none
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<AccelerateResult> newCommitAccelerateCall(QueryingTask task, CancellationToken token) {
        return new QdvipCall<AccelerateResult>(this, CallKind.COMMIT, nonNull(task), token);
    }

    /**
     * {@link #commitCollectTask(QueryingTask)} as a call to enqueue (or
     * execute); its result is null.
     *
     * @param task the download's task
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<Void> newCommitCollectTaskCall(QueryingTask task) {
        return new QdvipCall<Void>(this, CallKind.COLLECT, nonNull(task), null);
    }

    /**
     * {@link #newCommitCollectTaskCall(QueryingTask)} with a token that cancels the
     * call as well (as {@link QdvipCall#cancel} does; see
     * {@link CancellationToken}).
     *
     * @param task the download's task
     * @param token cancels the call, or null for none
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<Void> newCommitCollectTaskCall(QueryingTask task, CancellationToken token) {
        return new QdvipCall<Void>(this, CallKind.COLLECT, nonNull(task), token);
    }

    /**
     * {@link #queryVipServer(QueryingTask)} as a call to enqueue (or execute).
     *
     * @param task the download's task
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<VipServerResult> newQueryVipServerCall(QueryingTask task) {
        return new QdvipCall<VipServerResult>(this, CallKind.VIP_SERVER, nonNull(task), null);
    }

    /**
     * {@link #newQueryVipServerCall(QueryingTask)} with a token that cancels the
     * call as well (as {@link QdvipCall#cancel} does; see
     * {@link CancellationToken}).
     *
     * @param task the download's task
     * @param token cancels the call, or null for none
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<VipServerResult> newQueryVipServerCall(QueryingTask task, CancellationToken token) {
        return new QdvipCall<VipServerResult>(this, CallKind.VIP_SERVER, nonNull(task), token);
    }

    /**
     * {@link #enterHighSpeedChannel(QueryingTask)} as a call to enqueue (or
     * execute).
     *
     * @param task the download's task
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<ChannelResult> newEnterHighSpeedChannelCall(QueryingTask task) {
        return new QdvipCall<ChannelResult>(this, CallKind.CHANNEL, nonNull(task), null);
    }

    /**
     * {@link #newEnterHighSpeedChannelCall(QueryingTask)} with a token that cancels the
     * call as well (as {@link QdvipCall#cancel} does; see
     * {@link CancellationToken}).
     *
     * @param task the download's task
     * @param token cancels the call, or null for none
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<ChannelResult> newEnterHighSpeedChannelCall(QueryingTask task, CancellationToken token) {
        return new QdvipCall<ChannelResult>(this, CallKind.CHANNEL, nonNull(task), token);
    }

    /**
     * {@link #queryCdnPeers(QueryingTask)} as a call to enqueue (or execute).
     *
     * @param task the download's task
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<CdnPeerResult> newQueryCdnPeersCall(QueryingTask task) {
        return new QdvipCall<CdnPeerResult>(this, CallKind.CDN_PEERS, nonNull(task), null);
    }

    /**
     * {@link #newQueryCdnPeersCall(QueryingTask)} with a token that cancels the
     * call as well (as {@link QdvipCall#cancel} does; see
     * {@link CancellationToken}).
     *
     * @param task the download's task
     * @param token cancels the call, or null for none
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<CdnPeerResult> newQueryCdnPeersCall(QueryingTask task, CancellationToken token) {
        return new QdvipCall<CdnPeerResult>(this, CallKind.CDN_PEERS, nonNull(task), token);
    }

    /**
     * {@link #resourceExists(QueryingTask)} as a call to enqueue (or execute).
     *
     * @param task the download's task
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<ResourceExistsResult> newResourceExistsCall(QueryingTask task) {
        return new QdvipCall<ResourceExistsResult>(this, CallKind.EXISTS, nonNull(task), null);
    }

    /**
     * {@link #newResourceExistsCall(QueryingTask)} with a token that cancels the
     * call as well (as {@link QdvipCall#cancel} does; see
     * {@link CancellationToken}).
     *
     * @param task the download's task
     * @param token cancels the call, or null for none
     * @return the call, not made yet
     * @throws NullPointerException for a null task
     */
    public QdvipCall<ResourceExistsResult> newResourceExistsCall(QueryingTask task, CancellationToken token) {
        return new QdvipCall<ResourceExistsResult>(this, CallKind.EXISTS, nonNull(task), token);
    }

    // ---- Field controls ----

    /**
     * Bounds each TCP connect (0 restores the default, 10 s). A service call
     * makes up to four connects, two attempts of two, each under this bound
     * and all under the call time-out. A connect that runs out fails with
     * 101. Name resolution is not bounded. Returns at once; applies from the
     * next call.
     *
     * @param milliseconds the bound, 0 for the default
     * @throws IllegalArgumentException when negative
     */
    public void setConnectTimeout(int milliseconds) {
        connectTimeoutMs = checkTimeout(milliseconds, TimeUnit.MILLISECONDS, "connect time-out");
    }

    /**
     * {@link #setConnectTimeout(int)} in any unit.
     *
     * @param timeout the bound, 0 for the default
     * @param unit its unit
     * @throws IllegalArgumentException when negative, above 0 but below a
     *     millisecond, or above {@code Integer.MAX_VALUE} milliseconds
     * @throws NullPointerException for a null unit
     */
    public void setConnectTimeout(long timeout, TimeUnit unit) {
        connectTimeoutMs = checkTimeout(timeout, unit, "connect time-out");
    }

    /**
     * The deadline of each whole service call, both attempts (up to four
     * connects), pauses and collect report included (0 restores the
     * default, 60 s). A call that reaches it fails with the code of the
     * step it was in: 101, 105 or 107. Returns at once; applies from the
     * next call.
     *
     * @param milliseconds the deadline, 0 for the default
     * @throws IllegalArgumentException when negative
     */
    public void setCallTimeout(int milliseconds) {
        callTimeoutMs = checkTimeout(milliseconds, TimeUnit.MILLISECONDS, "call time-out");
    }

    /**
     * {@link #setCallTimeout(int)} in any unit.
     *
     * @param timeout the deadline, 0 for the default
     * @param unit its unit
     * @throws IllegalArgumentException when negative, above 0 but below a
     *     millisecond, or above {@code Integer.MAX_VALUE} milliseconds
     * @throws NullPointerException for a null unit
     */
    public void setCallTimeout(long timeout, TimeUnit unit) {
        callTimeoutMs = checkTimeout(timeout, unit, "call time-out");
    }

    // 0 keeps its meaning (the default), so a positive time-out that rounds
    // down to 0 ms is refused rather than turned into the default.
    private static int checkTimeout(long timeout, TimeUnit unit, String what) {
        if (unit == null) throw new NullPointerException("unit");
        if (timeout < 0) throw new IllegalArgumentException(what + " is negative: " + timeout);
        long ms = unit.toMillis(timeout);
        if (ms == 0 && timeout > 0) {
            throw new IllegalArgumentException(what + " is below 1 ms (0 means the default)");
        }
        if (ms > Integer.MAX_VALUE) {
            throw new IllegalArgumentException(what + " is above " + Integer.MAX_VALUE + " ms");
        }
        return (int) ms;
    }

    /**
     * Cancels every service call in flight when it is made, whichever
     * thread and download each is for, blocking and enqueued alike: each
     * fails with 109 within milliseconds, wherever it waits, with its socket
     * closed; later calls work as usual. A call started after this returned
     * is not affected. To stop one download's calls and no other, use a
     * {@link CancellationToken} (or {@link QdvipCall#cancel}). Takes no
     * lock of the binding and never waits: safe from any thread, also from
     * the trace listener; does nothing when the native library is missing.
     */
    public void cancel() {
        if (!Native.loaded()) return;
        for (ClientCall<?> call : calls.values()) call.cancel();
    }

    /**
     * Sets the listener of trace events, or turns tracing off with null (the
     * default; it then costs nothing). Returns at once; applies from the
     * next call.
     *
     * <p>The listener runs inside the call, on the thread that drives it:
     * the calling thread of a blocking call, the loop thread
     * ({@code "qdvip-loop"}) for an enqueued one. Several calls may run at
     * once, so it may be called from several threads at once, and it must
     * be quick. It may read state and cancel (a token, a
     * {@link QdvipCall}, {@link #cancel}), but a call, {@link #connect},
     * {@link #createTask} or {@link QueryingTask#close} from it is refused
     * with {@link IllegalStateException}. Whatever it throws (runtime
     * exception, error, or a checked exception a Kotlin lambda lets out)
     * is caught: the events go on and the call returns its own result or
     * exception. When the call fails, the first throwable of the listener
     * is attached to its {@link QdvipException} as suppressed; after a
     * success it is dropped. The access token never reaches it.
     *
     * @param traceListener the listener, or null
     */
    public void setTraceListener(TraceListener traceListener) {
        this.traceListener = traceListener;
    }

    /**
     * Sets the executor that runs the callbacks of calls enqueued without
     * one of their own ({@link QdvipCall#enqueue(QdvipCallback)}); null
     * restores the default: daemon threads named {@code "qdvip-callback"},
     * one started for each callback that finds every thread busy, up to 64
     * at once (more callbacks wait for a thread in order), each ended after
     * two seconds without a callback. So callbacks may block, and may wait
     * for the callbacks of other calls, as long as fewer than 64 wait at
     * once. A callback that an executor refuses (it throws) runs on a new
     * daemon thread of its own, also named {@code "qdvip-callback"}, which
     * ends with it. Returns at once; applies to the calls that end after
     * it.
     *
     * @param executor the executor, or null
     */
    public void setCallbackExecutor(Executor executor) {
        callbackExecutor = executor;
    }

    /**
     * Sets the hook that hears of the first {@link QueryingTask} of the
     * process found unreachable without having been closed. Every such task
     * is freed; one report per process is delivered, to the hook set when
     * the leak is found, and later leaks are freed silently. The default
     * hook, in place from the start, logs a warning through
     * {@code java.util.logging} (logger "org.qdvip"; logcat on Android).
     * With null, leaks are freed without a report and the report is not
     * used up: the first leak found after a hook is set again is reported
     * to it. A hook that throws has had its report.
     *
     * @param listener the hook, or null
     */
    public void setLeakListener(LeakListener listener) {
        leakListener = listener;
    }

    /** Lets the next leak be reported again (for the tests). */
    static void forgetLeakReport() {
        LEAK_REPORTED.set(false);
    }

    // From the glue, inside a drive of call `id`, on the thread that drives it.
    void deliver(long id, TraceEvent event) {
        ClientCall<?> call = calls.get(id);
        if (call == null || call.listener == null) return;
        ClientCall<?> outer = IN_LISTENER.get();
        IN_LISTENER.set(call);
        try {
            call.listener.onTrace(event);
        } catch (Throwable t) {
            // The listener's fault is not the call's.
            if (call.listenerFault == null) call.listenerFault = t;
        } finally {
            IN_LISTENER.set(outer);
        }
    }

    // ---- How a method runs ----

    /** The native part of a method that is not a service call; returns the library's code. */
    private interface Op {
        int run();
    }

    private static QueryingTask nonNull(QueryingTask task) {
        if (task == null) throw new NullPointerException("task");
        return task;
    }

    private static void notFromListener(String name) {
        if (IN_LISTENER.get() != null) {
            throw new IllegalStateException("the trace listener must not call the client ("
                    + name + ")");
        }
    }

    // A setter, connect, disconnect or createTask: CPU only in the library,
    // so it runs at once on this thread. A thread whose interrupt status is
    // set makes none, as a service call makes none.
    private void simple(String name, Op op) throws QdvipException {
        notFromListener(name);
        Native.check();
        if (Thread.currentThread().isInterrupted()) {
            throw new QdvipException(name, QdvipException.E_CANCELLED, -1, 0,
                    "before it started");
        }
        TaskInfo leaked = drainUnreachable();
        try {
            int code = op.run();
            if (code != 0) throw new QdvipException(name, code, -1, 0, null);
        } finally {
            if (leaked != null) reportLeak(leaked);
        }
    }

    // The code of a call that found its task closed as it started.
    private static final int CLOSED_TASK = -2;

    // A service call's start on any thread: checks, the task's hold, the
    // settings applied, the native call made. False when it ended before
    // its native call was made (cancelled: 109; or the library's code in
    // call.code).
    private <T> boolean open(ClientCall<T> call) {
        call.start();
        if (call.cancelled) {
            call.code = QdvipException.E_CANCELLED;
            return false;
        }
        if (call.task != null) {
            if (!call.task.ref.acquire()) {
                call.code = CLOSED_TASK; // the caller throws
                return false;
            }
            call.holdsTask = true;
        }
        calls.put(call.id, call);
        call.leaked = drainUnreachable();
        apply(call);
        if (call.cancelled) {
            call.code = QdvipException.E_CANCELLED;
            return false;
        }
        long[] handle = new long[1];
        int code = Native.newCall(call.kind.nativeKind,
                call.task == null ? 0 : call.task.ref.handle, call.id, handle);
        if (code != 0) {
            call.code = code;
            return false;
        }
        call.attach(handle[0]);
        return true;
    }

    // The end of every call: the native call freed, the task's hold given
    // back, the token left.
    private void close(ClientCall<?> call) {
        long h = call.detach();
        if (h != 0) Native.freeCall(h);
        calls.remove(call.id);
        if (call.holdsTask && call.task.ref.release()) {
            destroy(call.task.ref);
        }
        call.finish();
    }

    // The failure of a done call, or null for a success.
    private static QdvipException failure(ClientCall<?> call) {
        int code = call.code;
        if (code == 0) return null;
        boolean transport = code >= QdvipException.E_CONNECT
                && code <= QdvipException.E_CLOSED && code != QdvipException.E_ADDRESS_TYPE;
        // A status only when this call read a reply (7).
        QdvipException e = new QdvipException(call.kind.name, code,
                code == QdvipException.E_REPLY ? (int) call.nums[0] : -1,
                transport ? call.meta[0] : 0,
                code == QdvipException.E_CANCELLED && !call.sent() ? "before it started" : null,
                call.sent());
        if (call.listenerFault != null) e.addSuppressed(call.listenerFault);
        return e;
    }

    // A blocking service call on this thread.
    <T> T execute(CallKind<T> kind, CancellationToken token, QueryingTask task,
            QdvipCall<T> async) throws QdvipException {
        notFromListener(kind.name);
        Native.check();
        if (task != null && task.client() != this) {
            throw new IllegalArgumentException("a task of another client");
        }
        ClientCall<T> call = new ClientCall<T>(this, kind, token, task, true);
        if (async != null) async.bind(call);
        try {
            if (open(call)) {
                call.code = Native.runCall(call.handle(), call.nums, call.out, call.meta);
            }
            call.done = true;
        } finally {
            close(call);
            if (call.leaked != null) reportLeak(call.leaked);
        }
        if (call.code == CLOSED_TASK) throw new IllegalStateException("the querying task is closed");
        if (call.meta[0] != 0) errorNo = call.meta[0];
        QdvipException e = failure(call);
        if (e != null) throw e;
        return kind.decode(call.nums, call.out);
    }

    // An enqueued call: started here, driven by the loop thread.
    <T> void enqueue(CallKind<T> kind, CancellationToken token, QueryingTask task,
            QdvipCall<T> async, QdvipCallback<T> callback, Executor executor) {
        notFromListener(kind.name);
        Native.check();
        if (task != null && task.client() != this) {
            throw new IllegalArgumentException("a task of another client");
        }
        ClientCall<T> call = new ClientCall<T>(this, kind, token, task, false);
        call.async = async;
        call.callback = callback;
        call.executor = executor;
        async.bind(call);
        boolean started;
        try {
            started = open(call) && loop.submit(call);
            if (call.code == CLOSED_TASK) {
                close(call);
                throw new IllegalStateException("the querying task is closed");
            }
            if (!started && call.code == -1) call.code = QdvipException.E_NOMEM; // no loop
        } finally {
            if (call.leaked != null) reportLeak(call.leaked);
        }
        if (!started) {
            call.done = true;
            close(call);
            dispatch(call);
        }
    }

    // On the loop thread: the done call's result taken, its native call
    // freed, its callback handed to its executor.
    void finishAsync(ClientCall<?> call) {
        try {
            call.code = Native.finishCall(call.handle(), call.nums, call.out, call.meta);
        } catch (OutOfMemoryError noRoom) {
            // No room for the result's arrays: the callback still comes.
            call.code = QdvipException.E_NOMEM;
        } finally {
            call.done = true;
            close(call);
        }
        if (call.meta[0] != 0) errorNo = call.meta[0];
        dispatch(call);
    }

    private <T> void dispatch(final ClientCall<T> call) {
        Runnable report = new Runnable() {
            @Override
            public void run() {
                QdvipException e = failure(call);
                T result = null;
                if (e == null) {
                    try {
                        result = call.kind.decode(call.nums, call.out);
                    } catch (RuntimeException | OutOfMemoryError decoding) {
                        e = new QdvipException(call.kind.name, QdvipException.E_NOMEM, -1, 0,
                                null, true);
                        e.initCause(decoding);
                    }
                }
                try {
                    if (e == null) {
                        call.callback.onResponse(call.async, result);
                    } else {
                        call.callback.onFailure(call.async, e);
                    }
                } catch (Throwable t) {
                    // The app's fault must not end the thread (nor, on
                    // Android, the app): logged, and the thread goes on.
                    Logger.getLogger("org.qdvip").log(Level.WARNING, "a callback of "
                            + call.kind.name + " threw", t);
                }
            }
        };
        Executor executor = call.executor != null ? call.executor : callbackExecutor();
        try {
            executor.execute(report);
        } catch (RuntimeException refused) {
            Thread t = new Thread(report, "qdvip-callback");
            t.setDaemon(true);
            t.start();
        }
    }

    /** The most threads the default callback executor runs at once. */
    static final int CALLBACK_THREADS = 64;

    private Executor callbackExecutor() {
        Executor e = callbackExecutor;
        if (e != null) return e;
        synchronized (settings) {
            if (defaultExecutor == null) {
                // A thread for each callback that finds none free, up to the
                // bound, so that callbacks which wait for other callbacks do
                // not starve them; idle threads end after two seconds.
                ThreadPoolExecutor pool = new ThreadPoolExecutor(CALLBACK_THREADS,
                        CALLBACK_THREADS, 2, TimeUnit.SECONDS, new LinkedBlockingQueue<Runnable>(),
                        new ThreadFactory() {
                            @Override
                            public Thread newThread(Runnable r) {
                                Thread t = new Thread(r, "qdvip-callback");
                                t.setDaemon(true);
                                return t;
                            }
                        });
                pool.allowCoreThreadTimeOut(true);
                defaultExecutor = pool;
            }
            return defaultExecutor;
        }
    }

    /** Calls in flight on the loop, and whether its thread runs (for the tests). */
    int[] loopState() {
        return new int[] {loop.inFlight(), loop.running() ? 1 : 0};
    }

    // The settings recorded since the last call, into the library, before
    // the call starts (it reads its time-outs at its start).
    private void apply(ClientCall<?> call) {
        synchronized (settings) {
            int connect = connectTimeoutMs;
            if (connect != appliedConnectTimeoutMs) {
                Native.setTimeout(0, connect);
                appliedConnectTimeoutMs = connect;
            }
            int deadline = callTimeoutMs;
            if (deadline != appliedCallTimeoutMs) {
                Native.setTimeout(1, deadline);
                appliedCallTimeoutMs = deadline;
            }
            TraceListener listener = traceListener;
            if ((listener != null) != tracing) {
                Native.setTrace(listener != null);
                tracing = listener != null;
            }
            call.listener = listener;
        }
    }

    // ---- Tasks ----

    void close(QueryingTask.Ref ref) {
        if (IN_LISTENER.get() != null) {
            throw new IllegalStateException("the trace listener must not close a task");
        }
        if (ref.markClosed()) destroy(ref);
    }

    // Frees a task's native part, once no call holds it.
    private void destroy(QueryingTask.Ref ref) {
        Native.destroyTask(ref.handle);
        ref.handle = 0;
        ref.clear();
        tasks.remove(ref);
    }

    // Frees the tasks the collector found unreachable and not closed (no
    // call holds them: a call holds its task object); the first one's
    // description for the leak report.
    private TaskInfo drainUnreachable() {
        TaskInfo leaked = null;
        for (Reference<? extends QueryingTask> r; (r = unreachable.poll()) != null;) {
            QueryingTask.Ref ref = (QueryingTask.Ref) r;
            if (!ref.markClosed()) continue;
            destroy(ref);
            if (leaked == null && !LEAK_REPORTED.get()) leaked = ref.info;
        }
        return leaked;
    }

    // The report is spent only when a hook hears it: a leak found while the
    // hook is null leaves it for the next leak and the next hook.
    private void reportLeak(TaskInfo info) {
        LeakListener listener = leakListener;
        if (listener == null || !LEAK_REPORTED.compareAndSet(false, true)) return;
        try {
            listener.onLeak(info);
        } catch (Throwable dropped) {
            // A hook's fault must not fail the call that found the leak.
        }
    }

    /** @return the library's version, or that it could not be loaded; returns at once */
    @Override
    public String toString() {
        return "QdvipClient{library "
                + (Native.loaded() ? getLibraryVersion() : "not loaded (ABI " + Native.abi() + ")")
                + "}";
    }
}
