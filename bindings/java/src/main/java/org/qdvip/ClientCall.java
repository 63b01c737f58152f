package org.qdvip;

import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.spi.AbstractInterruptibleChannel;
import java.util.concurrent.atomic.AtomicLong;

/**
 * One method call of {@link QdvipClient} from the moment it queues for the
 * client's lock until it leaves: its id (which the glue holds while the call
 * is in the library), its token, where it is, and whether it was cancelled.
 *
 * <p>It is an interruptible channel only for the JDK's own hook: between
 * {@link #begin} and {@link #end}, {@code Thread.interrupt()} of the calling
 * thread runs {@link #implCloseChannel} on the interrupting thread, which
 * cancels this call, as it would close a blocked {@code FileChannel}. So an
 * interrupt reaches a call blocked in native code without a watching thread,
 * on the JVM and on Android alike, and the interrupt status stays set.
 */
final class ClientCall extends AbstractInterruptibleChannel {
    static final int QUEUED = 0;
    static final int RUNNING = 1;
    static final int DONE = 2;

    private static final AtomicLong IDS = new AtomicLong();

    final long id = IDS.incrementAndGet();
    final QdvipClient client;
    final String name;
    final CancellationToken token;
    final QueryingTask.Ref task; // null for a call without a task
    final Thread thread = Thread.currentThread();
    int state = QUEUED; // guarded by the client's monitor
    volatile boolean cancelled;
    // The owner's alone while the call runs.
    TraceListener listener;
    Throwable listenerFault;
    TaskInfo leaked;

    ClientCall(QdvipClient client, String name, CancellationToken token, QueryingTask.Ref task) {
        this.client = client;
        this.name = name;
        this.token = token;
        this.task = task;
    }

    /** Whether the call's task was closed (read under the client's monitor while queued). */
    boolean taskClosed() {
        return task != null && task.closed;
    }

    /** Arms the interrupt hook and joins the token; cancelled at once if either is set. */
    void start() {
        begin();
        if (token != null && !token.register(this)) cancelled = true;
    }

    /** Disarms the hook and leaves the token. */
    void finish() {
        if (token != null) token.unregister(this);
        try {
            end(true);
        } catch (AsynchronousCloseException interrupted) {
            // The interrupt cancelled the call (or came as it ended): the
            // call's outcome stands, and the thread's interrupt status is set.
        }
    }

    void cancel() {
        client.cancel(this);
    }

    @Override
    protected void implCloseChannel() {
        cancel();
    }
}
