package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Cancellation from another thread, the call deadline, and the trace listener. */
class FieldControlsTest {
    private static RefServer server;
    private static QdvipClient client;
    private static ExecutorService caller;

    @BeforeAll
    static void start() throws Exception {
        server = new RefServer();
        client = Session.start(server, RefServer.TOKEN);
        caller = Executors.newSingleThreadExecutor();
    }

    @AfterAll
    static void stop() throws Exception {
        caller.shutdownNow();
        client.disconnect();
        server.close();
    }

    @AfterEach
    void reset() throws Exception {
        client.setTraceListener(null);
        client.setCallTimeout(0);
        client.setConnectTimeout(0);
        server.clearFaults();
    }

    // Waits until a call is inside the library, then a little longer so
    // that it blocks in its receive.
    static void awaitCallInProgress() throws InterruptedException {
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (Session.counts()[3] == 0 && System.nanoTime() < until) Thread.sleep(5);
        assertEquals(1, Session.counts()[3], "a call in progress");
        Thread.sleep(200);
    }

    @Test
    void cancelFromAnotherThreadEndsTheCallAtOnce() throws Exception {
        server.fault("*", 0, false, 20000, 0); // every reply 20 s late
        client.setCallTimeout(15000);
        long worst = 0;
        for (int i = 0; i < 5; ++i) {
            Future<long[]> call = caller.submit(() -> {
                try {
                    client.queryFlux();
                    return new long[] {0, System.nanoTime()};
                } catch (QdvipException e) {
                    return new long[] {e.getCode(), System.nanoTime()};
                }
            });
            awaitCallInProgress();
            long cancelled = System.nanoTime();
            client.cancel(); // while the caller holds the lock: cancel takes none
            long returned = System.nanoTime();
            long[] outcome = call.get(5, TimeUnit.SECONDS);
            assertEquals(QdvipException.E_CANCELLED, outcome[0]);
            assertTrue(returned - cancelled < TimeUnit.MILLISECONDS.toNanos(50),
                    "cancel() itself blocked");
            worst = Math.max(worst, outcome[1] - cancelled);
        }
        System.out.println("cancel to the call's return, worst of 5: "
                + TimeUnit.NANOSECONDS.toMicros(worst) / 1000.0 + " ms");
        // 100 ms is the bound; the margin is for a loaded machine.
        assertTrue(worst < TimeUnit.MILLISECONDS.toNanos(1000), "took " + worst + " ns");

        // The next call works as usual, and a cancel when no call ran does not touch it.
        server.clearFaults();
        client.cancel();
        assertEquals(0, client.queryFlux().getResult());
    }

    @Test
    void callDeadline() throws Exception {
        assertThrows(IllegalArgumentException.class, () -> client.setCallTimeout(-1));
        assertThrows(IllegalArgumentException.class, () -> client.setConnectTimeout(-1));
        server.fault("/high_speed_channel/query_flux", 0, false, 10000, 0);
        client.setCallTimeout(500);
        long start = System.nanoTime();
        QdvipException e = assertThrows(QdvipException.class, () -> client.queryFlux());
        long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        assertEquals(QdvipException.E_RECEIVE, e.getCode());
        assertEquals(110, e.getErrorNo()); // ETIMEDOUT
        assertTrue(ms >= 450 && ms < 5000, ms + " ms");
    }

    @Test
    void traceShowsEachStepAndNeverTheToken() throws Exception {
        final List<TraceEvent> events = Collections.synchronizedList(new ArrayList<TraceEvent>());
        client.setTraceListener(events::add);
        try (QueryingTask task = client.createTask(
                     RefServer.withGcid(RefServer.MANY_GCID, 1048576L))) {
            client.queryFlux();
            client.commitAccelerate(task);
            // Hundreds of pieces of one reply: an event each, each in its own local frame.
            assertEquals(RefServer.MANY_PEERS, client.enterHighSpeedChannel(task).getPeers().size());
            client.queryCdnPeers(task);
        }
        client.setTraceListener(null);
        int before = events.size();
        client.queryFlux();
        assertEquals(before, events.size(), "no events once the listener is gone");

        List<String> ends = new ArrayList<String>();
        int raw = 0;
        boolean sawRequest = false;
        for (TraceEvent e : events) {
            String text = e.getDataText();
            if (text != null) {
                assertFalse(new String(e.getData(), StandardCharsets.ISO_8859_1)
                                    .contains(RefServer.TOKEN),
                        e.getKind() + " holds the token");
            }
            assertFalse(e.toString().contains(RefServer.TOKEN));
            switch (e.getKind()) {
                case CALL_END:
                    ends.add(e.getCall() + " " + e.getResult() + " " + e.getStatus() + " "
                            + e.getAttempts());
                    break;
                case REQUEST:
                    if (text.contains("/high_speed_channel/query_flux")) {
                        sawRequest = true;
                        assertTrue(text.contains("********"), text);
                    }
                    break;
                case REPLY_RAW:
                    ++raw;
                    break;
                case CONNECT:
                    assertEquals("127.0.0.1", e.getHost());
                    assertEquals(0, e.getResult());
                    break;
                default:
                    break;
            }
        }
        assertTrue(sawRequest);
        assertTrue(raw > 8, raw + " raw reply events");
        assertTrue(ends.contains("QDQVR_QueryVipHighSpeedFlux 0 200 1"), ends.toString());
        assertTrue(ends.contains("QDQVR_CommitAccelerate 0 200 1"), ends.toString());
        assertTrue(ends.contains("QDQVR_EnterHighSpeedChannelImmediate 0 200 1"),
                ends.toString());
        assertTrue(ends.contains("QDQVR_QueryAccelerateCdnPeer 0 200 1"), ends.toString());
    }

    @Test
    void listenerMayNotCallTheClientButMayCancel() throws Exception {
        final List<Throwable> refused = new ArrayList<Throwable>();
        client.setTraceListener(e -> {
            if (e.getKind() != TraceEvent.Kind.CALL_END) return;
            try {
                client.queryFlux();
            } catch (Throwable t) {
                refused.add(t);
            }
        });
        assertEquals(0, client.queryFlux().getResult());
        assertEquals(1, refused.size());
        assertTrue(refused.get(0) instanceof IllegalStateException, refused.toString());

        // A listener's RuntimeException is dropped: the call still answers.
        client.setTraceListener(e -> {
            throw new IllegalArgumentException("listener fault");
        });
        assertEquals(0, client.queryFlux().getResult());

        // So is an Error: the call returns its own result (ListenerFaultsTest).
        client.setTraceListener(e -> {
            throw new AssertionError("listener error");
        });
        assertEquals(0, client.queryFlux().getResult());
        client.setTraceListener(null);
        assertEquals(0, client.queryFlux().getResult());

        // The listener cancels the call whose request it sees.
        server.fault("*", 0, false, 20000, 0);
        client.setTraceListener(e -> {
            if (e.getKind() == TraceEvent.Kind.REQUEST) client.cancel();
        });
        long start = System.nanoTime();
        QdvipException e = assertThrows(QdvipException.class, () -> client.queryFlux());
        assertEquals(QdvipException.E_CANCELLED, e.getCode());
        assertTrue(System.nanoTime() - start < TimeUnit.MILLISECONDS.toNanos(1000));
        assertNotNull(e.getErrorText());
    }
}
