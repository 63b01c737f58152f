package org.qdvip;

import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.spi.AbstractInterruptibleChannel;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicLong;

/**
 * One service call of {@link QdvipClient} from its start until its native
 * call object is freed: its id (which the glue hands back with each trace
 * event), its token, its native handle, and whether it was cancelled.
 *
 * <p>A blocking call is an interruptible channel only for the JDK's own
 * hook: between {@link #begin} and {@link #end}, {@code Thread.interrupt()}
 * of the calling thread runs {@link #implCloseChannel} on the interrupting
 * thread, which cancels this call, as it would close a blocked
 * {@code FileChannel}. So an interrupt reaches a call blocked in native code
 * without a watching thread, on the JVM and on Android alike, and the
 * interrupt status stays set. An enqueued call belongs to no thread and has
 * no such hook.
 */
final class ClientCall<T> extends AbstractInterruptibleChannel {
    private static final AtomicLong IDS = new AtomicLong();

    final long id = IDS.incrementAndGet();
    final QdvipClient client;
    final CallKind<T> kind;
    final CancellationToken token;
    final QueryingTask task; // held so that the task stays reachable while its call runs
    final boolean blocking;
    volatile boolean cancelled;
    boolean holdsTask; // the starting thread's, then the closing one's
    private long handle; // the native call, 0 when none; guarded by this
    private boolean attached; // a native call was made; guarded by this
    private int sentAtCancel = -1; // what the first cancel of the native call learnt; guarded by this
    volatile boolean done; // meta is final

    // Set while the call runs, read once it is done (by the thread that ran
    // or finished it).
    final long[] nums;
    final Object[] out = new Object[Native.OUT_SLOTS];
    final int[] meta = new int[2];
    TraceListener listener;
    volatile Throwable listenerFault;
    TaskInfo leaked;
    int code = -1;

    // The async form's.
    QdvipCall<T> async;
    QdvipCallback<T> callback;
    Executor executor;

    ClientCall(QdvipClient client, CallKind<T> kind, CancellationToken token, QueryingTask task,
            boolean blocking) {
        this.client = client;
        this.kind = kind;
        this.token = token;
        this.task = task;
        this.blocking = blocking;
        this.nums = new long[kind.numbers];
    }

    /**
     * Arms the interrupt hook (blocking calls) and joins the token;
     * cancelled at once if either is set.
     */
    void start() {
        if (blocking) begin();
        if (token != null && !token.register(this)) cancelled = true;
    }

    /** Disarms the hook and leaves the token. */
    void finish() {
        if (token != null) token.unregister(this);
        if (!blocking) return;
        try {
            end(true);
        } catch (AsynchronousCloseException interrupted) {
            // The interrupt cancelled the call (or came as it ended): the
            // call's outcome stands, and the thread's interrupt status is set.
        }
    }

    /** Records the native call; a cancel made before reaches it now. */
    synchronized void attach(long nativeCall) {
        handle = nativeCall;
        attached = true;
        if (cancelled) sentAtCancel = Native.cancelCall(handle) ? 1 : 0;
    }

    /** The native call, 0 after {@link #detach}. */
    synchronized long handle() {
        return handle;
    }

    /** Takes the native call out, so that no cancel reaches it any more. */
    synchronized long detach() {
        long h = handle;
        handle = 0;
        return h;
    }

    /** From any thread: marks the call and wakes its driver; never waits. */
    void cancel() {
        cancelled = true;
        synchronized (this) {
            if (handle == 0) return;
            boolean sent = Native.cancelCall(handle);
            if (sentAtCancel < 0) sentAtCancel = sent ? 1 : 0;
        }
    }

    /**
     * Whether a request of this call may have reached a server: once done,
     * what the glue saw; before, what the first cancel learnt, or whether
     * it started at all.
     */
    boolean sent() {
        if (done) return meta[1] != 0;
        synchronized (this) {
            if (sentAtCancel >= 0) return sentAtCancel != 0;
            return attached;
        }
    }

    @Override
    protected void implCloseChannel() {
        cancel();
    }
}
