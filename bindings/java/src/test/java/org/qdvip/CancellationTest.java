package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Two downloads at once, each with its call in flight (both replies held
 * back by the server): download A's flux query and download B's commit.
 * Whatever stops one of them (its token, its thread's interrupt,
 * Future.cancel) ends that call with 109 and leaves the other to end as it
 * would have; the process-wide cancel ends both; closing B's task leaves
 * B's running call its task and its result. B's commit is charged whether
 * or not B was cut: the server took the request before it held the reply.
 */
class CancellationTest extends SessionTestBase {
    static final int A_DELAY_MS = 2000;
    static final AtomicInteger RESOURCES = new AtomicInteger();

    @AfterEach
    void clear() throws Exception {
        server.clearFaults();
        Thread.interrupted();
    }

    /** A call that ended with IllegalStateException (a closed task). */
    static final int CLOSED_TASK = -1;

    /**
     * What ended a call: its code (0 for success, {@link #CLOSED_TASK}),
     * message and interrupt status.
     */
    static final class Outcome {
        final int code;
        final String message;
        final boolean interrupted;
        final long endNanos = System.nanoTime();

        Outcome(int code, String message, boolean interrupted) {
            this.code = code;
            this.message = message;
            this.interrupted = interrupted;
        }

        @Override
        public String toString() {
            return code + " " + message + (interrupted ? " (interrupted)" : "");
        }
    }

    interface Call {
        void run() throws QdvipException;
    }

    /** One download's call on a thread of its own. */
    static final class Download {
        final CancellationToken token = new CancellationToken();
        final CompletableFuture<Outcome> outcome = new CompletableFuture<Outcome>();
        final ExecutorService thread = Executors.newSingleThreadExecutor();
        volatile Thread worker;
        Future<?> future;

        Download start(Call call) {
            future = thread.submit(() -> {
                worker = Thread.currentThread();
                Outcome o;
                try {
                    call.run();
                    o = new Outcome(0, null, Thread.currentThread().isInterrupted());
                } catch (QdvipException e) {
                    o = new Outcome(e.getCode(), e.getMessage(),
                            Thread.currentThread().isInterrupted());
                } catch (IllegalStateException e) {
                    o = new Outcome(CLOSED_TASK, e.getMessage(),
                            Thread.currentThread().isInterrupted());
                }
                Thread.interrupted(); // the pool's thread is reused
                outcome.complete(o);
            });
            return this;
        }

        Outcome await() throws Exception {
            Outcome o = outcome.get(20, TimeUnit.SECONDS);
            thread.shutdown();
            return o;
        }
    }

    static void awaitInLibrary() throws InterruptedException {
        awaitInLibrary(1);
    }

    static void awaitInLibrary(int n) throws InterruptedException {
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (Session.counts()[3] < n && System.nanoTime() < until) Thread.sleep(5);
        assertEquals(n, Session.counts()[3], "calls in the library");
        Thread.sleep(200); // into their receive
    }

    static long remain() throws QdvipException {
        return client.queryFlux().getRemain();
    }

    // A resource no one committed yet: its commit charges its size.
    static TaskInfo freshResource(long size) {
        return RefServer.withGcid(String.format("C0FFEE%034d", RESOURCES.incrementAndGet()), size);
    }

    // A task's close before its try block ends (closing again there is harmless).
    static void closeEarly(QueryingTask task) {
        task.close();
    }

    enum Stop {
        TOKEN_OF_B(0, 109, false, false),
        TOKEN_OF_A(109, 0, false, false),
        INTERRUPT_OF_B(0, 109, false, true),
        INTERRUPT_OF_A(109, 0, true, false),
        FUTURE_CANCEL_OF_B(0, 109, false, true),
        FUTURE_CANCEL_OF_A(109, 0, true, false),
        PROCESS_WIDE_CANCEL(109, 109, false, false),
        CLOSE_OF_B_TASK(0, 0, false, false);

        final int codeA;
        final int codeB;
        final boolean interruptedA;
        final boolean interruptedB;

        Stop(int codeA, int codeB, boolean interruptedA, boolean interruptedB) {
            this.codeA = codeA;
            this.codeB = codeB;
            this.interruptedA = interruptedA;
            this.interruptedB = interruptedB;
        }
    }

    @ParameterizedTest
    @EnumSource(Stop.class)
    void stoppingOneDownloadLeavesTheOther(Stop stop) throws Exception {
        final long size = 4096 + RESOURCES.get();
        long liveTasks = Session.counts()[0];
        try (QueryingTask taskB = client.createTask(freshResource(size))) {
            long before = remain();
            server.fault("/high_speed_channel/query_flux", 0, false, A_DELAY_MS, 1);
            server.fault("/high_speed_channel/submit_flux", 0, false, A_DELAY_MS, 1);
            Download a = new Download();
            a.start(() -> client.queryFlux(a.token));
            Download b = new Download();
            b.start(() -> client.commitAccelerate(taskB, b.token));
            awaitInLibrary(2);

            long stopped = System.nanoTime();
            switch (stop) {
                case TOKEN_OF_B:
                    b.token.cancel();
                    break;
                case TOKEN_OF_A:
                    a.token.cancel();
                    break;
                case INTERRUPT_OF_B:
                    b.worker.interrupt();
                    break;
                case INTERRUPT_OF_A:
                    a.worker.interrupt();
                    break;
                case FUTURE_CANCEL_OF_B:
                    b.future.cancel(true);
                    break;
                case FUTURE_CANCEL_OF_A:
                    a.future.cancel(true);
                    break;
                case PROCESS_WIDE_CANCEL:
                    client.cancel();
                    break;
                case CLOSE_OF_B_TASK:
                    closeEarly(taskB);
                    assertEquals(liveTasks + 1, Session.counts()[0], "B's call holds its task");
                    break;
            }
            Outcome oa = a.await();
            Outcome ob = b.await();
            assertEquals(stop.codeA, oa.code, "A: " + oa);
            assertEquals(stop.codeB, ob.code, "B: " + ob);
            assertEquals(stop.interruptedA, oa.interrupted, "A's interrupt status");
            assertEquals(stop.interruptedB, ob.interrupted, "B's interrupt status");
            // A stopped call ends at once (milliseconds; the margin is for a
            // loaded machine); the other ends as it would have.
            for (Outcome cut : new Outcome[] {oa, ob}) {
                if (cut.code == 0) {
                    assertTrue(cut.endNanos - stopped > TimeUnit.MILLISECONDS.toNanos(1500),
                            "ran its whole course");
                } else {
                    assertTrue(cut.endNanos - stopped < TimeUnit.MILLISECONDS.toNanos(1000),
                            (cut.endNanos - stopped) / 1000000 + " ms");
                    assertTrue(!cut.message.contains("before it started"), cut.message);
                }
            }
            // B's request reached the server, cut or not: it is charged once
            // the server is done with it.
            long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (remain() != before - size && System.nanoTime() < until) Thread.sleep(20);
            assertEquals(before - size, remain());
        }
        assertEquals(liveTasks, Session.counts()[0], "B's task freed");
        assertEquals(0, Session.counts()[3]);
    }

    @Test
    void aCancelledTokenEndsItsCallsWithoutRunning() throws Exception {
        CancellationToken token = new CancellationToken();
        token.cancel();
        token.cancel(); // harmless
        assertTrue(token.isCancelled());
        long size = 5000;
        try (QueryingTask task = client.createTask(freshResource(size))) {
            long before = remain();
            for (Call c : new Call[] {() -> client.commitAccelerate(task, token),
                         () -> client.queryFlux(token), () -> client.queryCdnPeers(task, token),
                         () -> client.resourceExists(task, token),
                         () -> client.enterHighSpeedChannel(task, token),
                         () -> client.queryVipServer(task, token),
                         () -> client.commitCollectTask(task, token)}) {
                QdvipException e = SecretsTest.failure(c::run);
                assertEquals(109, e.getCode());
                assertEquals(-1, e.getHttpStatus());
            }
            assertEquals(before, remain(), "nothing was sent");
            // A thread whose interrupt status is set makes no call either, and keeps it.
            Thread.currentThread().interrupt();
            QdvipException e = SecretsTest.failure(() -> client.commitAccelerate(task));
            assertEquals(109, e.getCode());
            assertTrue(Thread.interrupted());
            assertEquals(before, remain());
            // The same task with a live token runs.
            assertEquals(0, client.commitAccelerate(task, new CancellationToken()).getResult());
            assertEquals(before - size, remain());
        }
    }

    /**
     * Cancels of one thread's calls, made at random moments (before the
     * call, as it enters the library, while it waits, as it ends), never
     * reach the calls of another thread that run in between.
     */
    @Test
    void cancelsNeverReachAnotherCall() throws Exception {
        final int rounds = 300;
        // The hub answers 5 ms late: the victim's calls spend time in the
        // library, the other thread's VIP calls none.
        server.fault("hub", 0, false, 5, 0);
        final QueryingTask task = client.createTask(RefServer.iso());
        ExecutorService pool = Executors.newFixedThreadPool(3);
        Future<int[]> victim = pool.submit(() -> {
            int cancelled = 0;
            int queued = 0;
            for (int i = 0; i < rounds; ++i) {
                final CancellationToken token = new CancellationToken();
                final long delayNs = ThreadLocalRandom.current().nextLong(0, 8000000);
                Future<?> canceller = pool.submit(() -> {
                    long until = System.nanoTime() + delayNs;
                    while (System.nanoTime() < until) Thread.yield();
                    token.cancel();
                });
                try {
                    client.queryCdnPeers(task, token);
                } catch (QdvipException e) {
                    assertEquals(109, e.getCode(), e.getMessage());
                    ++cancelled;
                    if (e.getMessage().endsWith("before it started")) ++queued;
                }
                canceller.get();
            }
            return new int[] {cancelled, queued};
        });
        int bystanderCalls = 0;
        while (!victim.isDone()) {
            assertEquals(0, client.queryFlux().getResult());
            ++bystanderCalls;
        }
        int[] counts = victim.get();
        int cancelled = counts[0];
        pool.shutdown();
        task.close();
        System.out.println("random cancels: " + cancelled + " of " + rounds + " calls cancelled ("
                + counts[1] + " before they started); " + bystanderCalls
                + " calls of another thread untouched");
        assertTrue(cancelled - counts[1] > 0, "no cancel reached a call in the library");
        assertTrue(bystanderCalls > 0);
    }
}
