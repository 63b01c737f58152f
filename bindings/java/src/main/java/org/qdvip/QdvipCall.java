package org.qdvip;

import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * One service call, prepared and not yet made, in the manner of OkHttp's
 * {@code Call}: made once, either blocking ({@link #execute}) or without
 * blocking any thread ({@link #enqueue}), and cancelled with
 * {@link #cancel} from any thread. Made by the {@code new...Call} methods
 * of {@link QdvipClient}.
 *
 * <p>An enqueued call is driven by the binding's loop thread,
 * {@code "qdvip-loop"}, which runs every enqueued call at once in one
 * {@code epoll} set; it is started on first use and ends by itself once
 * no call has been in flight for two seconds. The callback runs on the
 * executor given to {@link #enqueue(QdvipCallback, Executor)}, or else the
 * client's (see {@link QdvipClient#setCallbackExecutor}), exactly once, and
 * never on a thread that holds a lock of the binding; on the loop thread
 * only when that executor runs it at once (such as {@code Runnable::run}).
 * A trace listener hears an enqueued call's events on the loop thread. The
 * {@code new...Call} methods that take a {@link CancellationToken} make
 * calls that the token cancels too.
 *
 * <p>Minimum versions: Java 8 (the binding's bytecode level) and Android
 * API 21 (no {@code CompletableFuture} or {@code Flow} is used). The Kotlin
 * layer {@code org.qdvip.ktx} (jar {@code qdvip-ktx}) turns these calls
 * into suspend functions; it needs Kotlin 1.3 and kotlinx-coroutines-core
 * 1.0.1 or later.
 *
 * <p>A download from the main thread of an app, nothing blocking it (the
 * callbacks come on the main thread through its {@code Handler}):
 * <pre>{@code
 * final Handler main = new Handler(Looper.getMainLooper());
 * final Executor onMain = main::post;
 * final QdvipClient client = QdvipClient.getInstance();
 * final QueryingTask task = client.createTask(info);   // no I/O, returns at once
 * final QdvipCall<AccelerateResult> commit = client.newCommitAccelerateCall(task);
 * commit.enqueue(new QdvipCallback<AccelerateResult>() {
 *     public void onResponse(QdvipCall<AccelerateResult> c, AccelerateResult pay) {
 *         if (pay.getResult() != 0) { showRefusal(pay.getMessage()); task.close(); return; }
 *         client.newEnterHighSpeedChannelCall(task).enqueue(new QdvipCallback<ChannelResult>() {
 *             public void onResponse(QdvipCall<ChannelResult> c, ChannelResult ch) {
 *                 startDownload(ch.getPeers());
 *                 task.close();
 *             }
 *             public void onFailure(QdvipCall<ChannelResult> c, QdvipException e) {
 *                 showError(e.getCode());
 *                 task.close();
 *             }
 *         }, onMain);
 *     }
 *     public void onFailure(QdvipCall<AccelerateResult> c, QdvipException e) {
 *         // 109 after commit.cancel(), or a transport code: a commit that may
 *         // have reached the server may have been charged
 *         if (c.mayHaveReachedServer()) recheckFlux();
 *         if (e.getCode() != QdvipException.E_CANCELLED) showError(e.getCode());
 *         task.close();
 *     }
 * }, onMain);
 * // the "stop" button: commit.cancel();
 * }</pre>
 *
 * @param <T> the result type
 */
public final class QdvipCall<T> {
    private final QdvipClient client;
    private final CallKind<T> kind;
    private final QueryingTask task;
    private final CancellationToken token;
    private final AtomicBoolean executed = new AtomicBoolean();
    private volatile boolean canceled;
    private volatile ClientCall<T> call;

    QdvipCall(QdvipClient client, CallKind<T> kind, QueryingTask task, CancellationToken token) {
        this.client = client;
        this.kind = kind;
        this.task = task;
        this.token = token;
    }

    /**
     * The client method this call stands for, e.g. "queryFlux".
     *
     * @return its name
     */
    public String getName() {
        return kind.name;
    }

    /**
     * The task of the call, or null for {@code queryFlux}.
     *
     * @return the task
     */
    public QueryingTask getTask() {
        return task;
    }

    /**
     * Makes the call on this thread and returns its result, as the
     * client's method of the same name does (interrupt and cancel included).
     *
     * @return the result
     * @throws IllegalStateException when the call was made before, its task
     *     is closed, or when called from the trace listener
     * @throws QdvipException as the client's method of the same name; 109
     *     when cancelled
     */
    public T execute() throws QdvipException {
        if (!executed.compareAndSet(false, true)) {
            throw new IllegalStateException("the call was made already");
        }
        return client.execute(kind, token, task, this);
    }

    /**
     * Starts the call without blocking; the callback hears of its end on
     * the client's callback executor.
     *
     * @param callback told once of the result or the failure
     * @throws NullPointerException for a null callback
     * @throws IllegalStateException when the call was made before, its task
     *     is closed, or when called from the trace listener
     */
    public void enqueue(QdvipCallback<T> callback) {
        enqueue(callback, null);
    }

    /**
     * {@link #enqueue(QdvipCallback)} with the callback run by the given
     * executor (on Android, say, a {@code Handler}'s {@code post} for the
     * main thread). An executor that refuses the callback makes it run on a
     * new thread of its own instead: a callback is never lost. An executor
     * that runs it at once runs it on the loop thread, which drives no other
     * call meanwhile: keep such callbacks short.
     *
     * @param callback told once of the result or the failure
     * @param executor runs the callback; null for the client's
     * @throws NullPointerException for a null callback
     * @throws IllegalStateException when the call was made before, its task
     *     is closed, or when called from the trace listener
     */
    public void enqueue(QdvipCallback<T> callback, Executor executor) {
        if (callback == null) throw new NullPointerException("callback");
        if (!executed.compareAndSet(false, true)) {
            throw new IllegalStateException("the call was made already");
        }
        client.enqueue(kind, token, task, this, callback, executor);
    }

    /**
     * Cancels the call: one that has not started never starts (nothing is
     * sent), one in flight ends within milliseconds; either way it fails
     * with 109 and its socket is closed. A call that has ended keeps its
     * outcome. Safe from any thread, also from the trace listener and
     * before the call is made; harmless when repeated; never waits.
     */
    public void cancel() {
        canceled = true;
        ClientCall<T> c = call;
        if (c != null) c.cancel();
    }

    /**
     * Whether {@link #cancel} was called.
     *
     * @return true once cancelled
     */
    public boolean isCanceled() {
        return canceled;
    }

    /**
     * Whether {@link #execute} or {@link #enqueue} was called.
     *
     * @return true once made
     */
    public boolean isExecuted() {
        return executed.get();
    }

    /**
     * Whether a request of this call may have reached a server. False only
     * while it is certain that nothing of it was handed to the system: the
     * call was not made yet, or was cancelled before it started (then it
     * stays false, and its failure says "before it started"). True once the
     * call may have been driven, so always after a success, and for a
     * cancel that met the call as it started. Read at any time, from any
     * thread: a false read right after {@link #cancel} stays false. A
     * cancelled or failed {@code commitAccelerate} that may have reached the
     * server may have been charged: query the flux to learn it.
     *
     * @return false while nothing can have been sent
     */
    public boolean mayHaveReachedServer() {
        ClientCall<T> c = call;
        return c != null && c.sent();
    }

    // The client's: the running call, which a cancel made before reaches.
    void bind(ClientCall<T> c) {
        call = c;
        if (canceled) c.cancel();
    }

    @Override
    public String toString() {
        return "QdvipCall{" + kind.name + (canceled ? ", canceled}" : "}");
    }
}
