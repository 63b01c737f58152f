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
 * <li>a call that waits for the client's lock (another download's call is
 *     running) leaves the queue at once, without running: nothing is sent;
 * <li>the call that runs is stopped as {@link QdvipClient#cancel} stops
 *     it (within about 100 ms, its socket closed), while the calls of
 *     other tokens go on untouched, whichever of them runs or waits;
 * <li>a call started with the token after it was cancelled ends at once,
 *     without running. A token stays cancelled.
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
 * app and the trace listener; it takes none of the client's locks and
 * returns at once (it may wait up to 20 ms when it meets a call that has
 * only just entered the library, to make sure the library sees it).
 *
 * <p>Kotlin coroutines map onto it without extra threads. Either run the
 * call interruptibly, so that the coroutine's cancellation interrupts the
 * blocking thread:
 * <pre>{@code
 * suspend fun QdvipClient.flux(): FluxResult =
 *     runInterruptible(Dispatchers.IO) { queryFlux() }
 * }</pre>
 * or hand the coroutine's cancellation to a token, on the app's own
 * executor. Every throwable is handed on, not only {@link QdvipException}
 * (a call also throws {@link IllegalStateException}, for instance for a
 * task closed while its call waited, {@link IllegalArgumentException} and
 * {@link NullPointerException}): a continuation never resumed would leave
 * the coroutine suspended for good.
 * <pre>{@code
 * suspend fun QdvipClient.commit(task: QueryingTask, executor: Executor): AccelerateResult =
 *     suspendCancellableCoroutine { cont ->
 *         val token = CancellationToken()
 *         cont.invokeOnCancellation { token.cancel() }
 *         executor.execute {
 *             try {
 *                 cont.resume(commitAccelerate(task, token))
 *             } catch (e: Throwable) {
 *                 cont.resumeWithException(e)
 *             }
 *         }
 *     }
 * }</pre>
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
