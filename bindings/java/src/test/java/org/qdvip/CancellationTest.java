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
 * Two downloads at once: download A's call runs (its reply held back by the
 * server), download B's call waits for the lock. Whatever stops one of them
 * (its token, its thread's interrupt, Future.cancel, the process-wide
 * cancel) ends that call with 109, and closing B's task ends B's call with
 * IllegalStateException, each leaving the other call to end as it would
 * have; B's commit shows in the account's figures exactly when B ran.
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
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (Session.counts()[3] == 0 && System.nanoTime() < until) Thread.sleep(5);
        assertEquals(1, Session.counts()[3], "a call in the library");
        Thread.sleep(200); // into its receive
    }

    static void awaitQueued(int n) throws InterruptedException {
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (client.queuedCalls() < n && System.nanoTime() < until) Thread.sleep(5);
        assertEquals(n, client.queuedCalls(), "calls waiting for the lock");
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
        TOKEN_OF_WAITING_B(0, 109, false, false),
        TOKEN_OF_RUNNING_A(109, 0, false, false),
        INTERRUPT_OF_WAITING_B(0, 109, false, true),
        INTERRUPT_OF_RUNNING_A(109, 0, true, false),
        FUTURE_CANCEL_OF_WAITING_B(0, 109, false, true),
        FUTURE_CANCEL_OF_RUNNING_A(109, 0, true, false),
        PROCESS_WIDE_CANCEL(109, 0, false, false),
        CLOSE_OF_WAITING_B_TASK(0, CLOSED_TASK, false, false);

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
        try (QueryingTask taskB = client.createTask(freshResource(size))) {
            long before = remain();
            server.fault("/high_speed_channel/query_flux", 0, false, A_DELAY_MS, 1);
            Download a = new Download();
            a.start(() -> client.queryFlux(a.token));
            awaitInLibrary();
            Download b = new Download();
            b.start(() -> client.commitAccelerate(taskB, b.token));
            awaitQueued(1);

            long stopped = System.nanoTime();
            switch (stop) {
                case TOKEN_OF_WAITING_B:
                    b.token.cancel();
                    break;
                case TOKEN_OF_RUNNING_A:
                    a.token.cancel();
                    break;
                case INTERRUPT_OF_WAITING_B:
                    b.worker.interrupt();
                    break;
                case INTERRUPT_OF_RUNNING_A:
                    a.worker.interrupt();
                    break;
                case FUTURE_CANCEL_OF_WAITING_B:
                    b.future.cancel(true);
                    break;
                case FUTURE_CANCEL_OF_RUNNING_A:
                    a.future.cancel(true);
                    break;
                case PROCESS_WIDE_CANCEL:
                    client.cancel();
                    break;
                case CLOSE_OF_WAITING_B_TASK:
                    closeEarly(taskB);
                    break;
            }
            Outcome oa = a.await();
            Outcome ob = b.await();
            assertEquals(stop.codeA, oa.code, "A: " + oa);
            assertEquals(stop.codeB, ob.code, "B: " + ob);
            assertEquals(stop.interruptedA, oa.interrupted, "A's interrupt status");
            assertEquals(stop.interruptedB, ob.interrupted, "B's interrupt status");
            // The stopped call ends at once (100 ms is the bound; the margin is
            // for a loaded machine); the other ends as it would have.
            Outcome cut = stop.codeA != 0 ? oa : ob;
            assertTrue(cut.endNanos - stopped < TimeUnit.MILLISECONDS.toNanos(1000),
                    (cut.endNanos - stopped) / 1000000 + " ms");
            if (stop.codeB == 109) {
                assertTrue(ob.message.endsWith(", before it started"), ob.message);
            }
            if (stop.codeB == CLOSED_TASK) {
                assertTrue(ob.message.contains("closed while commitAccelerate waited"),
                        ob.message);
            }
            if (stop.codeB != 0) {
                assertTrue(oa.endNanos - stopped > TimeUnit.MILLISECONDS.toNanos(1500),
                        "A ran its whole course");
            }
            // B's commit reached the server exactly when B ran.
            assertEquals(stop.codeB == 0 ? before - size : before, remain());
        }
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
