package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Collectors;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * The async form: many downloads enqueued at once, each callback once, on
 * the binding's callback threads, with its own result and exact charges;
 * cancels of a third of them end those calls at once; a slow hub delays no
 * VIP server call of another download, blocking or enqueued; nothing of
 * the binding is left afterwards.
 */
class AsyncCallsTest extends SessionTestBase {
    static final AtomicInteger RESOURCES = new AtomicInteger();

    @AfterEach
    void clear() throws Exception {
        server.clearFaults();
        client.setCallbackExecutor(null);
    }

    static TaskInfo fresh(long size) {
        return RefServer.withGcid(String.format("ACE%037d", RESOURCES.incrementAndGet()), size);
    }

    /** A callback that records its one outcome and the thread it ran on. */
    static final class Recorder<T> implements QdvipCallback<T> {
        final CountDownLatch done = new CountDownLatch(1);
        final AtomicInteger calls = new AtomicInteger();
        volatile T result;
        volatile QdvipException failure;
        volatile String thread;
        volatile long endNanos;

        @Override
        public void onResponse(QdvipCall<T> call, T value) {
            record();
            result = value;
            done.countDown();
        }

        @Override
        public void onFailure(QdvipCall<T> call, QdvipException e) {
            record();
            failure = e;
            done.countDown();
        }

        private void record() {
            calls.incrementAndGet();
            thread = Thread.currentThread().getName();
            endNanos = System.nanoTime();
        }

        Recorder<T> await() throws InterruptedException {
            assertTrue(done.await(30, TimeUnit.SECONDS), "no callback");
            return this;
        }
    }

    static List<String> bindingThreads() {
        return Thread.getAllStackTraces().keySet().stream()
                .filter(t -> t.isAlive() && t.getName().startsWith("qdvip-"))
                .map(Thread::getName).collect(Collectors.toList());
    }

    static void awaitNothingLeft(long tasks) throws InterruptedException {
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while ((!bindingThreads().isEmpty() || Session.counts()[3] != 0)
                && System.nanoTime() < until) {
            Thread.sleep(50);
        }
        assertEquals(new ArrayList<String>(), bindingThreads(), "threads of the binding left");
        assertEquals(0, Session.counts()[3], "calls left in the library");
        assertEquals(tasks, Session.counts()[0], "tasks left");
    }

    @Test
    void twoHundredEnqueuedDownloadsAThirdCancelled() throws Exception {
        final int n = 200;
        long tasksBefore = Session.counts()[0];
        // Every get_vip_url reply is held: a third of the downloads cancel it.
        server.fault("/high_speed_channel/get_vip_url", 0, false, 1500, 0);
        long remainBefore = client.queryFlux().getRemain();
        List<QueryingTask> tasks = new ArrayList<QueryingTask>();
        List<Recorder<AccelerateResult>> commits = new ArrayList<Recorder<AccelerateResult>>();
        long sum = 0;
        for (int i = 0; i < n; ++i) {
            long size = 300000 + 11 * i;
            sum += size;
            QueryingTask task = client.createTask(fresh(size));
            tasks.add(task);
            Recorder<AccelerateResult> r = new Recorder<AccelerateResult>();
            client.newCommitAccelerateCall(task).enqueue(r);
            commits.add(r);
        }
        List<Recorder<VipServerResult>> held = new ArrayList<Recorder<VipServerResult>>();
        List<QdvipCall<VipServerResult>> heldCalls = new ArrayList<QdvipCall<VipServerResult>>();
        List<Recorder<CdnPeerResult>> hub = new ArrayList<Recorder<CdnPeerResult>>();
        for (int i = 0; i < n; ++i) {
            Recorder<AccelerateResult> r = commits.get(i).await();
            assertNull(r.failure);
            assertEquals(300000 + 11 * i, r.result.getTaskNeeded(), "each commit its own answer");
            assertTrue(r.thread.startsWith("qdvip-callback"), r.thread);
            if (i % 3 == 0) {
                QdvipCall<VipServerResult> call = client.newQueryVipServerCall(tasks.get(i));
                Recorder<VipServerResult> v = new Recorder<VipServerResult>();
                call.enqueue(v);
                heldCalls.add(call);
                held.add(v);
            } else {
                Recorder<CdnPeerResult> c = new Recorder<CdnPeerResult>();
                client.newQueryCdnPeersCall(tasks.get(i)).enqueue(c);
                hub.add(c);
            }
        }
        for (Recorder<CdnPeerResult> c : hub) {
            assertNull(c.await().failure);
            assertEquals(0, c.result.getPeers().size());
        }
        Thread.sleep(300); // the held calls are at the server
        long cancelled = System.nanoTime();
        for (QdvipCall<VipServerResult> call : heldCalls) call.cancel();
        long worst = 0;
        for (int i = 0; i < held.size(); ++i) {
            Recorder<VipServerResult> v = held.get(i).await();
            assertEquals(QdvipException.E_CANCELLED, v.failure.getCode(), v.failure.getMessage());
            assertTrue(heldCalls.get(i).mayHaveReachedServer());
            assertTrue(heldCalls.get(i).isCanceled());
            worst = Math.max(worst, v.endNanos - cancelled);
        }
        System.out.println(n + " enqueued downloads; " + held.size()
                + " cancelled, the last callback " + TimeUnit.NANOSECONDS.toMillis(worst)
                + " ms after the cancels");
        // Generous for a loaded machine: the cancel ends a call in milliseconds.
        assertTrue(worst < TimeUnit.MILLISECONDS.toNanos(1000), worst / 1000000 + " ms");
        for (Recorder<?> r : commits) assertEquals(1, r.calls.get(), "one callback per call");
        for (Recorder<?> r : held) assertEquals(1, r.calls.get());
        for (QueryingTask t : tasks) t.close();
        assertEquals(remainBefore - sum, client.queryFlux().getRemain(), "charged exactly");
        Thread.sleep(1500); // the server lets the held replies go
        awaitNothingLeft(tasksBefore);
    }

    @Test
    void aSlowHubDelaysNoVipServerCall() throws Exception {
        server.fault("hub", 0, false, 3000, 0);
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try (QueryingTask slow = client.createTask(RefServer.iso())) {
            long start = System.nanoTime();
            Future<CdnPeerResult> blockingHub = pool.submit(() -> client.queryCdnPeers(slow));
            Recorder<CdnPeerResult> enqueuedHub = new Recorder<CdnPeerResult>();
            client.newQueryCdnPeersCall(slow).enqueue(enqueuedHub);
            CancellationTest.awaitInLibrary(2);
            // Blocking and enqueued VIP calls of another download, while both hub calls wait.
            long vip = System.nanoTime();
            assertEquals(0, client.queryFlux().getResult());
            Recorder<FluxResult> flux = new Recorder<FluxResult>();
            client.newQueryFluxCall().enqueue(flux);
            assertEquals(0, flux.await().result.getResult());
            long vipMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - vip);
            assertFalse(blockingHub.isDone());
            assertEquals(1, enqueuedHub.done.getCount(), "the hub call still waits");
            System.out.println("two VIP calls beside two 3 s hub calls: " + vipMs + " ms");
            assertTrue(vipMs < 1000, vipMs + " ms");
            assertEquals(2, blockingHub.get(10, TimeUnit.SECONDS).getPeers().size());
            assertEquals(2, enqueuedHub.await().result.getPeers().size());
            assertTrue(System.nanoTime() - start > TimeUnit.MILLISECONDS.toNanos(2900));
        } finally {
            pool.shutdown();
        }
    }

    @Test
    void aCallCancelledBeforeItIsEnqueuedIsNeverSent() throws Exception {
        QdvipCall<FluxResult> call = client.newQueryFluxCall();
        call.cancel();
        Recorder<FluxResult> r = new Recorder<FluxResult>();
        call.enqueue(r);
        QdvipException e = r.await().failure;
        assertEquals(QdvipException.E_CANCELLED, e.getCode());
        assertTrue(e.getMessage().endsWith("before it started"), e.getMessage());
        assertFalse(call.mayHaveReachedServer());
        assertTrue(call.isExecuted());
        assertThrows(IllegalStateException.class, () -> call.enqueue(r));
        assertThrows(IllegalStateException.class, call::execute);
        // The blocking form of a new call.
        assertEquals(0, client.newQueryFluxCall().execute().getResult());
    }

    @Test
    void callbacksRunOnTheGivenExecutorOrAThreadOfTheirOwn() throws Exception {
        ExecutorService own = Executors.newSingleThreadExecutor(r -> new Thread(r, "app-thread"));
        Set<String> seen = ConcurrentHashMap.newKeySet();
        try {
            Recorder<FluxResult> onOwn = new Recorder<FluxResult>();
            client.newQueryFluxCall().enqueue(onOwn, own);
            assertEquals("app-thread", onOwn.await().thread);
            seen.add(onOwn.thread);
            client.setCallbackExecutor(own);
            Recorder<FluxResult> onClients = new Recorder<FluxResult>();
            client.newQueryFluxCall().enqueue(onClients);
            assertEquals("app-thread", onClients.await().thread);
            // An executor that refuses: the callback still comes, once.
            Recorder<FluxResult> refused = new Recorder<FluxResult>();
            client.newQueryFluxCall().enqueue(refused, r -> {
                throw new RejectedExecutionException("full");
            });
            assertNull(refused.await().failure);
            assertEquals(1, refused.calls.get());
            // A task closed before the call is made: refused at once.
            QueryingTask task = client.createTask(RefServer.iso());
            task.close();
            AtomicReference<Throwable> thrown = new AtomicReference<Throwable>();
            try {
                client.newCommitAccelerateCall(task).enqueue(new Recorder<AccelerateResult>());
            } catch (IllegalStateException expected) {
                thrown.set(expected);
            }
            assertTrue(thrown.get() != null);
        } finally {
            own.shutdown();
        }
    }
}
