package org.qdvip;

/**
 * What an enqueued {@link QdvipCall} reports, once: either its result or
 * its failure. Both run on the executor the call was enqueued with (by
 * default the client's callback threads, see
 * {@link QdvipClient#setCallbackExecutor}), never on a thread that holds a
 * lock of the binding, so they may call the client, enqueue further calls
 * or block. On the default threads a callback may also wait for the
 * callback of another call (up to 64 callbacks waiting at once); on an
 * executor of the app's own, whether that can starve is the executor's
 * matter (a single-thread executor, such as the main thread's
 * {@code Handler}, never must). A callback whose executor runs it at once
 * runs on the loop thread, which drives no other call meanwhile: it must
 * not block.
 *
 * <p>Whatever a callback throws is caught: it is logged as a warning
 * through {@code java.util.logging} (logger "org.qdvip"; logcat on
 * Android), with the throwable, and reaches no uncaught-exception handler;
 * the thread goes on with other callbacks.
 *
 * @param <T> the call's result type
 */
public interface QdvipCallback<T> {
    /**
     * The call succeeded: its result, which carries the server's refusal
     * code where it refused.
     *
     * @param call the call
     * @param result its result ({@code null} for {@code commitCollectTask})
     */
    void onResponse(QdvipCall<T> call, T result);

    /**
     * The call failed, or was cancelled (code 109; see
     * {@link QdvipCall#mayHaveReachedServer}).
     *
     * @param call the call
     * @param failure the failure, with the library's code
     */
    void onFailure(QdvipCall<T> call, QdvipException failure);
}
