package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.ServerSocket;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * An exception tells what happened in its own call: after a successful call
 * (status 200), a failure that got no reply names no status, and a refused
 * reply names its own. The trace's call end gives the same status.
 */
class CallOutcomeTest {
    static RefServer server;
    static QdvipClient client;
    static ScheduledExecutorService timer;

    @BeforeAll
    static void start() throws Exception {
        server = new RefServer();
        client = Session.start(server, RefServer.TOKEN);
        timer = Executors.newSingleThreadScheduledExecutor();
    }

    @AfterAll
    static void stop() throws Exception {
        timer.shutdownNow();
        server.close();
    }

    @AfterEach
    void reset() throws Exception {
        server.clearFaults();
        client.setTraceListener(null);
        client.setCallTimeout(0);
        server.connect(client);
    }

    interface Failure {
        void arrange() throws Exception;
    }

    static Arguments row(String what, int code, int status, Failure f) {
        return Arguments.of(what, code, status, f);
    }

    static Stream<Arguments> failures() {
        return Stream.of(
                row("the server closes without a reply", 108, -1,
                        () -> server.fault("*", 0, true, 0, 0)),
                row("the deadline", 107, -1, () -> {
                    server.fault("*", 0, false, 5000, 0);
                    client.setCallTimeout(300);
                }),
                row("a cancel", 109, -1, () -> {
                    server.fault("*", 0, false, 5000, 0);
                    timer.schedule(() -> client.cancel(), 300, TimeUnit.MILLISECONDS);
                }),
                row("a refused connect", 101, -1, () -> {
                    int closed;
                    try (ServerSocket s = new ServerSocket(0)) {
                        closed = s.getLocalPort();
                    }
                    client.connect(null, 0, "127.0.0.1", closed);
                }),
                row("a refused reply", 7, 503, () -> server.fault("*", 503, false, 0, 0)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void afterASuccessTheFailureNamesOnlyItsOwnReply(String what, int code, int status,
            Failure failure) throws Exception {
        assertEquals(200, client.queryFlux().getHttpStatus());
        failure.arrange();
        QdvipException e = FailuresTest.expect(code, "queryFlux", () -> client.queryFlux());
        assertEquals(status, e.getHttpStatus(), e.getMessage());
        assertEquals(status >= 0, e.getMessage().contains("HTTP status"), e.getMessage());
        if (status >= 0) assertTrue(e.getMessage().contains("HTTP status " + status));
        assertFalse(e.getMessage().contains("HTTP status 200"), e.getMessage());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void theTracesCallEndGivesTheExceptionsStatus(String what, int code, int status,
            Failure failure) throws Exception {
        final List<TraceEvent> ends = Collections.synchronizedList(new ArrayList<TraceEvent>());
        client.setTraceListener(ev -> {
            if (ev.getKind() == TraceEvent.Kind.CALL_END) ends.add(ev);
        });
        assertEquals(200, client.queryFlux().getHttpStatus());
        failure.arrange();
        QdvipException e = FailuresTest.expect(code, "queryFlux", () -> client.queryFlux());
        client.setTraceListener(null);
        assertEquals(2, ends.size(), ends.toString());
        assertEquals(200, ends.get(0).getStatus(), ends.toString());
        assertEquals(code, ends.get(1).getResult(), ends.toString());
        assertEquals(status, ends.get(1).getStatus(), ends.toString());
        assertEquals(e.getHttpStatus(), ends.get(1).getStatus(), ends.toString());
    }

    /** The library's "text too long" code has its own constant and text, here too. */
    @Test
    void tooLongHasItsOwnText() {
        assertEquals(110, QdvipException.E_TOO_LONG);
        String text = "a task text is too long for its field";
        assertEquals(text, QdvipClient.strError(110));
        QdvipException e = new QdvipException("createTask", 110, -1, 0, null);
        assertEquals(text, e.getErrorText());
        assertEquals("createTask: 110 (" + text + ")", e.getMessage());
        assertEquals("unknown result code", QdvipClient.strError(111));
    }
}
