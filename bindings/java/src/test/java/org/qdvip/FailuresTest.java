package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.ServerSocket;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Each failure code a call can meet here, thrown as QdvipException with its code and text. */
class FailuresTest {
    private static RefServer server;
    private static QdvipClient client;

    @BeforeAll
    static void start() throws Exception {
        server = new RefServer();
        client = Session.start(server, RefServer.TOKEN);
    }

    @AfterAll
    static void stop() throws Exception {
        server.close();
    }

    @AfterEach
    void reset() throws Exception {
        server.clearFaults();
        server.connect(client);
    }

    interface Call {
        void run() throws QdvipException;
    }

    static QdvipException expect(int code, String call, Call c) {
        QdvipException e = assertThrows(QdvipException.class, c::run);
        assertEquals(code, e.getCode(), e.getMessage());
        assertEquals(call, e.getCall());
        assertEquals(QdvipClient.strError(code), e.getErrorText());
        assertTrue(e.getMessage().startsWith(call + ": " + code + " (" + e.getErrorText() + ")"),
                e.getMessage());
        assertNotEquals("unknown result code", e.getErrorText());
        return e;
    }

    @Test
    void argumentRefusals() {
        expect(1, "setPeerId", () -> client.setPeerId(new byte[16]));
        expect(1, "setPartnerId", () -> client.setPartnerId(""));
        expect(1, "setAccessToken", () -> client.setAccessToken(null));
        StringBuilder longHost = new StringBuilder();
        for (int i = 0; i < 128; ++i) longHost.append('h');
        expect(1, "connect", () -> client.connect(longHost.toString(), 1, null, 0));
    }

    @Test
    void replyRefused() throws Exception {
        server.fault("/high_speed_channel/query_flux", 503, false, 0, 1);
        QdvipException e = expect(7, "queryFlux", () -> client.queryFlux());
        assertEquals(503, e.getHttpStatus());
        assertEquals(0, client.queryFlux().getResult()); // the fault was used up
    }

    @Test
    void notCommitted() throws Exception {
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            expect(8, "queryVipServer", () -> client.queryVipServer(task));
        }
    }

    @Test
    void connectRefused() throws Exception {
        int closedPort;
        try (ServerSocket s = new ServerSocket(0)) {
            closedPort = s.getLocalPort();
        }
        client.connect("127.0.0.1", closedPort, "127.0.0.1", closedPort);
        QdvipException e = expect(101, "queryFlux", () -> client.queryFlux());
        assertEquals(111, e.getErrorNo()); // ECONNREFUSED
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            expect(101, "queryCdnPeers", () -> client.queryCdnPeers(task));
        }
    }

    @Test
    void nameNotResolvable() throws Exception {
        client.connect("no-such-host.invalid", 80, "no-such-host.invalid", 80);
        expect(102, "queryFlux", () -> client.queryFlux());
    }

    @Test
    void closedBeforeAReply() throws Exception {
        server.fault("/high_speed_channel/submit_flux", 0, true, 0, 0);
        server.fault("hub", 0, true, 0, 0);
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            expect(108, "commitAccelerate", () -> client.commitAccelerate(task));
            expect(108, "queryCdnPeers", () -> client.queryCdnPeers(task));
            expect(108, "resourceExists", () -> client.resourceExists(task));
        }
    }

    @Test
    void afterClearAccessTokenCallsFailAsWithoutAToken() throws Exception {
        assertEquals(0, client.queryFlux().getResult());
        client.clearAccessToken();
        client.clearAccessToken(); // harmless again
        expect(3, "queryFlux", () -> client.queryFlux());
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            expect(3, "commitAccelerate", () -> client.commitAccelerate(task));
            // The async form and the hub calls see the same identity.
            expect(3, "enterHighSpeedChannel",
                    () -> client.newEnterHighSpeedChannelCall(task).execute());
            assertEquals(2, client.queryCdnPeers(task).getPeers().size(), "the hub needs no token");
        }
        client.setAccessToken(RefServer.TOKEN);
        assertEquals(0, client.queryFlux().getResult());
    }

    @Test
    void notConnected() throws Exception {
        client.disconnect();
        expect(106, "queryFlux", () -> client.queryFlux());
        client.disconnect(); // not connected: nothing to do, as closing a closed task
    }
}
