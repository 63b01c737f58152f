/*
 * Kotlin coroutines over the async form of the Java binding: a suspend
 * function per service call, resumed from QdvipCall.enqueue.
 */
@file:JvmName("QdvipCoroutines")

package org.qdvip.ktx

import java.util.concurrent.Executor
import kotlin.coroutines.coroutineContext
import kotlin.coroutines.resume
import kotlinx.coroutines.CancellationException
import kotlinx.coroutines.Job
import kotlinx.coroutines.suspendCancellableCoroutine
import kotlinx.coroutines.withTimeoutOrNull
import org.qdvip.AccelerateResult
import org.qdvip.CdnPeerResult
import org.qdvip.ChannelResult
import org.qdvip.FluxResult
import org.qdvip.QdvipCall
import org.qdvip.QdvipCallback
import org.qdvip.QdvipClient
import org.qdvip.QdvipException
import org.qdvip.QueryingTask
import org.qdvip.ResourceExistsResult
import org.qdvip.TaskInfo
import org.qdvip.VipServerResult

/**
 * The cancellation of a coroutine that was suspended in a call of the
 * binding: the call was cancelled with it, and this says whether a request
 * of it may have reached a server. A [CancellationException], so
 * structured concurrency treats it as the coroutine's own cancellation
 * (nothing is reported as a failure); its [cause] is the coroutine's
 * cancellation exception (a `TimeoutCancellationException` under
 * `withTimeout`).
 *
 * It reaches the code inside the cancelled coroutine only: `withTimeout`
 * throws its own `TimeoutCancellationException` to the code around it,
 * so a catch outside `withTimeout` never sees this one. To keep the flag of
 * a timed call, give the call its own time-out ([await] with a time) or
 * catch this inside the `withTimeout` block.
 *
 * A cancelled `commitAccelerate` whose [mayHaveReachedServer] is true may
 * have been charged, as after a transport failure: query the flux to learn
 * it. When false, nothing was sent.
 *
 * @property call the client method that was cancelled, e.g. "commitAccelerate"
 * @property mayHaveReachedServer false when the call was cancelled before
 *     it sent anything
 */
class QdvipCallCancelledException(
    val call: String,
    val mayHaveReachedServer: Boolean,
    cause: Throwable?
) : CancellationException(
    call + (if (mayHaveReachedServer) " cancelled while it ran" else " cancelled before it started")
) {
    init {
        if (cause != null) initCause(cause)
    }
}

/**
 * A call that ran out of the time [await] gave it: the call was cancelled,
 * and this says whether a request of it may have reached a server. A
 * failure (not a cancellation), as a call that reaches the client's call
 * time-out fails with a [QdvipException].
 *
 * @property call the client method that timed out, e.g. "commitAccelerate"
 * @property timeoutMillis the time it was given
 * @property mayHaveReachedServer false when nothing of it was sent
 */
class QdvipCallTimeoutException(
    val call: String,
    val timeoutMillis: Long,
    val mayHaveReachedServer: Boolean
) : Exception(call + " timed out after " + timeoutMillis + " ms" +
    (if (mayHaveReachedServer) "" else ", before it started"))

// What the callback hands over: resumed as a value, never as an exception,
// because a cancelled continuation of kotlinx-coroutines 1.0 ignores a late
// value but reports a late exception as uncaught.
private class Outcome<T>(val value: T?, val failure: QdvipException?)

// Runs the callback on the thread that ends the call: resuming a
// continuation only hands it to its own dispatcher, so the layer needs no
// thread of the app's callback executor.
private val RESUME_AT_ONCE = Executor { it.run() }

/**
 * Makes the call and suspends until it ends, without blocking a thread:
 * its result, or its [QdvipException]. Cancelling the coroutine cancels the
 * call at once (the coroutine resumes without waiting for it) and throws
 * [QdvipCallCancelledException]. The coroutine resumes on its own
 * dispatcher, handed to it from the binding's loop thread (the client's
 * callback executor plays no part); under `Dispatchers.Unconfined` it would
 * go on on the loop thread itself, so use a dispatcher there.
 *
 * @throws IllegalStateException when the call was made before or its task
 *     is closed
 */
suspend fun <T> QdvipCall<T>.await(): T {
    val outcome = try {
        suspendCancellableCoroutine<Outcome<T>> { cont ->
            cont.invokeOnCancellation { cancel() }
            enqueue(object : QdvipCallback<T> {
                override fun onResponse(call: QdvipCall<T>, result: T) {
                    cont.resume(Outcome<T>(result, null))
                }

                override fun onFailure(call: QdvipCall<T>, failure: QdvipException) {
                    cont.resume(Outcome<T>(null, failure))
                }
            }, RESUME_AT_ONCE)
        }
    } catch (e: CancellationException) {
        cancel()
        throw QdvipCallCancelledException(name, mayHaveReachedServer(), e)
    }
    outcome.failure?.let { throw it }
    @Suppress("UNCHECKED_CAST")
    return outcome.value as T
}

/**
 * [await] with a time-out of this call's own: a call that has not ended
 * after [timeoutMillis] is cancelled and fails with
 * [QdvipCallTimeoutException], which says whether it may have reached the
 * server (what a catch around `withTimeout` cannot learn). Cancelling the
 * coroutine still throws [QdvipCallCancelledException].
 *
 * @throws QdvipCallTimeoutException when the time ran out
 * @throws IllegalArgumentException for a time-out that is not positive
 */
suspend fun <T> QdvipCall<T>.await(timeoutMillis: Long): T {
    require(timeoutMillis > 0) { "the time-out is not positive: $timeoutMillis" }
    var cut: QdvipCallCancelledException? = null
    val done = withTimeoutOrNull(timeoutMillis) {
        try {
            Outcome<T>(await(), null)
        } catch (e: QdvipCallCancelledException) {
            cut = e
            throw e
        }
    }
    if (done != null) {
        @Suppress("UNCHECKED_CAST")
        return done.value as T
    }
    val seen = cut
    throw QdvipCallTimeoutException(name, timeoutMillis, seen?.mayHaveReachedServer ?: mayHaveReachedServer())
}

/**
 * The query client's service calls as suspend functions (see
 * [QdvipClient.coroutines]). Each one makes the call of the same name in
 * [QdvipClient] through [QdvipCall.await]: same results, same
 * [QdvipException]s, and cancellation as [await] describes.
 *
 * Minimum versions: Kotlin 1.3 and kotlinx-coroutines-core 1.0.1 (built
 * and tested with Kotlin 1.3.31 and kotlinx-coroutines 1.0.1), Android API
 * 21, Java 8 bytecode.
 *
 * A whole download, one coroutine per download on `Dispatchers.IO` or any
 * other dispatcher (no call blocks a thread); the commit has a time-out of
 * its own ([await] with a time), so that a late commit keeps its
 * "may have reached the server" flag, which a catch around `withTimeout`
 * never sees (see [QdvipCallCancelledException]):
 * ```
 * val qdvip = QdvipClient.getInstance().coroutines
 * scope.launch {
 *     try {
 *         qdvip.withTask(TaskInfo.builder().url(url).gcidHex(gcid).fileSize(size).build()) { task ->
 *             val pay = qdvip.client.newCommitAccelerateCall(task).await(10_000)
 *             if (pay.result == 0) use(qdvip.enterHighSpeedChannel(task).peers)
 *         }
 *     } catch (e: QdvipCallTimeoutException) {
 *         if (e.call == "commitAccelerate" && e.mayHaveReachedServer) recheckFlux()
 *     } catch (e: QdvipCallCancelledException) {
 *         if (e.call == "commitAccelerate" && e.mayHaveReachedServer) recheckFlux()
 *         throw e
 *     } catch (e: QdvipException) {
 *         if (e.call == "commitAccelerate" && e.mayHaveReachedServer()) recheckFlux()
 *         showError(e.code)
 *     }
 * }
 * ```
 */
class SuspendingClient internal constructor(
    /** The client the calls are made on. */
    val client: QdvipClient
) {
    /** [QdvipClient.queryFlux], suspending. */
    suspend fun queryFlux(): FluxResult = client.newQueryFluxCall().await()

    /** [QdvipClient.commitAccelerate], suspending. */
    suspend fun commitAccelerate(task: QueryingTask): AccelerateResult =
        client.newCommitAccelerateCall(task).await()

    /** [QdvipClient.commitCollectTask], suspending. */
    suspend fun commitCollectTask(task: QueryingTask) {
        client.newCommitCollectTaskCall(task).await()
    }

    /** [QdvipClient.queryVipServer], suspending. */
    suspend fun queryVipServer(task: QueryingTask): VipServerResult =
        client.newQueryVipServerCall(task).await()

    /** [QdvipClient.enterHighSpeedChannel], suspending. */
    suspend fun enterHighSpeedChannel(task: QueryingTask): ChannelResult =
        client.newEnterHighSpeedChannelCall(task).await()

    /** [QdvipClient.queryCdnPeers], suspending. */
    suspend fun queryCdnPeers(task: QueryingTask): CdnPeerResult =
        client.newQueryCdnPeersCall(task).await()

    /** [QdvipClient.resourceExists], suspending. */
    suspend fun resourceExists(task: QueryingTask): ResourceExistsResult =
        client.newResourceExistsCall(task).await()

    /**
     * Runs [block] with a new task for [info] and closes the task however
     * the block ends: result, exception or cancellation. The task is made
     * only if the coroutine is still active (making it does no I/O and
     * never waits).
     *
     * @throws CancellationException when the coroutine is cancelled already
     */
    suspend fun <R> withTask(info: TaskInfo, block: suspend (QueryingTask) -> R): R {
        val job = coroutineContext[Job]
        if (job != null && !job.isActive) throw CancellationException("cancelled before the task was made")
        val task = client.createTask(info)
        try {
            return block(task)
        } finally {
            task.close()
        }
    }
}

/** The client's service calls as suspend functions. */
val QdvipClient.coroutines: SuspendingClient
    get() = SuspendingClient(this)
