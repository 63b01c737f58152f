package org.qdvip;

import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;

/**
 * A querying task for one download: the library's copy of a
 * {@link TaskInfo}, used by the service calls of {@link QdvipClient}.
 *
 * <p>Close it when the download is done (try-with-resources). Closing never
 * waits: a task is marked closed at once, and freed at once when none of
 * its calls runs, or else when the last of them ends (a call that runs
 * keeps its task until it ends and returns its result). Closing twice is
 * harmless. Every call started with a closed task throws
 * {@link IllegalStateException} at once (a call whose token is cancelled
 * ends with 109 first).
 *
 * <p>A task that is never closed is freed once it is unreachable, by the
 * first client call after the garbage collector found it; the first such
 * task of the process is reported through the hook of
 * {@link QdvipClient#setLeakListener} (by default a logged warning).
 */
public final class QueryingTask implements AutoCloseable {
    private final QdvipClient client;
    final Ref ref;

    QueryingTask(QdvipClient client, TaskInfo info, long handle,
            ReferenceQueue<QueryingTask> unreachable) {
        this.client = client;
        this.ref = new Ref(this, unreachable, info, handle);
    }

    /**
     * What the task was made from; returns at once, also while a call runs.
     *
     * @return the task's description
     */
    public TaskInfo getInfo() {
        return ref.info;
    }

    QdvipClient client() {
        return client;
    }

    /**
     * Whether {@link #close} was called (the native task may still be in use
     * by a call that runs); returns at once.
     *
     * @return true once the task is closed
     */
    public boolean isClosed() {
        return ref.closed;
    }

    /**
     * Closes the task without waiting (see the class description).
     *
     * @throws IllegalStateException when called from the trace listener,
     *     which must not close tasks any more than call the client
     */
    @Override
    public void close() {
        client.close(ref);
    }

    /** @return the task's description and whether it is closed; returns at once */
    @Override
    public String toString() {
        return "QueryingTask{" + ref.info + (ref.closed ? ", closed}" : "}");
    }

    /**
     * What a task owns, reachable from the client until it is freed, so that
     * it can be freed after the task object itself became unreachable.
     */
    static final class Ref extends PhantomReference<QueryingTask> {
        final TaskInfo info;
        volatile long handle; // 0 once freed
        volatile boolean closed; // set under this
        private int users; // calls that hold the task; guarded by this

        Ref(QueryingTask task, ReferenceQueue<QueryingTask> queue, TaskInfo info, long handle) {
            super(task, queue);
            this.info = info;
            this.handle = handle;
        }

        /** A call's hold on the task; false when it is closed. */
        synchronized boolean acquire() {
            if (closed) return false;
            ++users;
            return true;
        }

        /** Gives a call's hold back; true when the task is to be freed now. */
        synchronized boolean release() {
            return --users == 0 && closed;
        }

        /** Closes the task; true when it is to be freed now (no call holds it). */
        synchronized boolean markClosed() {
            if (closed) return false;
            closed = true;
            return users == 0;
        }
    }
}
