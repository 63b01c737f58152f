package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Every service call against the reference server's data set, and what
 * each result object holds; server refusals as data; texts as real UTF-8
 * both ways; long task texts; many peers and servers in one reply.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class ServiceCallsTest extends SessionTestBase {
    @AfterEach
    void normalAccount() throws Exception {
        client.setAccessToken(RefServer.TOKEN);
    }

    static byte[] padded(String id) {
        return Arrays.copyOf(id.getBytes(StandardCharsets.UTF_8), 16);
    }

    static void assertPeer(Peer p, String id, String ip, int tcp, int udp, long level, long use,
            long capability, long cdn) {
        assertArrayEquals(padded(id), p.getPeerId());
        assertEquals(ip, p.getIpv4Text());
        assertEquals(tcp, p.getTcpPort());
        assertEquals(udp, p.getUdpPort());
        assertEquals(level, p.getResourceLevel());
        assertEquals(use, p.getResourceUseLevel());
        assertEquals(capability, p.getCapability());
        assertEquals(cdn, p.getCdnType());
    }

    // First: the account's figures are those of the data set, before any commit.
    @Test
    @Order(1)
    void everyCallOfASessionAndItsResult() throws Exception {
        FluxResult flux = client.queryFlux();
        assertEquals(200, flux.getHttpStatus());
        assertEquals(0, flux.getResult());
        assertTrue(flux.isSuccess());
        assertEquals(0, flux.getTokenError());
        assertEquals(RefServer.TEN_GIB, flux.getCapacity());
        assertTrue(flux.getRemain() <= RefServer.TEN_GIB);

        try (QueryingTask task = client.createTask(RefServer.iso())) {
            AccelerateResult pay = client.commitAccelerate(task);
            assertEquals(200, pay.getHttpStatus());
            assertEquals(0, pay.getResult());
            assertEquals(RefServer.TEN_GIB, pay.getCapacity());
            assertEquals(RefServer.TEN_GIB - RefServer.ISO_SIZE, pay.getRemain());
            assertEquals(RefServer.ISO_SIZE, pay.getTaskNeeded());
            assertTrue(pay.isTaskExists());
            assertEquals(0, pay.getTaskCode());
            assertEquals("debian-live-12.iso", pay.getTaskDescription());

            VipServerResult vip = client.queryVipServer(task);
            assertEquals(0, vip.getResult());
            assertEquals("http://vip1.example.net/dl/debian-live-12.iso", vip.getVipUrl());
            assertEquals("vipsession=5d41402abc4b2a76", vip.getCookie());

            ChannelResult channel = client.enterHighSpeedChannel(task);
            assertEquals(0, channel.getResult());
            assertEquals(0, channel.getCode());
            assertEquals("VFY-1F0C5E3A-01", channel.getVerifyInfo());
            assertEquals(RefServer.TEN_GIB - RefServer.ISO_SIZE, channel.getRemain());
            List<Peer> peers = channel.getPeers();
            assertEquals(2, peers.size());
            assertPeer(peers.get(0), "PEERA00000000001", "10.0.0.11", 8801, 8802, 3, 2, 5, 1);
            assertPeer(peers.get(1), "PEERB00000000002", "10.0.0.12", 8811, 8812, 2, 1, 1, 2);
            assertEquals(2, channel.getServers().size());
            assertEquals("http://vip2.example.net/dl/debian-live-12.iso",
                    channel.getServers().get(1).getUrl());
            assertEquals("", channel.getServers().get(1).getCookie());

            CdnPeerResult cdn = client.queryCdnPeers(task);
            assertEquals(200, cdn.getHttpStatus());
            assertEquals(0, cdn.getResult());
            assertEquals(peers, cdn.getPeers());
            assertTrue(client.resourceExists(task).exists());

            server.clearCollects();
            client.commitCollectTask(task);
            String collects = server.collects();
            assertTrue(collects.contains("\"received\":1"), collects);
            assertTrue(collects.contains("\"refer_url\":\"http://mirror.example.org/\""), collects);
        }
    }

    @Test
    void resultsAreImmutable() throws Exception {
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            ChannelResult channel = client.enterHighSpeedChannel(task);
            assertThrows(UnsupportedOperationException.class, () -> channel.getPeers().clear());
            assertThrows(UnsupportedOperationException.class, () -> channel.getServers().clear());
            Peer p = channel.getPeers().get(0);
            p.getPeerId()[0] = 0;
            assertEquals('P', p.getPeerId()[0]);
        }
    }

    /** Refusals: the call returns, the result carries the server's code and message. */
    @Test
    void refusalsAreData() throws Exception {
        client.setAccessToken(RefServer.EXPIRED);
        FluxResult expired = client.queryFlux();
        assertEquals(401, expired.getResult());
        assertEquals(2, expired.getTokenError());
        assertFalse(expired.isSuccess());
        assertTrue(expired.getMessage() != null && !expired.getMessage().isEmpty());

        client.setAccessToken("tok-nobody");
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            AccelerateResult unknown = client.commitAccelerate(task);
            assertEquals(401, unknown.getResult());
            assertEquals(1, unknown.getTokenError());
            ChannelResult channel = client.enterHighSpeedChannel(task);
            assertEquals(401, channel.getResult());
            assertTrue(channel.getPeers().isEmpty());
        }

        client.setAccessToken(RefServer.EXHAUSTED);
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            AccelerateResult poor = client.commitAccelerate(task);
            assertEquals(402, poor.getResult());
            assertEquals(0, poor.getRemain());
        }

        // 501 from the server is the client's 106 "busy" in the record.
        client.setAccessToken(RefServer.BUSY);
        assertEquals(106, client.queryFlux().getResult());

        // 500 in a VIP server query becomes -1: the VIP server is unavailable.
        client.setAccessToken(RefServer.TOKEN);
        try (QueryingTask task = client.createTask(
                     RefServer.withGcid(RefServer.FLAKY_GCID, 104857600L))) {
            assertEquals(0, client.commitAccelerate(task).getResult());
            assertEquals(-1, client.queryVipServer(task).getResult());
        }

        // A resource the service does not know: no peers anywhere.
        try (QueryingTask task = client.createTask(
                     RefServer.withGcid(RefServer.UNKNOWN_GCID, 1000L))) {
            ChannelResult channel = client.enterHighSpeedChannel(task);
            assertEquals(0, channel.getResult());
            assertEquals(1, channel.getCode());
            assertTrue(channel.getPeers().isEmpty());
            CdnPeerResult cdn = client.queryCdnPeers(task);
            assertEquals(0, cdn.getResult());
            assertTrue(cdn.getPeers().isEmpty());
            assertFalse(client.resourceExists(task).exists());
        }
    }

    /** Texts outside ASCII and outside the BMP arrive and leave byte-exact. */
    @Test
    void textsAreRealUtf8BothWays() throws Exception {
        TaskInfo info = TaskInfo.builder().url("http://h/\uD83D\uDE00/\u00e9")
                .fileName(RefServer.UTF8_NAME).gcidHex(RefServer.UTF8_GCID).fileSize(4096L)
                .referUrl("http://r/\u4e2d").cookies("c=\uD83C\uDF0D").build();
        try (QueryingTask task = client.createTask(info)) {
            AccelerateResult pay = client.commitAccelerate(task);
            assertEquals(0, pay.getResult());
            assertEquals(RefServer.UTF8_NAME, pay.getTaskDescription());
            VipServerResult vip = client.queryVipServer(task);
            assertEquals(RefServer.UTF8_URL, vip.getVipUrl());
            assertEquals("k=\u00e9", vip.getCookie());
            ChannelResult channel = client.enterHighSpeedChannel(task);
            assertEquals("V\u00c9RIFY-\uD83D\uDE00", channel.getVerifyInfo());
            assertEquals(RefServer.UTF8_URL, channel.getServers().get(0).getUrl());
            // The peer id is bytes: the UTF-8 of the server's text, zero-padded.
            assertArrayEquals(padded(RefServer.UTF8_PEER), channel.getPeers().get(0).getPeerId());

            // The server checks that the request is valid UTF-8 and shows the
            // decoded texts (JNI's modified UTF-8 would be refused there).
            server.clearCollects();
            client.commitCollectTask(task);
            String collects = server.collects();
            assertTrue(collects.contains("\"url\":\"http://h/\uD83D\uDE00/\u00e9\""), collects);
            assertTrue(collects.contains("\"name\":\"" + RefServer.UTF8_NAME + "\""), collects);
            assertTrue(collects.contains("\"refer_url\":\"http://r/\u4e2d\""), collects);
        }
    }

    /** Invalid UTF-8 from the library decodes with replacement characters. */
    @Test
    void invalidUtf8IsReplaced() {
        byte[] blob = {'a', (byte) 0xC3, 'b', (byte) 0xED, (byte) 0xA0, (byte) 0x80, 'c'};
        Native.Flat flat = new Native.Flat(
                new Object[] {blob, new int[] {3, 4, -1}, new long[0], new byte[0]});
        assertEquals("a\uFFFDb", flat.nextText());
        // A surrogate in three bytes (CESU-8, what modified UTF-8 writes) is not UTF-8.
        assertFalse(flat.nextText().contains("\uD800"));
        assertNull(flat.nextText());
    }

    /** A reply of hundreds of peers and servers, each local reference released. */
    @Test
    void manyPeersAndServers() throws Exception {
        try (QueryingTask task = client.createTask(
                     RefServer.withGcid(RefServer.MANY_GCID, 1048576L))) {
            client.commitAccelerate(task);
            ChannelResult channel = client.enterHighSpeedChannel(task);
            assertEquals(RefServer.MANY_PEERS, channel.getPeers().size());
            assertEquals(RefServer.MANY_SERVERS, channel.getServers().size());
            for (int i = 0; i < RefServer.MANY_PEERS; ++i) {
                assertPeer(channel.getPeers().get(i), String.format("MANY%012d", i),
                        "10.1." + (i / 256) + "." + (i % 256), 10000 + i, 20000 + i, i % 7, i % 5,
                        i, i % 3);
            }
            for (int i = 0; i < RefServer.MANY_SERVERS; ++i) {
                assertEquals("http://s" + i + ".example.net/m",
                        channel.getServers().get(i).getUrl());
                assertEquals("c=" + i, channel.getServers().get(i).getCookie());
            }
            assertEquals(RefServer.MANY_PEERS, client.queryCdnPeers(task).getPeers().size());
        }
    }

    @Test
    void closedTaskIsRefused() throws Exception {
        QueryingTask task = client.createTask(RefServer.iso());
        long live = Session.counts()[0];
        task.close();
        task.close();
        assertTrue(task.isClosed());
        assertEquals(live - 1, Session.counts()[0]);
        assertThrows(IllegalStateException.class, () -> client.queryCdnPeers(task));
        assertThrows(NullPointerException.class, () -> client.commitAccelerate(null));
        assertThrows(IllegalArgumentException.class,
                () -> TaskInfo.builder().gcid(new byte[19]));
        assertThrows(IllegalArgumentException.class,
                () -> client.createTask(TaskInfo.builder().fileName("a\0b").build()));
    }

    static String times(String s, int n) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < n; ++i) b.append(s);
        return b.toString();
    }

    // name=value pairs of 20 bytes: 46 of them, joined by "; ", take 1010 bytes.
    static String cookiePairs(int n) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < n; ++i) {
            b.append(i == 0 ? "" : "; ").append(String.format("k%02d=", i)).append(times("v", 16));
        }
        return b.toString();
    }

    static TaskInfo.Builder task() {
        return TaskInfo.builder().gcidHex(RefServer.ISO_GCID).fileSize(RefServer.ISO_SIZE);
    }

    static Arguments text(String what, TaskInfo info, String present, String absent) {
        return Arguments.of(what, info, present, absent);
    }

    static Stream<Arguments> longTexts() {
        String url = "http://h/" + times("u", 1023 - 9);
        String refer = "http://r/" + times("r", 1023 - 9);
        return Stream.of(
                text("a URL of 1023 bytes is sent whole", task().url(url).build(),
                        "\"url\":\"" + url + "\"", null),
                text("a URL of 1024 bytes is refused with 110", task().url(url + "u").build(),
                        null, null),
                text("a refer URL of 1023 bytes is sent whole", task().referUrl(refer).build(),
                        "\"refer_url\":\"" + refer + "\"", null),
                text("a refer URL of 1024 bytes is sent empty",
                        task().referUrl(refer + "r").build(), "\"refer_url\":\"\"", refer),
                text("long cookies keep the whole pairs that fit",
                        task().cookies(cookiePairs(60)).build(), "k45=", "k46="),
                text("a file name is cut to 127 bytes between characters",
                        task().fileName(times("\u00e9", 100)).build(),
                        "\"name\":\"" + times("\u00e9", 63) + "\"", null));
    }

    /** What the library does with long texts, as TaskInfo says; the server shows what came. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("longTexts")
    void longTaskTexts(String what, TaskInfo info, String present, String absent)
            throws Exception {
        if (present == null) {
            FailuresTest.expect(QdvipException.E_TOO_LONG, "createTask",
                    () -> client.createTask(info));
            return;
        }
        try (QueryingTask task = client.createTask(info)) {
            server.clearCollects();
            client.commitCollectTask(task);
            String collects = server.collects();
            assertTrue(collects.contains(present), collects);
            if (absent != null) assertFalse(collects.contains(absent), collects);
        }
    }
}
