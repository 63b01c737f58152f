package org.qdvip;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * The query client of libqdvip for Java: the process-wide identity, the two
 * servers, querying tasks and one blocking method per service call.
 *
 * <p>There is one client per process ({@link #getInstance}), because the C
 * library keeps its state process-wide. Call it from any thread but not
 * from the main thread of an app: every method blocks until it holds the
 * client's one lock, so calls from several threads run one after the
 * other, and a service call blocks on the network.
 *
 * <p>Failures of a call (the library's codes 1 to 8 and 101 to 109) are
 * thrown as {@link QdvipException}. A server that answers with a refusal
 * is not a failure: the result object carries its result code and message.
 *
 * <p>A session: the four identity setters; {@link #connect}; a
 * {@link QueryingTask} per download (try-with-resources); service calls;
 * {@link #disconnect}.
 */
public final class QdvipClient {
    private static final QdvipClient INSTANCE = new QdvipClient();

    private final Object lock = new Object();
    // Both guarded by the lock.
    private TraceListener listener;
    private boolean inListener;

    private QdvipClient() {}

    /** The process's client. */
    public static QdvipClient getInstance() {
        return INSTANCE;
    }

    Object lock() {
        return lock;
    }

    // The caller holds the lock. The library must not be called from its
    // trace handler, where the listener runs.
    void enter() {
        if (inListener) {
            throw new IllegalStateException("the trace listener must not call the client");
        }
    }

    /** The library's version text, e.g. "1.0.2.60". */
    public static String getLibraryVersion() {
        return Native.text(Native.version());
    }

    /** {@code QDQVR_StrError}: a short fixed English text for a result code. */
    public static String strError(int code) {
        return Native.text(Native.strError(code));
    }

    // ---- Identity ----

    /** The app's version text, "a.b.c.d" (needed by the CDN hub calls). */
    public void setClientVersion(String version) throws QdvipException {
        setText(Native.TEXT_VERSION, version, "setClientVersion");
    }

    /** The 16-byte peer id (copied); a first byte of 0 is refused with 1. */
    public void setPeerId(byte[] peerId) throws QdvipException {
        if (peerId == null || peerId.length != 16) {
            throw new IllegalArgumentException("the peer id is 16 bytes");
        }
        synchronized (lock) {
            enter();
            check("setPeerId", Native.setPeerId(peerId.clone()), -1);
        }
    }

    /** The partner id (needed by the VIP server calls). */
    public void setPartnerId(String partnerId) throws QdvipException {
        setText(Native.TEXT_PARTNER_ID, partnerId, "setPartnerId");
    }

    /**
     * The user's access token (needed by the VIP server calls). It is kept
     * only by the library: nothing of this binding stores or prints it.
     */
    public void setAccessToken(String token) throws QdvipException {
        setText(Native.TEXT_ACCESS_TOKEN, token, "setAccessToken");
    }

    private void setText(int which, String value, String call) throws QdvipException {
        byte[] bytes = Native.utf8(value, call);
        try {
            synchronized (lock) {
            enter();
                check(call, Native.setText(which, bytes), -1);
            }
        } finally {
            if (bytes != null) Arrays.fill(bytes, (byte) 0);
        }
    }

    /** errno of the last transport failure that saved one (a success does not clear it). */
    public int getErrorNo() {
        synchronized (lock) {
            enter();
            return Native.errorNo();
        }
    }

    // ---- Connections ----

    /**
     * Registers the CDN hub and the VIP server (a null host leaves that one
     * as it was); opens no socket. A server registered before is closed and
     * replaced. Hosts are names or dotted IPv4, under 128 bytes.
     */
    public void connect(String hubHost, int hubPort, String vipHost, int vipPort)
            throws QdvipException {
        byte[] hub = Native.utf8(hubHost, "hub host");
        byte[] vip = Native.utf8(vipHost, "VIP server host");
        checkPort(hubPort);
        checkPort(vipPort);
        synchronized (lock) {
            enter();
            check("connect", Native.connect(hub, hubPort, vip, vipPort), -1);
        }
    }

    /** Closes both connections; service calls after it fail with 106. 1 when not connected. */
    public void disconnect() throws QdvipException {
        synchronized (lock) {
            enter();
            check("disconnect", Native.disconnect(), -1);
        }
    }

    private static void checkPort(int port) {
        if (port < 0 || port > 65535) throw new IllegalArgumentException("port " + port);
    }

    // ---- Querying task ----

    /** A new querying task for one download; close it when done. */
    public QueryingTask createTask(TaskInfo info) throws QdvipException {
        byte[] url = Native.utf8(info.getUrl(), "url");
        byte[] name = Native.utf8(info.getFileName(), "file name");
        byte[] refer = Native.utf8(info.getReferUrl(), "refer URL");
        byte[] cookies = Native.utf8(info.getCookies(), "cookies");
        long[] handle = new long[1];
        synchronized (lock) {
            enter();
            check("createTask", Native.createTask(url, name, info.cidBytes(), info.gcidBytes(),
                    info.getFileSize(), refer, cookies, handle), -1);
            return new QueryingTask(this, info, handle[0]);
        }
    }

    // ---- VIP server calls ----

    /** The account's traffic figures. */
    public FluxResult queryFlux() throws QdvipException {
        long[] n = new long[8];
        Object[] out = new Object[Native.OUT_SLOTS];
        synchronized (lock) {
            enter();
            callResult("queryFlux", Native.queryFlux(n, out), n);
        }
        Native.Flat f = new Native.Flat(out);
        return new FluxResult((int) n[0], (int) n[1], (int) n[2], f.nextText(), n[3], n[4]);
    }

    /** Commits the task for acceleration (charges its size unless committed before). */
    public AccelerateResult commitAccelerate(QueryingTask task) throws QdvipException {
        long[] n = new long[10];
        Object[] out = new Object[Native.OUT_SLOTS];
        synchronized (lock) {
            enter();
            callResult("commitAccelerate", Native.commitAccelerate(handle(task), n, out), n);
        }
        Native.Flat f = new Native.Flat(out);
        String message = f.nextText();
        return new AccelerateResult((int) n[0], (int) n[1], (int) n[2], message, n[3], n[4], n[5],
                n[6], n[7] != 0, n[8], f.nextText());
    }

    /**
     * Reports a task the service does not hold yet, with its referring page
     * and cookies. One attempt only; the reply carries nothing to return.
     */
    public void commitCollectTask(QueryingTask task) throws QdvipException {
        synchronized (lock) {
            enter();
            check("commitCollectTask", Native.commitCollectTask(handle(task)), -1);
        }
    }

    /**
     * The VIP URL and cookie for the task; fails with 8 without an earlier
     * commit accelerate on this task whose result was 0.
     */
    public VipServerResult queryVipServer(QueryingTask task) throws QdvipException {
        long[] n = new long[4];
        Object[] out = new Object[Native.OUT_SLOTS];
        synchronized (lock) {
            enter();
            callResult("queryVipServer", Native.queryVipServer(handle(task), n, out), n);
        }
        Native.Flat f = new Native.Flat(out);
        String message = f.nextText();
        String url = f.nextText();
        return new VipServerResult((int) n[0], (int) n[1], (int) n[2], message, url, f.nextText());
    }

    /**
     * Enters the high speed channel for the task: figures, verification
     * text, peers and servers. When the server answers 0 without a peer,
     * the task is also reported with a collect report.
     */
    public ChannelResult enterHighSpeedChannel(QueryingTask task) throws QdvipException {
        long[] n = new long[8];
        Object[] out = new Object[Native.OUT_SLOTS];
        synchronized (lock) {
            enter();
            callResult("enterHighSpeedChannel", Native.enterChannel(handle(task), n, out), n);
        }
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
     */
    public CdnPeerResult queryCdnPeers(QueryingTask task) throws QdvipException {
        long[] n = new long[2];
        Object[] out = new Object[Native.OUT_SLOTS];
        synchronized (lock) {
            enter();
            callResult("queryCdnPeers", Native.queryCdnPeers(handle(task), n, out), n);
        }
        return new CdnPeerResult((int) n[0], (int) n[1], new Native.Flat(out).peers());
    }

    /** {@link #queryCdnPeers} reduced to whether the hub names a peer. */
    public ResourceExistsResult resourceExists(QueryingTask task) throws QdvipException {
        long[] n = new long[2];
        synchronized (lock) {
            enter();
            callResult("resourceExists", Native.resourceExists(handle(task), n), n);
        }
        return new ResourceExistsResult((int) n[0], n[1] != 0);
    }

    // ---- Field controls ----

    /**
     * Bounds each TCP connect (0 restores the default, 10 s). A connect
     * that runs out fails with 101. Name resolution is not bounded.
     */
    public void setConnectTimeout(int milliseconds) {
        setTimeout(0, milliseconds);
    }

    /**
     * The deadline of each whole service call, both attempts included (0
     * restores the default, 60 s). A call that reaches it fails with the
     * code of the step it was in: 101, 105 or 107.
     */
    public void setCallTimeout(int milliseconds) {
        setTimeout(1, milliseconds);
    }

    private void setTimeout(int which, int milliseconds) {
        if (milliseconds < 0) throw new IllegalArgumentException("time-out " + milliseconds);
        synchronized (lock) {
            enter();
            Native.setTimeout(which, milliseconds);
        }
    }

    /**
     * Cancels the call in progress on another thread: it fails with 109
     * within about 100 ms, wherever it waits (but for a host name being
     * resolved), with its socket closed; later calls work as usual. A call
     * that starts after this returned is not affected, nor is one when none
     * was running. Takes no lock: safe from any thread, also from the trace
     * listener.
     */
    public void cancel() {
        Native.cancel();
    }

    /**
     * Sets the listener of trace events, or turns tracing off with null
     * (the default; it then costs nothing). The listener runs on the calling
     * thread, inside the call and its lock: it must be quick and must not
     * call the client (that throws {@link IllegalStateException}); it may
     * {@link #cancel}. A RuntimeException it throws is dropped and the call
     * goes on. The access token never reaches it.
     */
    public void setTraceListener(TraceListener traceListener) {
        synchronized (lock) {
            enter();
            Native.setTrace(traceListener != null);
            listener = traceListener;
        }
    }

    // From the glue, inside a call: the lock is held by this thread.
    void deliver(TraceEvent event) {
        TraceListener l = listener;
        if (l == null) return;
        inListener = true;
        try {
            l.onTrace(event);
        } catch (RuntimeException dropped) {
            // The call goes on; the listener's fault is not the call's.
        } finally {
            inListener = false;
        }
    }

    // ---- Helpers; the caller holds the lock ----

    private long handle(QueryingTask task) {
        if (task == null) throw new NullPointerException("task");
        if (task.client() != this) throw new IllegalArgumentException("a task of another client");
        return task.handle();
    }

    private void callResult(String call, int code, long[] n) throws QdvipException {
        check(call, code, (int) n[0]);
    }

    private static void check(String call, int code, int status) throws QdvipException {
        if (code == 0) return;
        // Transport codes saved errno (all but 103); other codes leave an old value.
        int errorNo = code >= QdvipException.E_CONNECT && code <= QdvipException.E_CLOSED
                        && code != QdvipException.E_ADDRESS_TYPE
                ? Native.errorNo()
                : 0;
        throw new QdvipException(call, code, status, errorNo);
    }

    @Override
    public String toString() {
        return "QdvipClient{library " + getLibraryVersion() + "}";
    }
}
