package org.qdvip;

import java.nio.charset.StandardCharsets;

/** The identity every test class sets before its calls. */
final class Session {
    static final byte[] PEER_ID = "JAVATEST00000001".getBytes(StandardCharsets.US_ASCII);
    static final String PARTNER = "partner-java";
    static final String VERSION = "7.2.0.3";

    private Session() {}

    static QdvipClient start(RefServer server, String token) throws QdvipException {
        QdvipClient client = QdvipClient.getInstance();
        client.setClientVersion(VERSION);
        client.setPeerId(PEER_ID);
        client.setPartnerId(PARTNER);
        client.setAccessToken(token);
        server.connect(client);
        return client;
    }

    /** The glue's counts: see Native.counts. */
    static long[] counts() {
        long[] c = new long[6];
        Native.counts(c);
        return c;
    }
}
