package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;

import org.junit.jupiter.api.Test;

/**
 * 10,000 calls: the glue holds nothing afterwards (tasks, buffers, global
 * references) and the C heap and the process's resident size stay flat.
 * The figures are printed for the record.
 */
class MemoryTest extends SessionTestBase {
    static long rssKiB() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        return -1;
    }

    // One round: seven calls, every kind of result and a task of its own.
    static int round(int i) throws QdvipException {
        TaskInfo info = i % 2 == 0 ? RefServer.iso()
                                   : RefServer.withGcid(RefServer.MANY_GCID, 1048576L);
        int calls = 0;
        try (QueryingTask task = client.createTask(info)) {
            client.queryFlux();
            client.commitAccelerate(task);
            client.queryVipServer(task);
            client.enterHighSpeedChannel(task);
            client.queryCdnPeers(task);
            client.resourceExists(task);
            calls += 6;
            if (i % 10 == 0) {
                client.commitCollectTask(task);
                ++calls;
            }
        }
        return calls;
    }

    @Test
    void tenThousandCallsHoldNothing() throws Exception {
        // Warm-up: the JIT compiles the paths (each call runs through a few
        // more methods since every call is an object of its own, so the
        // server compiler reaches them later) and the allocators reach their
        // working size (the JVM runs this test with its heap committed and
        // touched at start, so heap growth does not show in the RSS).
        int calls = 0;
        int i = 0;
        while (calls < 8000) calls += round(i++);
        long[] before = Session.counts();
        long rssBefore = rssKiB();
        StringBuilder trend = new StringBuilder();
        long rssFirstSample = -1;
        int measured = 0;
        int next = 2000;
        long start = System.nanoTime();
        while (measured < 10000) {
            measured += round(i++);
            if (measured >= next) {
                next += 2000;
                long rss = rssKiB();
                if (rssFirstSample < 0) rssFirstSample = rss;
                trend.append(' ').append(rss);
            }
        }
        long elapsedMs = (System.nanoTime() - start) / 1000000;
        long[] after = Session.counts();
        long rssAfter = rssKiB();
        System.out.println("10,000-call run: " + measured + " calls in " + elapsedMs
                + " ms; RSS " + rssBefore + " -> " + rssAfter + " KiB (" + (rssAfter - rssBefore)
                + " KiB; every 2000 calls:" + trend + "); C heap in use (JVM included) "
                + before[5] / 1024 + " -> " + after[5] / 1024 + " KiB; glue: live tasks "
                + after[0] + ", live buffers " + after[2] + ", global references " + after[1]
                + ", most calls at once " + after[4]);
        assertEquals(0, after[0], "live tasks");
        assertEquals(0, after[1], "global references held by the glue");
        assertEquals(0, after[2], "live glue buffers");
        // Over the last 8000 calls a task or channel result lost per round
        // would add 3 MiB or more; seen: under 100 KiB (the first 2000 calls
        // of the run may still grow the JVM's own code and tables by a MiB or
        // two, once). The sanitizer's quarantine grows the RSS by design, so
        // not there.
        String preload = System.getenv("LD_PRELOAD");
        if (preload == null || !preload.contains("asan")) {
            long flat = rssAfter - rssFirstSample;
            assertTrue(flat < 1024, "RSS grew by " + flat + " KiB over the last 8000 calls");
            assertTrue(rssAfter - rssBefore < 8192, "RSS grew by " + (rssAfter - rssBefore)
                    + " KiB");
        }
    }
}
