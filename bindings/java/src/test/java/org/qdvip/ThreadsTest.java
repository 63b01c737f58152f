package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;

/** Calls from many threads at once: they run at once in the library and each gets its own answer. */
class ThreadsTest extends SessionTestBase {
    @Test
    void manyThreadsRunAtOnce() throws Exception {
        final int threads = 16;
        final int rounds = 25;
        final CountDownLatch go = new CountDownLatch(1);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        List<Future<Integer>> done = new ArrayList<Future<Integer>>();
        for (int t = 0; t < threads; ++t) {
            final boolean many = t % 2 == 0;
            done.add(pool.submit(new Callable<Integer>() {
                @Override
                public Integer call() throws Exception {
                    go.await();
                    int checked = 0;
                    for (int r = 0; r < rounds; ++r) {
                        // Each thread its own task and resource: a result that
                        // crossed threads would show another resource's answer.
                        TaskInfo info = many ? RefServer.withGcid(RefServer.MANY_GCID, 1048576L)
                                             : RefServer.iso();
                        try (QueryingTask task = client.createTask(info)) {
                            AccelerateResult pay = client.commitAccelerate(task);
                            assertEquals(0, pay.getResult());
                            assertEquals(many ? "many.bin" : "debian-live-12.iso",
                                    pay.getTaskDescription());
                            ChannelResult ch = client.enterHighSpeedChannel(task);
                            assertEquals(many ? RefServer.MANY_PEERS : 2, ch.getPeers().size());
                            assertEquals(many ? "VFY-MANY" : "VFY-1F0C5E3A-01",
                                    ch.getVerifyInfo());
                            CdnPeerResult cdn = client.queryCdnPeers(task);
                            assertEquals(many ? RefServer.MANY_PEERS : 2, cdn.getPeers().size());
                            assertEquals(RefServer.TEN_GIB, client.queryFlux().getCapacity());
                            checked += 4;
                        }
                    }
                    return checked;
                }
            }));
        }
        go.countDown();
        int total = 0;
        for (Future<Integer> f : done) total += f.get(240, TimeUnit.SECONDS);
        pool.shutdown();
        assertEquals(threads * rounds * 4, total);
        long[] c = Session.counts();
        assertTrue(c[4] > 1, "calls in the library at once, at most: " + c[4]);
        assertEquals(0, c[3]);
        assertEquals(0, c[0], "live tasks");
        assertTrue(pool.awaitTermination(10, TimeUnit.SECONDS));
    }
}
