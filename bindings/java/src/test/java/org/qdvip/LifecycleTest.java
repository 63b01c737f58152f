package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;

/**
 * A task never closed is freed once unreachable, by the next call, and the
 * first such task of the process is reported once. disconnect() when not
 * connected does nothing. (One leak report per process: the class runs in
 * its own JVM.)
 */
class LifecycleTest extends SessionTestBase {
    // In a method of its own, so that no local of the test keeps the task.
    static void leak(TaskInfo info) throws QdvipException {
        client.createTask(info);
    }

    // Collects and makes calls until the glue holds `live` tasks.
    static void awaitFreed(long live) throws Exception {
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (Session.counts()[0] != live && System.nanoTime() < until) {
            System.gc();
            Thread.sleep(20);
            assertEquals(0, client.queryFlux().getResult());
        }
        assertEquals(live, Session.counts()[0], "live tasks");
    }

    @Test
    void unreachableTasksAreFreedAndTheFirstIsReportedOnce() throws Exception {
        final List<TaskInfo> reported = Collections.synchronizedList(new ArrayList<TaskInfo>());
        client.setLeakListener(reported::add);
        try (QueryingTask kept = client.createTask(RefServer.iso())) {
            TaskInfo first = RefServer.withGcid(RefServer.MANY_GCID, 1048576L);
            leak(first);
            assertEquals(2, Session.counts()[0]);
            awaitFreed(1);
            assertEquals(1, reported.size());
            assertSame(first, reported.get(0));

            // Later leaks are freed as well, without a report.
            leak(RefServer.iso());
            leak(RefServer.iso());
            awaitFreed(1);
            assertEquals(1, reported.size());

            // The task kept reachable was never touched.
            assertEquals(0, client.commitAccelerate(kept).getResult());
            assertFalse(kept.isClosed());
        }
        assertEquals(0, Session.counts()[0]);
    }

    @Test
    void disconnectWhenNotConnectedDoesNothing() throws Exception {
        client.disconnect();
        client.disconnect();
        FailuresTest.expect(106, "queryFlux", () -> client.queryFlux());
        server.connect(client);
        assertEquals(0, client.queryFlux().getResult());
    }
}
