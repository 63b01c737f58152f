package org.qdvip;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;

/**
 * A test class's session: a reference server of its own, the client
 * connected to it with the test identity, both closed after the class.
 */
abstract class SessionTestBase {
    static RefServer server;
    static QdvipClient client;

    @BeforeAll
    static void startSession() throws Exception {
        server = new RefServer();
        client = Session.start(server, RefServer.TOKEN);
    }

    @AfterAll
    static void stopSession() throws Exception {
        client.disconnect();
        server.close();
    }
}
