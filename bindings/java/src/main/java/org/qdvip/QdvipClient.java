package org.qdvip;

import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.LockSupport;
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
 * Call it from any thread but not from the main thread of an app: the
 * library runs one call at a time, so the methods that use it (the
 * identity setters, {@link #connect}, {@link #disconnect},
 * {@link #createTask} and the service calls) first wait for the client's
 * one lock, and a service call blocks on the network. Waiting calls get the
 * lock in the order they asked for it.
 *
 * <p>What only reads or records state never waits, also while another
 * thread's call runs: {@link QueryingTask#isClosed},
 * {@link QueryingTask#getInfo}, {@code toString}, {@link #getErrorNo}, the
 * time-out setters, {@link #setTraceListener}, {@link #setLeakListener},
 * {@link QueryingTask#close}, {@link #cancel} and
 * {@link CancellationToken#cancel}. The settings take effect from the next
 * call that takes the lock; the call that runs keeps those it started with.
 *
 * <h2>Cancellation</h2>
 * Each service call has a form that takes a {@link CancellationToken}: its
 * cancel ends the calls given that token with
 * {@link QdvipException#E_CANCELLED} (109) and no other call (a queued call
 * without running, the running call within about 100 ms). Interrupting the
 * thread of a call that waits for the lock or runs (so also
 * {@code Future.cancel(true)} and Kotlin's {@code runInterruptible}) ends
 * that call the same way and leaves the thread's interrupt status set; a
 * call made while the status is set ends at once, without running, as
 * blocking channel I/O does. Every method that waits for the lock gives up
 * on an interrupt with 109 that way. {@link #cancel} ends whichever call
 * runs at the moment.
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

    // Made last: the constructor's field initialisers read the constants above.
    private static final QdvipClient INSTANCE = new QdvipClient();

    // ---- The lock: a flag under a monitor that is held only briefly, so
    // that a queued call can be cancelled and closing never waits ----
    private final Object monitor = new Object();
    private volatile Thread owner; // set and cleared under the monitor
    private ClientCall running; // the owner's call (the owner's alone to read)
    // Calls waiting for the lock, served first come, first served (so one
    // download's loop of calls cannot starve another's); guarded by the monitor.
    private final ArrayDeque<ClientCall> queue = new ArrayDeque<ClientCall>();
    // Tasks closed while the lock was taken: freed by its owner as it leaves.
    private final List<QueryingTask.Ref> toFree = new ArrayList<QueryingTask.Ref>();
    // Every task not freed yet, kept reachable for its Ref; guarded by the monitor.
    private final Set<QueryingTask.Ref> tasks = new HashSet<QueryingTask.Ref>();
    private final ReferenceQueue<QueryingTask> unreachable = new ReferenceQueue<QueryingTask>();

    // ---- Settings: recorded at once, applied by the next lock owner ----
    private volatile int connectTimeoutMs;
    private volatile int callTimeoutMs;
    private volatile TraceListener traceListener;
    private volatile LeakListener leakListener = LOG_LEAK;
    // What the library has now; the owner's.
    private int appliedConnectTimeoutMs;
    private int appliedCallTimeoutMs;
    private boolean tracing;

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
     * @throws QdvipException 1 for a null or empty text; 109 when the
     *     thread is interrupted while it waits for the lock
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
     * @throws QdvipException 1 for a first byte of 0; 109 when interrupted
     *     while it waits for the lock
     */
    public void setPeerId(byte[] peerId) throws QdvipException {
        if (peerId == null || peerId.length != 16) {
            throw new IllegalArgumentException("the peer id is 16 bytes");
        }
        final byte[] id = peerId.clone();
        checkPeerId(id);
        run("setPeerId", null, null, new Op() {
            @Override
            public int run(long call, long task) {
                return Native.setPeerId(id);
            }
        }).check(-1);
    }

    /**
     * The peer id as 16 printable ASCII characters (U+0020 to U+007E), the
     * form every service takes as text.
     *
     * @param peerId the 16 characters
     * @throws IllegalArgumentException when null, not 16 characters, or with
     *     a character outside printable ASCII
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 109 when interrupted while it waits for the lock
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
     * @throws QdvipException 1 for a null or empty text; 109 when interrupted
     *     while it waits for the lock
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
     * @throws QdvipException 1 for a null or empty text; 109 when interrupted
     *     while it waits for the lock
     */
    public void setAccessToken(String token) throws QdvipException {
        setText(Native.TEXT_ACCESS_TOKEN, token, "setAccessToken", "the access token");
    }

    private void setText(final int which, String value, String call, String what)
            throws QdvipException {
        Native.checkServiceText(value, what);
        final byte[] bytes = Native.utf8(value, what);
        try {
            run(call, null, null, new Op() {
                @Override
                public int run(long id, long task) {
                    return Native.setText(which, bytes);
                }
            }).check(-1);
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
     *     changes); 2 out of memory; 109 when interrupted while it waits for
     *     the lock
     */
    public void connect(String hubHost, final int hubPort, String vipHost, final int vipPort)
            throws QdvipException {
        final byte[] hub = Native.utf8(hubHost, "hub host");
        final byte[] vip = Native.utf8(vipHost, "VIP server host");
        checkPort(hubPort, "hubPort");
        checkPort(vipPort, "vipPort");
        run("connect", null, null, new Op() {
            @Override
            public int run(long call, long task) {
                return Native.connect(hub, hubPort, vip, vipPort);
            }
        }).check(-1);
    }

    /**
     * Closes both connections; service calls after it fail with 106. Does
     * nothing when not connected, as {@link QueryingTask#close} does on a
     * closed task.
     *
     * @throws IllegalStateException when called from the trace listener
     * @throws QdvipException 109 when interrupted while it waits for the lock
     */
    public void disconnect() throws QdvipException {
        run("disconnect", null, null, new Op() {
            @Override
            public int run(long call, long task) {
                return Native.disconnect();
            }
        }).check(-1);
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
     *     URL of 1024 bytes of UTF-8 or more; 2 out of memory; 109 when
     *     interrupted while it waits for the lock
     */
    public QueryingTask createTask(final TaskInfo info) throws QdvipException {
        if (info == null) throw new NullPointerException("info");
        final byte[] url = Native.utf8(info.getUrl(), "url");
        final byte[] name = Native.utf8(info.getFileName(), "file name");
        final byte[] refer = Native.utf8(info.getReferUrl(), "refer URL");
        final byte[] cookies = Native.utf8(info.getCookies(), "cookies");
        final long[] handle = new long[1];
        final QueryingTask[] task = new QueryingTask[1];
        run("createTask", null, null, new Op() {
            @Override
            public int run(long call, long unused) {
                int code = Native.createTask(url, name, info.cidBytes(), info.gcidBytes(),
                        info.getFileSize(), refer, cookies, handle);
                if (code == 0) {
                    task[0] = new QueryingTask(QdvipClient.this, info, handle[0], unreachable);
                    synchronized (monitor) {
                        tasks.add(task[0].ref);
                    }
                }
                return code;
            }
        }).check(-1);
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
        final long[] n = new long[8];
        final Object[] out = new Object[Native.OUT_SLOTS];
        run("queryFlux", token, null, new Op() {
            @Override
            public int run(long call, long task) {
                return Native.queryFlux(call, n, out);
            }
        }).check((int) n[0]);
        Native.Flat f = new Native.Flat(out);
        return new FluxResult((int) n[0], (int) n[1], (int) n[2], f.nextText(), n[3], n[4]);
    }

    /**
     * Commits the task for acceleration (charges its size unless committed
     * before). A call that fails with a transport code, or is cancelled
     * (109) while it runs, may still have reached the server and been
     * charged: the request may have been received before the reply was
     * lost or given up. Query the flux ({@link #queryFlux()}) to learn
     * whether it was. A call cancelled while it waited for the lock sent
     * nothing.
     *
     * @param task the download's task
     * @return the account's figures and the task's answer, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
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
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
     * @throws QdvipException as {@link #commitAccelerate(QueryingTask)}
     */
    public AccelerateResult commitAccelerate(QueryingTask task, CancellationToken token)
            throws QdvipException {
        final long[] n = new long[10];
        final Object[] out = new Object[Native.OUT_SLOTS];
        run("commitAccelerate", token, nonNull(task), new Op() {
            @Override
            public int run(long call, long handle) {
                return Native.commitAccelerate(call, handle, n, out);
            }
        }).check((int) n[0]);
        Native.Flat f = new Native.Flat(out);
        String message = f.nextText();
        return new AccelerateResult((int) n[0], (int) n[1], (int) n[2], message, n[3], n[4], n[5],
                n[6], n[7] != 0, n[8], f.nextText());
    }

    /**
     * Reports a task the service does not hold yet, with its referring page
     * and cookies. One attempt only; the reply carries nothing to return.
     *
     * @param task the download's task
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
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
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
     * @throws QdvipException as {@link #commitCollectTask(QueryingTask)}
     */
    public void commitCollectTask(QueryingTask task, CancellationToken token)
            throws QdvipException {
        run("commitCollectTask", token, nonNull(task), new Op() {
            @Override
            public int run(long call, long handle) {
                return Native.commitCollectTask(call, handle);
            }
        }).check(-1);
    }

    /**
     * The VIP URL and cookie for the task.
     *
     * @param task the download's task
     * @return the URL and cookie, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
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
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
     * @throws QdvipException as {@link #queryVipServer(QueryingTask)}
     */
    public VipServerResult queryVipServer(QueryingTask task, CancellationToken token)
            throws QdvipException {
        final long[] n = new long[4];
        final Object[] out = new Object[Native.OUT_SLOTS];
        run("queryVipServer", token, nonNull(task), new Op() {
            @Override
            public int run(long call, long handle) {
                return Native.queryVipServer(call, handle, n, out);
            }
        }).check((int) n[0]);
        Native.Flat f = new Native.Flat(out);
        String message = f.nextText();
        String url = f.nextText();
        return new VipServerResult((int) n[0], (int) n[1], (int) n[2], message, url, f.nextText());
    }

    /**
     * Enters the high speed channel for the task: figures, verification
     * text, peers and servers. When the server answers 0 without a peer,
     * the task is also reported with a collect report.
     *
     * @param task the download's task
     * @return the channel's answer, or the refusal
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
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
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
     * @throws QdvipException as {@link #enterHighSpeedChannel(QueryingTask)}
     */
    public ChannelResult enterHighSpeedChannel(QueryingTask task, CancellationToken token)
            throws QdvipException {
        final long[] n = new long[8];
        final Object[] out = new Object[Native.OUT_SLOTS];
        run("enterHighSpeedChannel", token, nonNull(task), new Op() {
            @Override
            public int run(long call, long handle) {
                return Native.enterChannel(call, handle, n, out);
            }
        }).check((int) n[0]);
        Native.Flat f = new Native.Flat(out);
        String message = f.nextText();
        String verify = f.nextText();
        List<Peer> peers = f.peers();
        List<VipServer> servers = new ArrayList<VipServer>(f.textsLeft() / 2);
        while (f.textsLeft() >= 2) servers.add(new VipServer(f.nextText(), f.nextText()));
        return new ChannelResult((int) n[0], (int) n[1], (int) n[2], n[3], message, verify, n[4],
                n[5], n[6], peers, Collections.unmodifiableList(servers));
    }

    // ---- CDN hub calls ----

    /**
     * The peers the CDN hub knows for the task's resource. When it names
     * none, the task is also reported to the VIP server.
     *
     * @param task the download's task
     * @return the hub's answer
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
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
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
     * @throws QdvipException as {@link #queryCdnPeers(QueryingTask)}
     */
    public CdnPeerResult queryCdnPeers(QueryingTask task, CancellationToken token)
            throws QdvipException {
        final long[] n = new long[2];
        final Object[] out = new Object[Native.OUT_SLOTS];
        run("queryCdnPeers", token, nonNull(task), new Op() {
            @Override
            public int run(long call, long handle) {
                return Native.queryCdnPeers(call, handle, n, out);
            }
        }).check((int) n[0]);
        return new CdnPeerResult((int) n[0], (int) n[1], new Native.Flat(out).peers());
    }

    /**
     * {@link #queryCdnPeers} reduced to whether the hub names a peer.
     *
     * @param task the download's task
     * @return whether a peer is named
     * @throws NullPointerException for a null task
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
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
     * @throws IllegalStateException for a closed task (also one closed while
     *     the call waited), or when called from the trace listener
     * @throws QdvipException as {@link #queryCdnPeers(QueryingTask)}
     */
    public ResourceExistsResult resourceExists(QueryingTask task, CancellationToken token)
            throws QdvipException {
        final long[] n = new long[2];
        run("resourceExists", token, nonNull(task), new Op() {
            @Override
            public int run(long call, long handle) {
                return Native.resourceExists(call, handle, n);
            }
        }).check((int) n[0]);
        return new ResourceExistsResult((int) n[0], n[1] != 0);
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
     * Cancels the call in progress, whichever thread and download it is
     * for: it fails with 109 within about 100 ms, wherever it waits (but for
     * a host name being resolved), with its socket closed; later calls work
     * as usual. A call that starts after this returned is not affected, nor
     * is one when none was running, nor the calls that wait for the lock.
     * To stop one download's calls and no other, use a
     * {@link CancellationToken}. Takes no lock: safe from any thread, also
     * from the trace listener; does nothing when the native library is
     * missing.
     */
    public void cancel() {
        if (Native.loaded()) Native.cancel();
    }

    /**
     * Sets the listener of trace events, or turns tracing off with null (the
     * default; it then costs nothing). Returns at once; applies from the
     * next call.
     *
     * <p>The listener runs on the calling thread, inside the call and its
     * lock, so it must be quick. It may read state and cancel (a token or
     * {@link #cancel}), but whatever would wait for the lock (a call,
     * {@link #connect}, {@link #createTask}, {@link QueryingTask#close}) is
     * refused with {@link IllegalStateException}. Whatever it throws
     * (runtime exception, error, or a checked exception a Kotlin lambda lets
     * out) is caught: the events go on and the call returns its own result
     * or exception. When the call fails, the first throwable of the
     * listener is attached to its {@link QdvipException} as suppressed;
     * after a success it is dropped. The access token never reaches it.
     *
     * @param traceListener the listener, or null
     */
    public void setTraceListener(TraceListener traceListener) {
        this.traceListener = traceListener;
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

    // From the glue, inside a call: this thread owns the lock.
    void deliver(TraceEvent event) {
        ClientCall call = running;
        if (call == null || call.listener == null) return;
        try {
            call.listener.onTrace(event);
        } catch (Throwable t) {
            // The listener's fault is not the call's.
            if (call.listenerFault == null) call.listenerFault = t;
        }
    }

    // ---- How a method runs ----

    /** The native part of a method; returns the library's code. */
    private interface Op {
        int run(long call, long task);
    }

    /** What a method's native part ended with. */
    private static final class Outcome {
        final ClientCall call;
        final int code;
        final int errorNo;

        Outcome(ClientCall call, int code, int errorNo) {
            this.call = call;
            this.code = code;
            this.errorNo = errorNo;
        }

        // Throws the failure with this call's truth: a status only when this
        // call read a reply (0 or 7; after a transport failure, a cancel or
        // a deadline the parser still holds an earlier call's status).
        void check(int status) throws QdvipException {
            if (code == 0) return;
            boolean transport = code >= QdvipException.E_CONNECT
                    && code <= QdvipException.E_CLOSED && code != QdvipException.E_ADDRESS_TYPE;
            QdvipException e = new QdvipException(call.name, code,
                    code == QdvipException.E_REPLY ? status : -1, transport ? errorNo : 0, null);
            if (call.listenerFault != null) e.addSuppressed(call.listenerFault);
            throw e;
        }
    }

    private static QueryingTask nonNull(QueryingTask task) {
        if (task == null) throw new NullPointerException("task");
        return task;
    }

    private Outcome run(String name, CancellationToken token, QueryingTask task, Op op)
            throws QdvipException {
        if (owner == Thread.currentThread()) {
            // Only the trace listener runs on the thread that owns the lock.
            throw new IllegalStateException("the trace listener must not call the client ("
                    + name + ")");
        }
        Native.check();
        if (task != null && task.client() != this) {
            throw new IllegalArgumentException("a task of another client");
        }
        ClientCall call = new ClientCall(this, name, token, task == null ? null : task.ref);
        int code;
        int errno;
        try {
            call.start();
            acquire(call);
            try {
                drainUnreachable(call);
                apply(call);
                code = op.run(call.id, task == null ? 0 : task.ref.handleForCall());
                errno = Native.errorNo();
                errorNo = errno;
            } finally {
                release(call);
            }
        } finally {
            call.finish();
            if (call.leaked != null) reportLeak(call.leaked);
        }
        return new Outcome(call, code, errno);
    }

    // Takes the lock in turn. A call leaves the queue without running when
    // it is cancelled (109) or its task is closed (IllegalStateException,
    // as for a task closed before the call), whichever comes first.
    private void acquire(ClientCall call) throws QdvipException {
        boolean interrupted = false;
        boolean taskClosed;
        synchronized (monitor) {
            if (call.taskClosed() && !call.cancelled) {
                call.state = ClientCall.DONE;
                throw new IllegalStateException("the querying task is closed");
            }
            queue.addLast(call);
            while ((owner != null || queue.peekFirst() != call) && !call.cancelled
                    && !call.taskClosed()) {
                try {
                    monitor.wait();
                } catch (InterruptedException e) {
                    interrupted = true;
                    call.cancelled = true;
                }
            }
            queue.remove(call);
            taskClosed = !call.cancelled && call.taskClosed();
            if (!call.cancelled && !taskClosed) {
                owner = Thread.currentThread();
                running = call;
                call.state = ClientCall.RUNNING;
                return;
            }
            call.state = ClientCall.DONE;
            monitor.notifyAll(); // the next in the queue may be first now
        }
        if (interrupted) Thread.currentThread().interrupt();
        if (taskClosed) {
            throw new IllegalStateException("the querying task was closed while " + call.name
                    + " waited for the lock");
        }
        throw new QdvipException(call.name, QdvipException.E_CANCELLED, -1, 0,
                "before it started");
    }

    // Frees the tasks closed meanwhile, then lets the next call in.
    private void release(ClientCall call) {
        while (true) {
            QueryingTask.Ref[] free;
            synchronized (monitor) {
                if (call != null) call.state = ClientCall.DONE;
                if (toFree.isEmpty()) {
                    owner = null;
                    running = null;
                    monitor.notifyAll();
                    return;
                }
                free = toFree.toArray(new QueryingTask.Ref[0]);
                toFree.clear();
            }
            for (QueryingTask.Ref ref : free) destroy(ref);
        }
    }

    /** Calls waiting for the lock now (for the tests). */
    int queuedCalls() {
        synchronized (monitor) {
            return queue.size();
        }
    }

    // A token's cancel or an interrupt: a queued call leaves the queue, the
    // call in the library is cancelled there, by its id.
    // The first cancel of a running call is made under the monitor, while
    // the call cannot leave the lock, so that the glue never keeps it for a
    // later call; repeats (a call that had only just entered) are not.
    void cancel(ClientCall call) {
        boolean again;
        synchronized (monitor) {
            call.cancelled = true;
            if (call.state == ClientCall.QUEUED) monitor.notifyAll();
            if (call.state != ClientCall.RUNNING) return;
            again = Native.cancelCall(call.id, true) != 0;
        }
        while (again) {
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
            again = Native.cancelCall(call.id, false) != 0;
        }
    }

    // The settings recorded since the last call, into the library.
    private void apply(ClientCall call) {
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

    // ---- Tasks ----

    void close(QueryingTask.Ref ref) {
        if (owner == Thread.currentThread()) {
            throw new IllegalStateException("the trace listener must not close a task");
        }
        synchronized (monitor) {
            if (ref.closed) return;
            ref.closed = true;
            if (owner != null) {
                toFree.add(ref);
                monitor.notifyAll(); // the task's queued calls leave at once
                return;
            }
            owner = Thread.currentThread();
        }
        try {
            destroy(ref);
        } finally {
            release(null);
        }
    }

    // The lock owner frees a task's native part.
    private void destroy(QueryingTask.Ref ref) {
        Native.destroyTask(ref.handle);
        ref.handle = 0;
        ref.clear();
        synchronized (monitor) {
            tasks.remove(ref);
        }
    }

    // The lock owner frees the tasks the collector found unreachable and not closed.
    private void drainUnreachable(ClientCall call) {
        for (Reference<? extends QueryingTask> r; (r = unreachable.poll()) != null;) {
            QueryingTask.Ref ref = (QueryingTask.Ref) r;
            synchronized (monitor) {
                if (ref.closed) continue;
                ref.closed = true;
            }
            destroy(ref);
            if (call.leaked == null && !LEAK_REPORTED.get()) call.leaked = ref.info;
        }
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
