package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

import org.junit.jupiter.api.Test;

/**
 * The access token never shows: not in any result's, task's or client's
 * text, not in any exception message, not in any trace event (its text or
 * its bytes), not in anything the binding prints.
 */
class SecretsTest {
    @Test
    void tokenAppearsInNothingPrinted() throws Exception {
        ByteArrayOutputStream printed = new ByteArrayOutputStream();
        PrintStream out = System.out;
        PrintStream err = System.err;
        PrintStream capture = new PrintStream(printed, true, "UTF-8");
        List<Object> shown = new ArrayList<Object>();
        System.setOut(capture);
        System.setErr(capture);
        try (RefServer server = new RefServer()) {
            QdvipClient client = Session.start(server, RefServer.TOKEN);
            shown.add(client);
            // Every trace event, as text and as its bytes.
            client.setTraceListener(e -> {
                shown.add(e);
                if (e.getData() != null) shown.add(e.getDataText());
            });
            try (QueryingTask task = client.createTask(RefServer.iso())) {
                shown.add(task);
                shown.add(task.getInfo());
                shown.add(client.queryFlux());
                shown.add(client.commitAccelerate(task));
                shown.add(client.queryVipServer(task));
                shown.add(client.enterHighSpeedChannel(task));
                shown.add(client.queryCdnPeers(task));
                shown.add(client.resourceExists(task));
                // Failures with the token set: a refused reply, a closed connection.
                server.fault("*", 503, false, 0, 1);
                shown.add(failure(() -> client.queryFlux()));
                server.fault("*", 0, true, 0, 0);
                shown.add(failure(() -> client.commitAccelerate(task)));
                shown.add(failure(() -> client.enterHighSpeedChannel(task)));
                server.clearFaults();
                // A refusal of the token itself: the server's message is data.
                client.setAccessToken(RefServer.EXPIRED);
                shown.add(client.queryFlux());
                client.setAccessToken(RefServer.TOKEN);
            }
            client.setTraceListener(null);
            for (Object o : shown) System.out.println(o);
            client.disconnect();
        } finally {
            System.setOut(out);
            System.setErr(err);
        }
        String text = new String(printed.toByteArray(), StandardCharsets.UTF_8);
        assertTrue(text.contains("FluxResult{") && text.contains("queryFlux: 7 (")
                        && text.contains("TraceEvent{REQUEST") && text.contains("check"),
                text);
        assertFalse(text.contains(RefServer.TOKEN), text);
        assertFalse(text.contains(RefServer.EXPIRED), text);
    }

    static QdvipException failure(FailuresTest.Call c) {
        try {
            c.run();
        } catch (QdvipException e) {
            return e;
        }
        throw new AssertionError("the call did not fail");
    }
}
