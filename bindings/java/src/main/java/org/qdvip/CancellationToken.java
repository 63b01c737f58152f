package org.qdvip;

import java.util.ArrayList;
import java.util.List;

/**
 * The cancellation of the service calls it is given to, and of no other:
 * one token per download, in the manner of {@code android.os.CancellationSignal}.
 * Each service call of {@link QdvipClient} has a form that takes one.
 *
 * <p>{@link #cancel} ends every call that uses the token with
 * {@link QdvipException#E_CANCELLED} (109):
 * <ul>
 * <li>a call that is in flight is stopped within milliseconds, its socket
 *     closed, while the calls of other tokens go on untouched;
 * <li>a call started with the token after it was cancelled ends at once,
 *     without running: nothing is sent ("before it started" in its
 *     message). A token stays cancelled.
 * </ul>
 * A call that had already ended keeps its result; a cancel that meets the
 * call as it finishes may leave it its result, too.
 *
 * <p>A cancel stops the waiting for a reply, not what the server does with
 * a request it has already received: a cancelled
 * {@link QdvipClient#commitAccelerate(QueryingTask, CancellationToken)}
 * may have been charged, as after a transport failure. Query the flux
 * ({@link QdvipClient#queryFlux()}) to learn it.
 *
 * <p>One token may serve several calls, one after the other or from several
 * threads at once (say, every call of one download), and a call may also
 * be ended by interrupting its thread (see {@link QdvipClient}).
 * {@code cancel} is safe from any thread, including the main thread of an
 * app and the trace listener; it takes no lock of the binding that a call
 * holds and returns at once.
 *
 * <p>For calls that must not block a thread, use {@link QdvipCall} (its
 * own {@link QdvipCall#cancel}); Kotlin coroutines use the layer
 * {@code org.qdvip.ktx}, whose suspend functions are cancelled with their
 * coroutine, resume without waiting for the call, and let no exception
 * reach an uncaught-exception handler.
 */
public final class CancellationToken {
    private boolean cancelled; // guarded by this
    private final List<ClientCall<?>> calls = new ArrayList<ClientCall<?>>(2); // guarded by this

    /** A token not cancelled yet. */
    public CancellationToken() {}

    /**
     * Cancels every call that uses this token, now and later; harmless
     * when repeated or when no call uses it.
     */
    public void cancel() {
        ClientCall<?>[] toCancel;
        synchronized (this) {
            if (cancelled) return;
            cancelled = true;
            toCancel = calls.toArray(new ClientCall<?>[0]);
        }
        for (ClientCall<?> c : toCancel) c.cancel();
    }

    /**
     * Whether {@link #cancel} was called.
     *
     * @return true once the token is cancelled
     */
    public synchronized boolean isCancelled() {
        return cancelled;
    }

    // False when the token is cancelled already: the call must not run.
    synchronized boolean register(ClientCall<?> call) {
        if (cancelled) return false;
        calls.add(call);
        return true;
    }

    synchronized void unregister(ClientCall<?> call) {
        calls.remove(call);
    }

    @Override
    public String toString() {
        return "CancellationToken{" + (isCancelled() ? "cancelled}" : "active}");
    }
}
