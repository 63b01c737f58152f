package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Input the service cannot take is refused at the boundary, before anything
 * waits or is sent, with IllegalArgumentException naming the argument and
 * never holding a secret; the session goes on as it was. The reference
 * server is the oracle for what is accepted.
 */
class BadInputTest extends SessionTestBase {
    static final String COOKIE_SECRET = "sid=C00K1E-s3cr3t";

    @AfterEach
    void identity() throws Exception {
        client.setPeerId(Session.PEER_ID);
        client.setAccessToken(RefServer.TOKEN);
    }

    interface Input {
        void run() throws Exception;
    }

    static Arguments row(String what, String message, Input input) {
        return Arguments.of(what, message, input);
    }

    static byte[] padded(byte... text) {
        return Arrays.copyOf(text, 16);
    }

    static String fortyOf(char c) {
        char[] a = new char[40];
        Arrays.fill(a, c);
        return new String(a);
    }

    static Stream<Arguments> badInputs() {
        TaskInfo.Builder b = TaskInfo.builder();
        return Stream.of(
                // The peer id: the text before its first 0 byte goes into the
                // VIP server's JSON, so it must be UTF-8 text.
                row("16 random bytes as peer id", "the peer id is not UTF-8 text",
                        () -> client.setPeerId(new byte[] {(byte) 0x9C, 0x31, (byte) 0xE4, 0x7F,
                                (byte) 0xC3, 0x28, 0x5A, (byte) 0xFF, 0x10, 0x22, (byte) 0x80, 0x41,
                                0x42, (byte) 0xF5, 0x01, 0x66})),
                row("a control byte in the peer id", "the peer id holds the control character U+0001",
                        () -> client.setPeerId(padded((byte) 'A', (byte) 1))),
                row("bytes after the peer id's end", "byte other than 0 at index 5",
                        () -> client.setPeerId(padded((byte) 'A', (byte) 'B', (byte) 'C',
                                (byte) 0, (byte) 0, (byte) 'Z'))),
                row("a peer id of 15 bytes", "the peer id is 16 bytes",
                        () -> client.setPeerId(new byte[15])),
                row("a peer id text of 15 characters", "the peer id is 16 characters",
                        () -> client.setPeerId("JAVATEST0000001")),
                row("a peer id text outside ASCII", "U+00C9 at index 1",
                        () -> client.setPeerId("P\u00c9ERJAVATEST0001")),
                // Hex: ASCII digits only.
                row("fullwidth digits as cid", "cid: not an ASCII hex digit at index 0",
                        () -> b.cidHex(fortyOf('\uFF11'))),
                row("Arabic-Indic digits as gcid", "gcid: not an ASCII hex digit at index 0",
                        () -> b.gcidHex(fortyOf('\u0663'))),
                row("hex of 19 bytes", "cid must be 20 bytes, not 19",
                        () -> b.cidHex(RefServer.ISO_CID.substring(2))),
                // Sizes: Android's "unknown" is -1.
                row("an unknown size as -1", "file size is negative: -1", () -> b.fileSize(-1)),
                // Control characters and half surrogate pairs in the task's texts.
                row("a line feed in the url", "url holds the control character U+000A at index 7",
                        () -> b.url("http://\nexample.org/")),
                row("a tab in the file name", "file name holds the control character U+0009",
                        () -> b.fileName("a\tb.iso")),
                row("DEL in the refer URL", "refer URL holds the control character U+007F",
                        () -> b.referUrl("http://r/\u007f")),
                row("a control character in the cookies", "cookies holds the control character",
                        () -> b.cookies(COOKIE_SECRET + "\u0001")),
                row("half a surrogate pair in the file name", "file name holds an unpaired surrogate",
                        () -> b.fileName("x\uD83D.iso")),
                row("a NUL in the url", "url holds the control character U+0000",
                        () -> b.url("a\0b")),
                // Identity texts the same way; the token is never shown.
                row("a control character in the token", "the access token holds the control",
                        () -> client.setAccessToken(RefServer.TOKEN + "\r")),
                row("a control character in the partner id", "partner id holds the control",
                        () -> client.setPartnerId("partner\u001b")),
                // Ports, each named.
                row("a hub port of -1", "hubPort -1 is outside 0 to 65535",
                        () -> client.connect("127.0.0.1", -1, "127.0.0.1", 80)),
                row("a VIP port of 65536", "vipPort 65536 is outside 0 to 65535",
                        () -> client.connect("127.0.0.1", 80, "127.0.0.1", 65536)),
                // Time-outs.
                row("a negative time-out", "call time-out is negative",
                        () -> client.setCallTimeout(-5, TimeUnit.SECONDS)),
                row("a time-out below 1 ms", "connect time-out is below 1 ms",
                        () -> client.setConnectTimeout(500, TimeUnit.MICROSECONDS)),
                row("a time-out of 30 days", "call time-out is above 2147483647 ms",
                        () -> client.setCallTimeout(30, TimeUnit.DAYS)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("badInputs")
    void refusedAtTheBoundary(String what, String message, Input input) throws Exception {
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, input::run);
        assertTrue(e.getMessage().contains(message), e.getMessage());
        assertFalse(e.getMessage().contains(RefServer.TOKEN), e.getMessage());
        assertFalse(e.getMessage().contains(COOKIE_SECRET), e.getMessage());
        // Nothing changed: the identity as it was serves the next call.
        assertEquals(0, client.queryFlux().getResult());
    }

    /** What the rules take, the reference server takes too. */
    @Test
    void acceptedInputIsTakenByTheServer() throws Exception {
        for (byte[] id : new byte[][] {
                     "JAVATEST00000002".getBytes(StandardCharsets.US_ASCII), padded((byte) 'Q'),
                     // UTF-8 text in 9 bytes, zero-padded
                     Arrays.copyOf(RefServer.UTF8_PEER.getBytes(StandardCharsets.UTF_8), 16)}) {
            client.setPeerId(id);
            assertEquals(0, client.queryFlux().getResult(), new String(id, StandardCharsets.UTF_8));
        }
        client.setPeerId("JAVA test ~0003!");
        assertEquals(0, client.queryFlux().getResult());

        TaskInfo info = TaskInfo.builder().url("http://h/\u00e9/\uD83D\uDE00")
                .fileName("name with spaces \u4e2d.iso").cidHex(RefServer.ISO_CID.toLowerCase())
                .gcidHex(RefServer.ISO_GCID).fileSize(Long.MAX_VALUE).referUrl("http://r/")
                .cookies("a=1; b=2").build();
        try (QueryingTask task = client.createTask(info)) {
            // Taken apart and answered: more than the account holds.
            assertEquals(402, client.enterHighSpeedChannel(task).getResult());
            server.clearCollects();
            client.commitCollectTask(task);
            assertTrue(server.collects().contains("\"filesize\":9223372036854775807"),
                    server.collects());
        }
        // The first byte 0 is the library's own refusal, as before.
        FailuresTest.expect(1, "setPeerId", () -> client.setPeerId(new byte[16]));
    }

    /** Both hosts null: the library takes it and changes nothing. */
    @Test
    void connectWithNeitherHostChangesNothing() throws Exception {
        client.connect(null, 0, null, 0);
        assertEquals(0, client.queryFlux().getResult());
        try (QueryingTask task = client.createTask(RefServer.iso())) {
            assertEquals(2, client.queryCdnPeers(task).getPeers().size());
        }
    }
}
