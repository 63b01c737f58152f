/*
 * A whole session with the Java binding of the query client: identity,
 * both servers, one querying task, every service call with its result, and
 * everything closed again. The Java counterpart of examples/host_example.c.
 *
 * Against an installed copy (PREFIX: the install prefix; the jar is
 * share/java/qdvip.jar, the two shared objects are in lib/):
 *
 *   javac -cp PREFIX/share/java/qdvip.jar -d classes QdvipExample.java
 *   java -Djava.library.path=PREFIX/lib -cp PREFIX/share/java/qdvip.jar:classes \
 *        QdvipExample VIP_HOST VIP_PORT HUB_HOST HUB_PORT [TOKEN]
 *
 * The example itself is not installed; a build with the binding compiles
 * it into the build tree as bindings/java/qdvip-example.jar, which can
 * stand for "classes" above. The default token and
 * resource are those of the reference server's built-in data set
 * (docs/reference-server.md). Exit status 0 when every call succeeded (the
 * servers' refusals are printed, not failures), 1 otherwise, 2 for bad
 * arguments.
 */
import java.nio.charset.StandardCharsets;

import org.qdvip.AccelerateResult;
import org.qdvip.CdnPeerResult;
import org.qdvip.ChannelResult;
import org.qdvip.FluxResult;
import org.qdvip.Peer;
import org.qdvip.QdvipClient;
import org.qdvip.QdvipException;
import org.qdvip.QueryingTask;
import org.qdvip.ResourceExistsResult;
import org.qdvip.TaskInfo;
import org.qdvip.VipServer;
import org.qdvip.VipServerResult;

public final class QdvipExample {
    private QdvipExample() {}

    public static void main(String[] args) throws InterruptedException {
        if (args.length != 4 && args.length != 5) {
            System.err.println("usage: QdvipExample VIP_HOST VIP_PORT HUB_HOST HUB_PORT [TOKEN]");
            System.exit(2);
        }
        String token = args.length == 5 ? args[4] : "demo-token";
        QdvipClient client = QdvipClient.getInstance();
        System.out.println("library " + QdvipClient.getLibraryVersion());
        try {
            // 1. The identity every request carries: once, before any call.
            client.setClientVersion("7.2.0.3");
            client.setPeerId("EXAMPLE000000001".getBytes(StandardCharsets.US_ASCII));
            client.setPartnerId("example-partner");
            client.setAccessToken(token);
            // 2. The two servers. No socket opens yet: the first request connects.
            client.connect(args[2], Integer.parseInt(args[3]), args[0], Integer.parseInt(args[1]));
        } catch (QdvipException e) {
            System.out.println("set-up failed: " + e.getMessage());
            System.exit(1);
        }

        int failures = 0;
        TaskInfo info = TaskInfo.builder()
                .url("http://downloads.example.org/debian-live-12.iso")
                .fileName("debian-live-12.iso")
                .gcidHex("1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4")
                .cidHex("7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B")
                .fileSize(3221225472L)
                .referUrl("http://downloads.example.org/")
                .build();
        // 3. One querying task per download, closed with the block.
        try (QueryingTask task = client.createTask(info)) {
            // 4. Traffic left on the account.
            FluxResult flux = client.queryFlux();
            System.out.println("query flux: result " + flux.getResult() + ", capacity "
                    + flux.getCapacity() + ", remain " + flux.getRemain());

            // 5. Commit the download for acceleration (charges its size).
            AccelerateResult pay = client.commitAccelerate(task);
            System.out.println("commit accelerate: result " + pay.getResult() + ", remain "
                    + pay.getRemain() + ", task needed " + pay.getTaskNeeded() + ", known "
                    + pay.isTaskExists());

            // 6. Its VIP server: allowed once a commit on this task succeeded.
            VipServerResult vip = client.queryVipServer(task);
            System.out.println("query VIP server: result " + vip.getResult() + ", url "
                    + vip.getVipUrl() + ", cookie " + vip.getCookie());

            // 7. Enter the high speed channel: peers, servers, a verification text.
            ChannelResult channel = client.enterHighSpeedChannel(task);
            System.out.println("enter channel: result " + channel.getResult() + ", "
                    + channel.getPeers().size() + " peers, " + channel.getServers().size()
                    + " servers, verify " + channel.getVerifyInfo());
            for (Peer p : channel.getPeers()) printPeer(p);
            for (VipServer s : channel.getServers()) System.out.println("  server " + s.getUrl());

            // 8. The CDN hub's peers for the resource, and the short form.
            CdnPeerResult cdn = client.queryCdnPeers(task);
            System.out.println("query CDN hub: result " + cdn.getResult() + ", "
                    + cdn.getPeers().size() + " peers");
            for (Peer p : cdn.getPeers()) printPeer(p);
            ResourceExistsResult exists = client.resourceExists(task);
            System.out.println("resource exists: " + exists.exists());
        } catch (QdvipException e) {
            // A call failure: the library's code and its text.
            System.out.println("call failed: " + e.getMessage());
            ++failures;
        }

        // 9. A refusal is data: the same calls with a token the server does not know.
        try (QueryingTask task = client.createTask(info)) {
            client.setAccessToken("no-such-token");
            AccelerateResult refused = client.commitAccelerate(task);
            System.out.println("refused commit: result " + refused.getResult() + ", token error "
                    + refused.getTokenError() + ", message " + refused.getMessage());
        } catch (QdvipException e) {
            System.out.println("call failed: " + e.getMessage());
            ++failures;
        }

        // 10. A failure is an exception: a VIP server query without a commit.
        try (QueryingTask task = client.createTask(TaskInfo.builder().fileName("x.bin").build())) {
            client.queryVipServer(task);
            System.out.println("query VIP server without a commit: succeeded?");
            ++failures;
        } catch (QdvipException e) {
            System.out.println("query VIP server without a commit: code " + e.getCode() + " ("
                    + e.getErrorText() + ")");
        }

        try {
            client.disconnect();
            System.out.println("disconnect: done");
        } catch (QdvipException e) {
            System.out.println("disconnect failed: " + e.getMessage());
            ++failures;
        }
        System.out.println(failures == 0 ? "all calls succeeded" : "some calls failed");
        System.exit(failures == 0 ? 0 : 1);
    }

    // The peer id is 16 bytes, zero-padded: shown as text up to the padding.
    private static void printPeer(Peer p) {
        byte[] id = p.getPeerId();
        int n = 0;
        while (n < id.length && id[n] != 0) ++n;
        System.out.println("  peer " + new String(id, 0, n, StandardCharsets.UTF_8) + " at "
                + p.getIpv4Text() + " tcp " + p.getTcpPort() + " udp " + p.getUdpPort());
    }
}
