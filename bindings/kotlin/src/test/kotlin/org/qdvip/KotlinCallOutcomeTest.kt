package org.qdvip

import java.io.File
import java.util.Random
import java.util.concurrent.ConcurrentLinkedQueue
import java.util.concurrent.CountDownLatch
import java.util.concurrent.Executor
import java.util.concurrent.TimeUnit
import kotlin.coroutines.coroutineContext
import kotlinx.coroutines.CancellationException
import kotlinx.coroutines.CoroutineScope
import kotlinx.coroutines.Dispatchers
import kotlinx.coroutines.Job
import kotlinx.coroutines.delay
import kotlinx.coroutines.launch
import kotlinx.coroutines.runBlocking
import org.junit.jupiter.api.AfterAll
import org.junit.jupiter.api.AfterEach
import org.junit.jupiter.api.Assertions.assertEquals
import org.junit.jupiter.api.Assertions.assertTrue
import org.junit.jupiter.api.BeforeAll
import org.junit.jupiter.api.Test
import org.junit.jupiter.api.TestInstance
import org.qdvip.ktx.QdvipCallCancelledException
import org.qdvip.ktx.QdvipCallTimeoutException
import org.qdvip.ktx.await
import org.qdvip.ktx.coroutines

/**
 * What a coroutine learns of a call it cut: cancelled before, around and
 * after the call's start, a call said unsent is never among the reports
 * the server received; a call with a time-out of its own keeps the flag,
 * in the docs' snippet as written; the layer resumes without the client's
 * callback executor, also from inside a blocked callback.
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class KotlinCallOutcomeTest {
    private lateinit var server: RefServer
    private lateinit var client: QdvipClient
    private val uncaught = ConcurrentLinkedQueue<Throwable>()
    private var previousHandler: Thread.UncaughtExceptionHandler? = null

    @BeforeAll
    fun start() {
        server = RefServer()
        client = Session.start(server, RefServer.TOKEN)
        previousHandler = Thread.getDefaultUncaughtExceptionHandler()
        Thread.setDefaultUncaughtExceptionHandler { _, e -> uncaught.add(e) }
    }

    @AfterAll
    fun stop() {
        Thread.setDefaultUncaughtExceptionHandler(previousHandler)
        client.disconnect()
        server.close()
    }

    @AfterEach
    fun clear() {
        server.clearFaults()
        client.setCallbackExecutor(null)
        assertTrue(uncaught.isEmpty(), "uncaught: $uncaught")
    }

    private fun named(name: String, n: Int): TaskInfo = TaskInfo.builder()
        .url("http://downloads.example.org/$name").fileName(name)
        .gcidHex(String.format("%08X%032d", name.hashCode(), n)).fileSize(1).build()

    // How long after the coroutine's launch its job is cancelled, at most
    // (0: before the coroutine runs at all).
    enum class When(val maxMicros: Int) { BEFORE_START(0), RACING_START(1500), AFTER_START(4000) }

    @Test
    fun aCallSaidUnsentNeverReachedTheServer() {
        val qdvip = client.coroutines
        for (w in When.values()) {
            server.clearCollects()
            // Held a little at the server: a call cut after its start is in flight.
            if (w == When.AFTER_START) {
                server.fault("/high_speed_channel/commit_collect_resource", 0, false, 20, 0)
            }
            val n = if (w == When.BEFORE_START) 100 else 600
            val prefix = "k-${w.name.toLowerCase()}-"
            val outcome = arrayOfNulls<String>(n)
            val random = Random(w.ordinal.toLong())
            runBlocking {
                for (i in 0 until n) {
                    val job = launch(Dispatchers.IO) {
                        try {
                            qdvip.withTask(named(prefix + i, i)) { t ->
                                // cancelled in the coroutine itself, just before the call
                                if (w == When.BEFORE_START) coroutineContext[Job]!!.cancel()
                                qdvip.commitCollectTask(t)
                            }
                            outcome[i] = "done"
                        } catch (e: QdvipCallCancelledException) {
                            outcome[i] = if (e.mayHaveReachedServer) "cut" else "unsent"
                        } catch (e: CancellationException) {
                            outcome[i] = "no call"
                        }
                    }
                    if (w != When.BEFORE_START) {
                        val spin = (random.nextDouble() * w.maxMicros * 1000).toLong()
                        launch(Dispatchers.IO) {
                            val end = System.nanoTime() + spin
                            while (System.nanoTime() < end) {
                            }
                            job.cancel()
                        }
                    }
                    if (i % 20 == 19) delay(3)
                }
            }
            Thread.sleep(300) // the server's threads finish what reached them
            val received = Regex("\"name\":\"$prefix(\\d+)\"").findAll(server.collects())
                .map { it.groupValues[1].toInt() }.toSet()
            val said = outcome.toList().groupingBy { it }.eachCount()
            println("$w: $n coroutines, $said, ${received.size} received")
            for (i in received) {
                assertTrue(outcome[i] == "cut" || outcome[i] == "done", "$prefix$i received, yet ${outcome[i]}")
            }
            if (w == When.BEFORE_START) {
                assertEquals(0, received.size)
                assertEquals(mapOf("unsent" to n), said)
            }
            server.clearFaults()
        }
    }

    @Test
    fun theDocsSnippetKeepsTheFlagOfALateCommit() {
        // The snippet below is docs/android.md's, line for line.
        val docs = File(System.getProperty("org.qdvip.source"), "docs/android.md").readText()
        val snippet = Regex("```kotlin\n(val qdvip = QdvipClient.getInstance\\(\\).coroutines\n.*?)```",
            RegexOption.DOT_MATCHES_ALL).find(docs)!!.groupValues[1].trim().lines().map { it.trim() }
        val source = File(System.getProperty("org.qdvip.source"),
            "bindings/kotlin/src/test/kotlin/org/qdvip/KotlinCallOutcomeTest.kt").readText()
        val body = source.substringAfter("// ---- docs/android.md ----\n")
            .substringBefore("// ---- end ----").trim().lines().map { it.trim() }
        assertEquals(snippet, body, "the test runs the docs' snippet as it stands")

        val seen = ConcurrentLinkedQueue<String>()
        fun showOutOfTraffic(message: String) { seen.add("out of traffic $message") }
        fun startDownload(peers: List<Peer>) { seen.add("download ${peers.size}") }
        fun refreshFlux() { seen.add("refresh") }
        fun showTimeout() { seen.add("timeout") }
        fun showError(code: Int) { seen.add("error $code") }
        for (late in listOf(false, true)) {
            seen.clear()
            // The commit's reply held past the snippet's 10 s: the server has
            // the request, the call runs out of its time.
            if (late) server.fault("/high_speed_channel/submit_flux", 0, false, 12_000, 1)
            val info = if (late) RefServer.withGcid(String.format("D0C5%036d", 1), 4096) else RefServer.iso()
            val lifecycleScope = CoroutineScope(Dispatchers.IO)
            // ---- docs/android.md ----
            val qdvip = QdvipClient.getInstance().coroutines
            lifecycleScope.launch {                       // the main thread: nothing blocks it
                try {
                    qdvip.withTask(info) { task ->        // closed however the block ends
                        // a time-out of the call's own: a late commit fails and keeps its flag
                        val pay = qdvip.client.newCommitAccelerateCall(task).await(10_000)
                        if (pay.result == 402) showOutOfTraffic(pay.message)
                        val channel = qdvip.enterHighSpeedChannel(task)
                        startDownload(channel.peers)
                    }
                } catch (e: QdvipCallTimeoutException) {
                    // the call ran out of its time and was cancelled; a cut commit may have been charged
                    if (e.call == "commitAccelerate" && e.mayHaveReachedServer) refreshFlux()
                    showTimeout()
                } catch (e: QdvipCallCancelledException) {
                    // the coroutine was cancelled in a call: the call was cancelled with it
                    if (e.call == "commitAccelerate" && e.mayHaveReachedServer) refreshFlux()
                    throw e
                } catch (e: QdvipException) {
                    // a failed commit that may have reached the server may have been charged
                    if (e.call == "commitAccelerate" && e.mayHaveReachedServer()) refreshFlux()
                    showError(e.code)
                }
            }
            // ---- end ----
            val t0 = System.nanoTime()
            runBlocking { lifecycleScope.coroutineContext[Job]!!.children.forEach { it.join() } }
            val ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - t0)
            if (late) {
                assertEquals(listOf("refresh", "timeout"), seen.toList())
                assertTrue(ms >= 9_900, "$ms ms")
            } else {
                assertEquals(listOf("download 2"), seen.toList())
            }
            server.clearFaults()
        }
    }

    @Test
    fun coroutinesResumeWithoutTheCallbackExecutor() {
        val qdvip = client.coroutines
        // An executor that runs nothing: the layer does not need it.
        client.setCallbackExecutor(Executor { })
        runBlocking { assertEquals(0, qdvip.queryFlux().result) }
        client.setCallbackExecutor(null)
        // Callbacks on the default threads that each run a coroutine to its
        // end (runBlocking): more at once than there were threads before.
        val n = 8
        val done = CountDownLatch(n)
        val results = ConcurrentLinkedQueue<Int>()
        val entered = CountDownLatch(n)
        for (i in 0 until n) {
            client.newQueryFluxCall().enqueue(object : QdvipCallback<FluxResult> {
                override fun onResponse(call: QdvipCall<FluxResult>, result: FluxResult) {
                    entered.countDown()
                    entered.await(30, TimeUnit.SECONDS) // all of them block at once
                    results.add(runBlocking { qdvip.queryFlux().result })
                    done.countDown()
                }

                override fun onFailure(call: QdvipCall<FluxResult>, failure: QdvipException) {
                    done.countDown()
                }
            })
        }
        assertTrue(done.await(30, TimeUnit.SECONDS), "callbacks stuck")
        assertEquals(List(n) { 0 }, results.toList())
    }
}
