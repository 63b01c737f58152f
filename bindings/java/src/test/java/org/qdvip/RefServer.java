package org.qdvip;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * qd-refserver as a child process on ports the system picks (the path comes
 * from the system property org.qdvip.refserver), with the test data set
 * below, and its control endpoints through the JDK's HTTP client. The
 * server stops when closed, or by itself when the JVM ends and its
 * standard input reaches its end.
 */
final class RefServer implements AutoCloseable {
    // The test account: a token distinctive enough to be searched for.
    static final String TOKEN = "tok-S3cr3t-9f27c1b4e8";
    static final String EXHAUSTED = "tok-exhausted-55";
    static final String BUSY = "tok-busy-66";
    static final String EXPIRED = "tok-expired-77";
    static final long TEN_GIB = 10737418240L;

    static final String ISO_GCID = "1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4";
    static final String ISO_CID = "7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B";
    static final long ISO_SIZE = 3221225472L;
    static final String BIG_GCID = "2A4C6E8001234567890ABCDEF0123456789ABCDE";
    static final String FLAKY_GCID = "4C6E8A0C23456789012CDEF0123456789ABCDEF0";
    static final String MANY_GCID = "6E8A0C2E456789012345EF0123456789ABCDEF01";
    static final String UTF8_GCID = "7F9B1D3F56789012345FF0123456789ABCDEF012";
    static final String UNKNOWN_GCID = "00112233445566778899AABBCCDDEEFF00112233";
    static final int MANY_PEERS = 300;
    static final int MANY_SERVERS = 100;
    // Outside the Basic Multilingual Plane and with a NUL-free mix of
    // widths: where JNI's modified UTF-8 and real UTF-8 differ.
    static final String UTF8_NAME = "Fichier-\u00e9\u4e2d\u6587-\uD83D\uDE00.iso";
    static final String UTF8_URL = "http://vip.example.net/\uD83D\uDCE6/\u00fc.bin";
    static final String UTF8_PEER = "P\u00c9ER-\u4e2d"; // 9 bytes of UTF-8

    final int vipPort;
    final int hubPort;
    private final Process process;
    private final File state;

    RefServer() throws IOException {
        state = File.createTempFile("qdvip-state", ".json");
        Files.write(state.toPath(), stateJson().getBytes(StandardCharsets.UTF_8));
        String path = System.getProperty("org.qdvip.refserver");
        if (path == null) throw new IllegalStateException("org.qdvip.refserver not set");
        ProcessBuilder pb = new ProcessBuilder(path, "--exit-on-eof", "--quiet", "--state",
                state.getPath());
        pb.redirectError(ProcessBuilder.Redirect.INHERIT);
        process = pb.start();
        BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII));
        String line = out.readLine(); // "vip_port=N hub_port=M"
        if (line == null) throw new IOException("the reference server printed no ports");
        String[] parts = line.trim().split(" ");
        vipPort = Integer.parseInt(parts[0].substring("vip_port=".length()));
        hubPort = Integer.parseInt(parts[1].substring("hub_port=".length()));
    }

    /** Registers both servers with the client. */
    void connect(QdvipClient client) throws QdvipException {
        client.connect("127.0.0.1", hubPort, "127.0.0.1", vipPort);
    }

    static TaskInfo iso() {
        return TaskInfo.builder()
                .url("http://mirror.example.org/debian-live-12.iso")
                .fileName("debian-live-12.iso")
                .gcidHex(ISO_GCID)
                .cidHex(ISO_CID)
                .fileSize(ISO_SIZE)
                .referUrl("http://mirror.example.org/")
                .cookies("sid=abc")
                .build();
    }

    static TaskInfo withGcid(String gcid, long size) {
        return TaskInfo.builder().url("http://mirror.example.org/f").fileName("f.bin")
                .gcidHex(gcid).fileSize(size).build();
    }

    // ---- Control endpoints ----

    /** Adds a fault rule; status 0 for none, delay in ms, count 0 for no limit. */
    void fault(String target, int status, boolean close, int delayMs, int count)
            throws IOException {
        String body = "{\"target\":\"" + target + "\"" + (status > 0 ? ",\"status\":" + status : "")
                + ",\"close\":" + close + ",\"delay_ms\":" + delayMs
                + (count > 0 ? ",\"count\":" + count : "") + "}";
        request("POST", "/_control/fault", body);
    }

    void clearFaults() throws IOException {
        request("DELETE", "/_control/fault", null);
    }

    /** The collect reports as the server's JSON text. */
    String collects() throws IOException {
        return request("GET", "/_control/collects", null);
    }

    void clearCollects() throws IOException {
        request("DELETE", "/_control/collects", null);
    }

    private String request(String method, String path, String body) throws IOException {
        HttpURLConnection c = (HttpURLConnection) new URL(
                "http://127.0.0.1:" + vipPort + path).openConnection();
        c.setRequestMethod(method);
        if (body != null) {
            c.setDoOutput(true);
            c.setRequestProperty("Content-Type", "application/json");
            try (OutputStream os = c.getOutputStream()) {
                os.write(body.getBytes(StandardCharsets.UTF_8));
            }
        }
        int code = c.getResponseCode();
        InputStream in = code < 400 ? c.getInputStream() : c.getErrorStream();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        byte[] buffer = new byte[4096];
        for (int n; in != null && (n = in.read(buffer)) > 0;) bytes.write(buffer, 0, n);
        c.disconnect();
        String text = new String(bytes.toByteArray(), StandardCharsets.UTF_8);
        if (code != 200) throw new IOException(method + " " + path + ": " + code + " " + text);
        return text;
    }

    @Override
    public void close() {
        process.destroy();
        try {
            if (!process.waitFor(10, TimeUnit.SECONDS)) process.destroyForcibly();
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
        state.delete();
    }

    // ---- The data set ----

    static String stateJson() {
        StringBuilder s = new StringBuilder();
        s.append("{\"accounts\":[");
        s.append(account(TOKEN, TEN_GIB, false, false)).append(',');
        s.append(account(EXHAUSTED, 0, false, false)).append(',');
        s.append(account(BUSY, TEN_GIB, false, true)).append(',');
        s.append(account(EXPIRED, TEN_GIB, true, false));
        s.append("],\"resources\":[");
        List<String> isoPeers = new ArrayList<String>();
        isoPeers.add(peer("PEERA00000000001", "10.0.0.11", 8801, 8802, 3, 2, 5, 1));
        isoPeers.add(peer("PEERB00000000002", "10.0.0.12", 8811, 8812, 2, 1, 1, 2));
        List<String> isoServers = new ArrayList<String>();
        isoServers.add(server("http://vip1.example.net/dl/debian-live-12.iso",
                "vipsession=5d41402abc4b2a76"));
        isoServers.add(server("http://vip2.example.net/dl/debian-live-12.iso", ""));
        s.append(resource("debian-live-12.iso", ISO_GCID, ISO_CID, ISO_SIZE,
                "http://vip1.example.net/dl/debian-live-12.iso", "vipsession=5d41402abc4b2a76",
                "VFY-1F0C5E3A-01", 0, true, isoPeers, isoServers)).append(',');
        s.append(resource("big-archive.tar", BIG_GCID, null, 21474836480L, "http://v/b", "",
                "", 0, true, new ArrayList<String>(), new ArrayList<String>())).append(',');
        s.append(resource("flaky-mirror.bin", FLAKY_GCID, null, 104857600L, "http://v/f", "",
                "", 500, true, new ArrayList<String>(), new ArrayList<String>())).append(',');
        List<String> manyPeers = new ArrayList<String>();
        for (int i = 0; i < MANY_PEERS; ++i) {
            manyPeers.add(peer(String.format("MANY%012d", i), "10.1." + (i / 256) + "." + (i % 256),
                    10000 + i, 20000 + i, i % 7, i % 5, i, i % 3));
        }
        List<String> manyServers = new ArrayList<String>();
        for (int i = 0; i < MANY_SERVERS; ++i) {
            manyServers.add(server("http://s" + i + ".example.net/m", "c=" + i));
        }
        s.append(resource("many.bin", MANY_GCID, null, 1048576L, "http://v/m", "", "VFY-MANY", 0,
                true, manyPeers, manyServers)).append(',');
        List<String> utf8Peers = new ArrayList<String>();
        utf8Peers.add(peer(UTF8_PEER, "192.168.1.2", 1, 2, 0, 0, 0, 0));
        List<String> utf8Servers = new ArrayList<String>();
        utf8Servers.add(server(UTF8_URL, "k=\u00e9"));
        s.append(resource(UTF8_NAME, UTF8_GCID, null, 4096L, UTF8_URL, "k=\u00e9",
                "V\u00c9RIFY-\uD83D\uDE00", 0, true, utf8Peers, utf8Servers));
        s.append("]}");
        return s.toString();
    }

    private static String account(String token, long remain, boolean expired, boolean busy) {
        return "{\"token\":\"" + token + "\",\"capacity\":" + TEN_GIB + ",\"remain\":" + remain
                + ",\"expired\":" + expired + ",\"busy\":" + busy + "}";
    }

    private static String peer(String id, String ip, int tcp, int udp, int level, int use,
            int capability, int cdn) {
        return "{\"peer_id\":\"" + id + "\",\"ip\":\"" + ip + "\",\"tcp_port\":" + tcp
                + ",\"udp_port\":" + udp + ",\"res_level\":" + level + ",\"res_use_level\":" + use
                + ",\"capability\":" + capability + ",\"cdn_type\":" + cdn + "}";
    }

    private static String server(String url, String cookie) {
        return "{\"vip_url\":\"" + url + "\",\"cookie\":\"" + cookie + "\"}";
    }

    private static String resource(String name, String gcid, String cid, long size, String url,
            String cookie, String verify, int urlResult, boolean onHub, List<String> peers,
            List<String> servers) {
        return "{\"name\":\"" + name + "\",\"gcid\":\"" + gcid + "\","
                + (cid != null ? "\"cid\":\"" + cid + "\"," : "") + "\"size\":" + size
                + ",\"vip_url\":\"" + url + "\",\"vip_cookie\":\"" + cookie
                + "\",\"verify_info\":\"" + verify + "\",\"vip_url_result\":" + urlResult
                + ",\"on_hub\":" + onHub + ",\"peers\":[" + String.join(",", peers)
                + "],\"servers\":[" + String.join(",", servers) + "]}";
    }
}
