package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Whatever the trace listener throws, on every event of a call, the call
 * completes: it returns its result (the server's charge, read back from the
 * account, happened exactly once for a commit and never for anything else)
 * or throws its own exception, with the listener's first throwable attached
 * as suppressed. And what the listener may not do is refused with
 * IllegalStateException, closing a task as much as calling.
 */
class ListenerFaultsTest extends SessionTestBase {
    static final AtomicInteger RESOURCES = new AtomicInteger();

    @AfterEach
    void reset() throws Exception {
        client.setTraceListener(null);
        server.clearFaults();
    }

    /** A throwable of each kind a listener can let out. */
    enum Fault {
        RUNTIME_EXCEPTION,
        ERROR,
        CHECKED_EXCEPTION, // as a Kotlin lambda throws it, undeclared
        VIRTUAL_MACHINE_ERROR;

        Throwable make() {
            switch (this) {
                case RUNTIME_EXCEPTION:
                    return new IllegalArgumentException("listener fault");
                case ERROR:
                    return new AssertionError("listener fault");
                case CHECKED_EXCEPTION:
                    return new IOException("listener fault");
                default:
                    return new OutOfMemoryError("listener fault");
            }
        }
    }

    @SuppressWarnings("unchecked")
    static <T extends Throwable> void sneakyThrow(Throwable t) throws T {
        throw (T) t;
    }

    /** A call on a task, and what it charges the account. */
    enum Call {
        COMMIT_ACCELERATE(true, false),
        QUERY_FLUX(false, false),
        ENTER_CHANNEL(false, false),
        QUERY_CDN_PEERS(false, false),
        COMMIT_COLLECT_TASK(false, false),
        REFUSED_REPLY(false, true); // the server answers 503: the call fails with 7

        final boolean charges;
        final boolean fails;

        Call(boolean charges, boolean fails) {
            this.charges = charges;
            this.fails = fails;
        }

        void run(QueryingTask task) throws Exception {
            switch (this) {
                case COMMIT_ACCELERATE:
                    assertEquals(0, client.commitAccelerate(task).getResult());
                    break;
                case QUERY_FLUX:
                    assertEquals(0, client.queryFlux().getResult());
                    break;
                case ENTER_CHANNEL:
                    assertEquals(0, client.enterHighSpeedChannel(task).getResult());
                    break;
                case QUERY_CDN_PEERS:
                    assertEquals(0, client.queryCdnPeers(task).getResult());
                    break;
                case COMMIT_COLLECT_TASK:
                    client.commitCollectTask(task);
                    break;
                case REFUSED_REPLY:
                    server.fault("/high_speed_channel/submit_flux", 503, false, 0, 1);
                    client.commitAccelerate(task);
                    break;
            }
        }
    }

    static Stream<Arguments> faultsTimesCalls() {
        List<Arguments> rows = new ArrayList<Arguments>();
        for (Fault f : Fault.values()) {
            for (Call c : Call.values()) rows.add(Arguments.of(f, c));
        }
        return rows.stream();
    }

    @ParameterizedTest(name = "{0} from the listener in {1}")
    @MethodSource("faultsTimesCalls")
    void theCallCompletesWhateverTheListenerThrows(Fault fault, Call call) throws Exception {
        final long size = 7000 + RESOURCES.incrementAndGet();
        TaskInfo info = RefServer.withGcid(
                String.format("FA017%035d", RESOURCES.get()), size);
        try (QueryingTask task = client.createTask(info)) {
            long before = client.queryFlux().getRemain();
            final List<Throwable> thrown = Collections.synchronizedList(new ArrayList<Throwable>());
            client.setTraceListener(e -> {
                Throwable t = fault.make();
                thrown.add(t);
                ListenerFaultsTest.<RuntimeException>sneakyThrow(t);
            });
            Throwable outcome = null;
            try {
                call.run(task);
            } catch (Throwable t) {
                outcome = t;
            }
            client.setTraceListener(null);
            assertTrue(thrown.size() > 2, "every event reached the listener: " + thrown.size());
            if (call.fails) {
                assertTrue(outcome instanceof QdvipException, String.valueOf(outcome));
                QdvipException e = (QdvipException) outcome;
                assertEquals(QdvipException.E_REPLY, e.getCode());
                assertEquals(503, e.getHttpStatus());
                assertEquals(1, e.getSuppressed().length);
                assertSame(thrown.get(0), e.getSuppressed()[0]);
            } else {
                assertEquals(null, outcome, "the call's own outcome");
            }
            assertEquals(call.charges ? before - size : before, client.queryFlux().getRemain(),
                    "charged");
        }
        assertEquals(0, Session.counts()[3]);
    }

    interface Attempt {
        void run(QueryingTask task) throws Exception;
    }

    static QueryingTask closedTask;

    static Arguments attempt(String name, boolean refused, Attempt a) {
        return Arguments.of(name, refused, a);
    }

    static Stream<Arguments> attempts() {
        return Stream.of(
                attempt("a service call", true, t -> client.queryCdnPeers(t)),
                attempt("createTask", true, t -> client.createTask(RefServer.iso())),
                attempt("connect", true, t -> server.connect(client)),
                attempt("disconnect", true, t -> client.disconnect()),
                attempt("setAccessToken", true, t -> client.setAccessToken(RefServer.TOKEN)),
                attempt("close of the call's task", true, t -> t.close()),
                attempt("close of a closed task", true, t -> closedTask.close()),
                attempt("isClosed and getInfo", false, t -> {
                    t.isClosed();
                    t.getInfo();
                }),
                attempt("the time-out setters", false, t -> client.setCallTimeout(0)),
                attempt("a token's cancel", false, t -> new CancellationToken().cancel()));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("attempts")
    void whatTheListenerMayNotDoIsRefused(String name, boolean refused, Attempt attempt)
            throws Exception {
        closedTask = client.createTask(RefServer.iso());
        closedTask.close();
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            final List<Throwable> caught = new ArrayList<Throwable>();
            final QueryingTask t = task;
            client.setTraceListener(e -> {
                if (e.getKind() != TraceEvent.Kind.CALL_END) return;
                try {
                    attempt.run(t);
                    caught.add(null);
                } catch (Throwable x) {
                    caught.add(x);
                }
            });
            assertEquals(0, client.enterHighSpeedChannel(task).getResult());
            client.setTraceListener(null);
            assertEquals(1, caught.size());
            if (refused) {
                assertTrue(caught.get(0) instanceof IllegalStateException, caught.toString());
                assertTrue(caught.get(0).getMessage().startsWith("the trace listener must not"),
                        caught.get(0).getMessage());
            } else {
                assertEquals(null, caught.get(0));
            }
            // The task is whole: nothing the listener tried took effect.
            if (!task.isClosed()) assertEquals(0, client.queryCdnPeers(task).getResult());
            assertTrue(!refused || !task.isClosed());
        }
    }
}
