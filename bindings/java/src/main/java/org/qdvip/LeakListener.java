package org.qdvip;

/**
 * Hears of a {@link QueryingTask} that was never closed: it became
 * unreachable and the binding freed it. See
 * {@link QdvipClient#setLeakListener}.
 */
public interface LeakListener {
    /**
     * Called once per process, for the first task found leaked while a
     * hook is set (see {@link QdvipClient#setLeakListener}), on the thread
     * of the client call that freed it, after that call ended. What it
     * throws is dropped.
     *
     * @param info what the leaked task was made from (its {@code toString}
     *     leaves the cookies out)
     */
    void onLeak(TaskInfo info);
}
