package org.qdvip

import java.util.concurrent.ConcurrentLinkedQueue
import java.util.concurrent.TimeUnit
import java.util.concurrent.atomic.AtomicInteger
import kotlinx.coroutines.CancellationException
import kotlinx.coroutines.Dispatchers
import kotlinx.coroutines.GlobalScope
import kotlinx.coroutines.TimeoutCancellationException
import kotlinx.coroutines.delay
import kotlinx.coroutines.launch
import kotlinx.coroutines.runBlocking
import kotlinx.coroutines.withTimeout
import org.junit.jupiter.api.AfterAll
import org.junit.jupiter.api.AfterEach
import org.junit.jupiter.api.Assertions.assertEquals
import org.junit.jupiter.api.Assertions.assertFalse
import org.junit.jupiter.api.Assertions.assertTrue
import org.junit.jupiter.api.BeforeAll
import org.junit.jupiter.api.Test
import org.junit.jupiter.api.TestInstance
import org.qdvip.ktx.QdvipCallCancelledException
import org.qdvip.ktx.await
import org.qdvip.ktx.coroutines

/**
 * The Kotlin layer against the reference server: many coroutine downloads
 * at once on Dispatchers.IO, each with its own results and exact charges;
 * coroutines cut by withTimeout resume at their time-out, never later
 * waiting for the call; a cut call and a call never sent are told apart;
 * the task scope closes its task however it ends; nothing reaches an
 * uncaught-exception handler, and no task or thread of the binding is left.
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class KotlinCoroutinesTest {
    private lateinit var server: RefServer
    private lateinit var client: QdvipClient
    private val uncaught = ConcurrentLinkedQueue<Throwable>()
    private var previousHandler: Thread.UncaughtExceptionHandler? = null

    companion object {
        val RESOURCES = AtomicInteger()
        const val VIP_SERVER_DELAY_MS = 1500
        const val TIMEOUT_MS = 300L
        const val RESUME_MARGIN_MS = 50L
    }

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
    }

    private fun fresh(size: Long): TaskInfo =
        RefServer.withGcid(String.format("BEEF%036d", RESOURCES.incrementAndGet()), size)

    private fun bindingThreads(): List<String> = Thread.getAllStackTraces().keys
        .filter { it.isAlive && it.name.startsWith("qdvip-") }.map { it.name }

    private fun awaitNoBindingThread() {
        val until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10)
        while (bindingThreads().isNotEmpty() && System.nanoTime() < until) Thread.sleep(50)
        assertEquals(listOf<String>(), bindingThreads(), "threads of the binding left")
    }

    class Download(val size: Long, val timed: Boolean) {
        var taskNeeded = -1L
        var peers = -1
        var timedOut = false
        var cutSent: Boolean? = null
        var lateMs = 0L
        var failure: Throwable? = null
    }

    @Test
    fun twoHundredDownloadsAThirdUnderATimeout() {
        val qdvip = client.coroutines
        val tasksBefore = Session.counts()[0]
        // The VIP server holds every get_vip_url reply: the timed downloads'
        // last call is cut by withTimeout while the server still has it.
        server.fault("/high_speed_channel/get_vip_url", 0, false, VIP_SERVER_DELAY_MS, 0)
        val remainBefore = client.queryFlux().remain
        val downloads = (0 until 200).map { Download(200_000L + it * 7, it % 3 == 0) }
        val started = System.nanoTime()
        runBlocking {
            downloads.map { d ->
                launch(Dispatchers.IO) {
                    try {
                        qdvip.withTask(fresh(d.size)) { task ->
                            val pay = qdvip.commitAccelerate(task)
                            assertEquals(0, pay.result, pay.toString())
                            d.taskNeeded = pay.taskNeeded
                            if (d.timed) {
                                val t0 = System.nanoTime()
                                try {
                                    withTimeout(TIMEOUT_MS) {
                                        try {
                                            qdvip.queryVipServer(task)
                                        } catch (e: QdvipCallCancelledException) {
                                            d.cutSent = e.mayHaveReachedServer
                                            throw e
                                        }
                                    }
                                } catch (e: CancellationException) {
                                    d.timedOut = true
                                    d.lateMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - t0) -
                                        TIMEOUT_MS
                                }
                            } else {
                                d.peers = qdvip.queryCdnPeers(task).peers.size
                            }
                        }
                    } catch (e: Throwable) {
                        d.failure = e
                    }
                }
            }.forEach { it.join() }
        }
        val elapsedMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started)
        downloads.forEach { d -> assertEquals(null, d.failure, "a download failed: ${d.failure}") }
        downloads.forEach { d -> assertEquals(d.size, d.taskNeeded, "each commit its own answer") }
        val timed = downloads.filter { it.timed }
        timed.forEach { d ->
            assertTrue(d.timedOut, "cut by its time-out")
            assertEquals(true, d.cutSent, "the cut call had been sent")
        }
        val worstLate = timed.map { it.lateMs }.max() ?: 0L
        println("200 coroutine downloads in $elapsedMs ms; ${timed.size} cut by withTimeout, " +
            "resumed at most $worstLate ms after their time-out")
        assertTrue(worstLate < RESUME_MARGIN_MS, "resumed $worstLate ms after the time-out")
        downloads.filter { !it.timed }.forEach { assertEquals(0, it.peers) }
        // Every commit charged once, the cut calls charged nothing.
        assertEquals(remainBefore - downloads.map { it.size }.sum(), client.queryFlux().remain)
        assertEquals(tasksBefore, Session.counts()[0], "tasks left")
        assertTrue(uncaught.isEmpty(), "uncaught: $uncaught")
        // Wait for the held replies, so that the server's threads are free again.
        Thread.sleep(VIP_SERVER_DELAY_MS.toLong())
        assertEquals(0L, Session.counts()[3], "calls left in the library")
        awaitNoBindingThread()
    }

    @Test
    fun aCallCancelledBeforeItStartsSentNothing() {
        val qdvip = client.coroutines
        runBlocking {
            // A held flux query occupies the coroutine when the job is
            // cancelled: cut while it ran.
            server.fault("/high_speed_channel/query_flux", 0, false, 5000, 1)
            var cut: QdvipCallCancelledException? = null
            val running = launch(Dispatchers.IO) {
                try {
                    qdvip.queryFlux()
                } catch (e: QdvipCallCancelledException) {
                    cut = e
                    throw e
                }
            }
            delay(300)
            running.cancel()
            running.join()
            val seen = cut
            assertTrue(seen != null && seen.mayHaveReachedServer && seen.call == "queryFlux", "$seen")

            // A call whose coroutine is cancelled before the loop thread took
            // it is never sent.
            val call = client.newQueryFluxCall()
            call.cancel()
            var e: Throwable? = null
            try {
                call.await()
            } catch (t: Throwable) {
                e = t
            }
            assertTrue(e is QdvipException && e.code == QdvipException.E_CANCELLED, "$e")
            assertFalse(call.mayHaveReachedServer())
        }
        assertTrue(uncaught.isEmpty(), "uncaught: $uncaught")
    }

    @Test
    fun theTaskScopeClosesItsTaskWhateverHappens() {
        val qdvip = client.coroutines
        val before = Session.counts()[0]
        var seen: QueryingTask? = null
        // A failure inside the block, then a cancellation while a call runs.
        try {
            runBlocking {
                qdvip.withTask(fresh(4096)) { task ->
                    seen = task
                    throw IllegalStateException("the block's own")
                }
            }
        } catch (e: IllegalStateException) {
            assertEquals("the block's own", e.message)
        }
        assertTrue(seen!!.isClosed)
        server.fault("/high_speed_channel/use_speedup_channel", 0, false, 5000, 1)
        runBlocking {
            val job = GlobalScope.launch(Dispatchers.IO) {
                qdvip.withTask(fresh(4096)) { task ->
                    seen = task
                    qdvip.enterHighSpeedChannel(task)
                }
            }
            delay(300)
            job.cancel()
            job.join()
        }
        assertTrue(seen!!.isClosed)
        val until = System.nanoTime() + TimeUnit.SECONDS.toNanos(5)
        while (Session.counts()[0] != before && System.nanoTime() < until) Thread.sleep(10)
        assertEquals(before, Session.counts()[0], "tasks left")
        assertTrue(uncaught.isEmpty(), "uncaught: $uncaught")
    }
}
