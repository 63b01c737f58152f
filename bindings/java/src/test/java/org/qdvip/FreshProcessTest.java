package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/**
 * What a process meets before its identity and servers are set: the
 * library's identity flags are never cleared, so this class runs alone in
 * its own JVM (one ctest entry per class) and walks the set-up in order.
 */
class FreshProcessTest {
    @Test
    void eachMissingPieceIsItsOwnCode() throws Exception {
        QdvipClient client = QdvipClient.getInstance();
        try (RefServer server = new RefServer()) {
            QueryingTask task = client.createTask(RefServer.iso());
            FailuresTest.expect(4, "queryFlux", () -> client.queryFlux());
            FailuresTest.expect(4, "queryCdnPeers", () -> client.queryCdnPeers(task));
            client.setPeerId(Session.PEER_ID);
            FailuresTest.expect(6, "queryFlux", () -> client.queryFlux());
            FailuresTest.expect(5, "queryCdnPeers", () -> client.queryCdnPeers(task));
            client.setPartnerId(Session.PARTNER);
            FailuresTest.expect(3, "commitAccelerate", () -> client.commitAccelerate(task));
            client.setAccessToken(RefServer.TOKEN);
            client.setClientVersion(Session.VERSION);
            FailuresTest.expect(106, "queryFlux", () -> client.queryFlux());
            FailuresTest.expect(106, "queryCdnPeers", () -> client.queryCdnPeers(task));
            server.connect(client);
            assertEquals(0, client.queryFlux().getResult());
            assertEquals(0, client.queryCdnPeers(task).getResult());
            task.close();
            client.disconnect();
        }
    }
}
