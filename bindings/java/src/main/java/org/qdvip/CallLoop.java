package org.qdvip;

import java.util.HashMap;
import java.util.Map;

/**
 * The loop thread of the async form: one daemon thread,
 * {@code "qdvip-loop"}, that drives every enqueued call in one epoll set of
 * the glue (Native.loopWait) and finishes the calls that are done. Started
 * by the first call enqueued; it ends once no call has been in flight for
 * {@link #IDLE_MS}, and the next enqueue starts it again. The loop's
 * descriptors are kept for the process.
 */
final class CallLoop implements Runnable {
    static final int IDLE_MS = 2000;

    private final QdvipClient client;
    private long loop; // the native loop, made once; guarded by this
    private Thread thread; // guarded by this
    private final Map<Long, ClientCall<?>> calls = new HashMap<Long, ClientCall<?>>(); // by handle

    CallLoop(QdvipClient client) {
        this.client = client;
    }

    /** Hands a started call (its native call attached) to the loop; false without a loop. */
    boolean submit(ClientCall<?> call) {
        long h = call.handle();
        long l;
        synchronized (this) {
            if (loop == 0) loop = Native.newLoop();
            if (loop == 0) return false;
            l = loop;
            calls.put(h, call);
            if (thread == null) {
                thread = new Thread(this, "qdvip-loop");
                thread.setDaemon(true);
                thread.start();
            }
        }
        Native.loopSubmit(l, h);
        return true;
    }

    /** Calls in flight on the loop (for the tests). */
    synchronized int inFlight() {
        return calls.size();
    }

    /** Whether the loop thread runs (for the tests). */
    synchronized boolean running() {
        return thread != null;
    }

    @Override
    public void run() {
        long l;
        synchronized (this) {
            l = loop;
        }
        long[] done = new long[64];
        while (true) {
            int n = Native.loopWait(l, done, IDLE_MS);
            if (n == 0) {
                synchronized (this) {
                    if (calls.isEmpty()) {
                        thread = null;
                        return;
                    }
                }
                continue;
            }
            for (int i = 0; i < n; ++i) {
                ClientCall<?> call;
                synchronized (this) {
                    call = calls.remove(done[i]);
                }
                if (call == null) continue;
                try {
                    client.finishAsync(call);
                } catch (Throwable t) {
                    // Only a VM failure gets here; the loop must go on for the other calls.
                }
            }
        }
    }
}
