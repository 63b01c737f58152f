package org.qdvip;

/**
 * A querying task for one download: the library's copy of a
 * {@link TaskInfo}, used by the service calls of {@link QdvipClient}.
 * Close it when the download is done (try-with-resources); closing twice
 * is harmless, and a closed task is refused by every call with
 * {@link IllegalStateException}. Closing waits for a call in progress, as
 * every call does.
 */
public final class QueryingTask implements AutoCloseable {
    private final QdvipClient client;
    private final TaskInfo info;
    private long handle; // guarded by the client's lock; 0 once closed

    QueryingTask(QdvipClient client, TaskInfo info, long handle) {
        this.client = client;
        this.info = info;
        this.handle = handle;
    }

    /** What the task was made from. */
    public TaskInfo getInfo() {
        return info;
    }

    /** The native handle; the caller holds the client's lock. */
    long handle() {
        if (handle == 0) throw new IllegalStateException("the querying task is closed");
        return handle;
    }

    QdvipClient client() {
        return client;
    }

    public boolean isClosed() {
        synchronized (client.lock()) {
            return handle == 0;
        }
    }

    @Override
    public void close() {
        synchronized (client.lock()) {
            client.enter();
            if (handle == 0) return;
            Native.destroyTask(handle);
            handle = 0;
        }
    }

    @Override
    public String toString() {
        return "QueryingTask{" + info + (handle == 0 ? ", closed}" : "}");
    }
}
