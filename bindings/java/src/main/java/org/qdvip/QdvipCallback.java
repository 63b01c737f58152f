package org.qdvip;

/**
 * What an enqueued {@link QdvipCall} reports, once: either its result or
 * its failure. Both run on the executor the call was enqueued with (by
 * default the client's callback threads, see
 * {@link QdvipClient#setCallbackExecutor}), never on a thread that holds a
 * lock of the binding, so they may call the client, enqueue further calls
 * or block.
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
