package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * What only reads or records state, and what does no I/O (the setters,
 * connect, createTask), returns at once while another thread's call is
 * blocked in the library (the main thread of an app must never wait
 * for a download's call); settings recorded meanwhile apply from the next
 * call; a task closed while its call runs is freed when that call ends.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class StateReadsTest extends SessionTestBase {
    // The blocked call lasts this long; a read that waited for the lock would
    // take most of it. The bound on a read is generous for a loaded machine.
    static final int BLOCKED_MS = 6000;
    static final long READ_BOUND_MS = 500;

    static ExecutorService caller;
    static QueryingTask busyTask;
    static QueryingTask idleTask;
    static Future<ChannelResult> blocked;

    @BeforeAll
    static void blockACall() throws Exception {
        caller = Executors.newSingleThreadExecutor();
        busyTask = client.createTask(RefServer.iso());
        idleTask = client.createTask(RefServer.withGcid(RefServer.MANY_GCID, 1048576L));
        server.fault("/high_speed_channel/use_speedup_channel", 0, false, BLOCKED_MS, 1);
        blocked = caller.submit(() -> client.enterHighSpeedChannel(busyTask));
        CancellationTest.awaitInLibrary();
    }

    @AfterAll
    static void stop() throws Exception {
        client.cancel();
        caller.shutdownNow();
        idleTask.close();
        client.setTraceListener(null);
        client.setCallTimeout(0);
        client.setConnectTimeout(0);
    }

    interface Read {
        Object run();
    }

    interface Setter {
        void run() throws QdvipException;
    }

    static Object set(Setter setter) {
        try {
            setter.run();
        } catch (QdvipException e) {
            throw new AssertionError(e);
        }
        return null;
    }

    static Arguments read(String name, Read r) {
        return Arguments.of(name, r);
    }

    static Stream<Arguments> reads() {
        return Stream.of(
                read("QueryingTask.isClosed", () -> busyTask.isClosed()),
                read("QueryingTask.getInfo", () -> busyTask.getInfo()),
                read("QueryingTask.toString", () -> busyTask.toString()),
                read("QdvipClient.toString", () -> client.toString()),
                read("getErrorNo", () -> client.getErrorNo()),
                read("getLibraryVersion", () -> QdvipClient.getLibraryVersion()),
                read("strError", () -> QdvipClient.strError(109)),
                read("setCallTimeout(int)", () -> {
                    client.setCallTimeout(0);
                    return null;
                }),
                read("setCallTimeout(long, TimeUnit)", () -> {
                    client.setCallTimeout(0, TimeUnit.SECONDS);
                    return null;
                }),
                read("setConnectTimeout(int)", () -> {
                    client.setConnectTimeout(0);
                    return null;
                }),
                read("setConnectTimeout(long, TimeUnit)", () -> {
                    client.setConnectTimeout(0, TimeUnit.SECONDS);
                    return null;
                }),
                read("setTraceListener", () -> {
                    client.setTraceListener(null);
                    return null;
                }),
                read("a token's cancel", () -> {
                    new CancellationToken().cancel();
                    return null;
                }),
                // No I/O: these no longer wait for a call of another thread.
                read("setClientVersion", () -> set(() -> client.setClientVersion(Session.VERSION))),
                read("setPartnerId", () -> set(() -> client.setPartnerId(Session.PARTNER))),
                read("setPeerId", () -> set(() -> client.setPeerId(Session.PEER_ID))),
                read("createTask, then its close", () -> set(() -> client.createTask(
                        RefServer.withGcid(RefServer.BIG_GCID, 1L)).close())),
                read("connect to the same servers", () -> set(() -> server.connect(client))),
                read("close() of another task, then isClosed", () -> {
                    idleTask.close();
                    assertTrue(idleTask.isClosed());
                    return null;
                }));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("reads")
    @Order(1)
    void returnsAtOnceBehindABlockedCall(String name, Read read) {
        assertEquals(1, Session.counts()[3], "the blocked call is still in the library");
        long start = System.nanoTime();
        read.run();
        long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        assertTrue(ms < READ_BOUND_MS, name + " took " + ms + " ms");
        assertEquals(1, Session.counts()[3], "the blocked call is still in the library");
    }

    @Test
    @Order(2)
    void settingsApplyFromTheNextCallAndTheBusyTaskIsFreedWhenItsCallEnds() throws Exception {
        final List<TraceEvent> events = Collections.synchronizedList(new ArrayList<TraceEvent>());
        // Recorded while the call runs: a deadline far below what the blocked
        // call still needs, a listener, and the close of the call's own task.
        client.setCallTimeout(300, TimeUnit.MILLISECONDS);
        client.setTraceListener(events::add);
        busyTask.close();
        assertTrue(busyTask.isClosed());
        // Both tasks of this class are closed: the one closed by a read
        // above is freed (no call of its own ran), the busy one is held.
        assertEquals(1, Session.counts()[0], "the running call still holds its task");

        // The blocked call keeps what it started with: no deadline cut, no
        // events, and its closed task until it ends.
        ChannelResult channel = blocked.get(BLOCKED_MS + 10000, TimeUnit.MILLISECONDS);
        assertEquals(0, channel.getResult());
        assertEquals(2, channel.getPeers().size());
        assertTrue(events.isEmpty(), events.toString());
        assertEquals(0, Session.counts()[0], "freed as the call ended");

        // The next call has them: the deadline cuts a late reply, the listener hears it.
        server.fault("/high_speed_channel/query_flux", 0, false, 3000, 1);
        long start = System.nanoTime();
        QdvipException e = SecretsTest.failure(() -> client.queryFlux());
        long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        assertEquals(QdvipException.E_RECEIVE, e.getCode());
        assertTrue(ms >= 250 && ms < 2500, ms + " ms");
        assertTrue(events.stream().anyMatch(ev -> ev.getKind() == TraceEvent.Kind.CALL_END),
                events.toString());
        try (QueryingTask other = client.createTask(RefServer.iso())) {
            assertFalse(other.isClosed());
        }
    }
}
