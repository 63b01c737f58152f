/*
 * A small consumer app of the Java binding, the way an Android app's code
 * uses it, for the shrinking test (shrink_test.sh): shrunk and obfuscated
 * together with the binding, it must still run a whole session of every
 * call with a trace listener set. Prints one line per result; the test
 * compares them with what the reference server's data set answers.
 *
 *   java -Djava.library.path=LIBDIR -cp APP.jar ShrinkApp VIP_HOST VIP_PORT HUB_HOST HUB_PORT
 *
 * Exit status 0 when the session ran as expected, 1 otherwise.
 */
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import org.qdvip.AccelerateResult;
import org.qdvip.CdnPeerResult;
import org.qdvip.ChannelResult;
import org.qdvip.FluxResult;
import org.qdvip.Peer;
import org.qdvip.QdvipCall;
import org.qdvip.QdvipCallback;
import org.qdvip.QdvipClient;
import org.qdvip.QdvipException;
import org.qdvip.QueryingTask;
import org.qdvip.ResourceExistsResult;
import org.qdvip.TaskInfo;
import org.qdvip.TraceEvent;
import org.qdvip.TraceListener;
import org.qdvip.VipServer;
import org.qdvip.VipServerResult;

public final class ShrinkApp {
    private ShrinkApp() {}

    // What the listener saw: every event's kind and every finished call.
    static final class Recorder implements TraceListener {
        final List<TraceEvent> events = new ArrayList<TraceEvent>();
        final TreeSet<String> calls = new TreeSet<String>();
        final TreeSet<String> kinds = new TreeSet<String>();

        @Override
        public synchronized void onTrace(TraceEvent event) {
            events.add(event);
            kinds.add(event.getKind().name());
            if (event.getKind() == TraceEvent.Kind.CALL_END) calls.add(event.getCall());
        }
    }

    public static void main(String[] args) throws Exception {
        String vipHost = args[0];
        int vipPort = Integer.parseInt(args[1]);
        String hubHost = args[2];
        int hubPort = Integer.parseInt(args[3]);
        QdvipClient client = QdvipClient.getInstance();
        System.out.println("library " + QdvipClient.getLibraryVersion());
        System.out.println("code 8: " + QdvipClient.strError(QdvipException.E_NOT_COMMITTED));

        Recorder recorder = new Recorder();
        client.setTraceListener(recorder);
        client.setClientVersion("7.2.0.3");
        client.setPeerId("SHRINK0000000001".getBytes(StandardCharsets.US_ASCII));
        client.setPartnerId("shrink-partner");
        client.setAccessToken("demo-token");
        client.setConnectTimeout(5000);
        client.setCallTimeout(30000);
        client.connect(hubHost, hubPort, vipHost, vipPort);

        TaskInfo info = TaskInfo.builder()
                .url("http://downloads.example.org/debian-live-12.iso")
                .fileName("debian-live-12.iso")
                .gcidHex("1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4")
                .cidHex("7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B")
                .fileSize(3221225472L)
                .referUrl("http://downloads.example.org/")
                .cookies("sid=shrink")
                .build();
        try (QueryingTask task = client.createTask(info)) {
            FluxResult flux = client.queryFlux();
            System.out.println("query flux: result " + flux.getResult() + ", capacity "
                    + flux.getCapacity() + ", remain " + flux.getRemain());
            AccelerateResult pay = client.commitAccelerate(task);
            System.out.println("commit accelerate: result " + pay.getResult() + ", remain "
                    + pay.getRemain() + ", task needed " + pay.getTaskNeeded() + ", known "
                    + pay.isTaskExists());
            VipServerResult vip = client.queryVipServer(task);
            System.out.println("query VIP server: result " + vip.getResult() + ", url "
                    + vip.getVipUrl() + ", cookie " + vip.getCookie());
            ChannelResult channel = client.enterHighSpeedChannel(task);
            System.out.println("enter channel: result " + channel.getResult() + ", "
                    + channel.getPeers().size() + " peers, " + channel.getServers().size()
                    + " servers, verify " + channel.getVerifyInfo());
            for (Peer p : channel.getPeers()) printPeer(p);
            for (VipServer s : channel.getServers()) System.out.println("  server " + s.getUrl());
            CdnPeerResult cdn = client.queryCdnPeers(task);
            System.out.println("query CDN hub: result " + cdn.getResult() + ", "
                    + cdn.getPeers().size() + " peers");
            ResourceExistsResult exists = client.resourceExists(task);
            System.out.println("resource exists: " + exists.exists());
            client.commitCollectTask(task);
            System.out.println("commit collect task: done");

            // The async form: a call on the loop thread, its callback on a
            // callback thread; and one cancelled before it started.
            final CountDownLatch done = new CountDownLatch(2);
            final StringBuilder lines = new StringBuilder();
            client.newEnterHighSpeedChannelCall(task).enqueue(new QdvipCallback<ChannelResult>() {
                @Override
                public void onResponse(QdvipCall<ChannelResult> call, ChannelResult result) {
                    report("enqueued " + call.getName() + ": result " + result.getResult() + ", "
                            + result.getPeers().size() + " peers, on "
                            + Thread.currentThread().getName());
                }

                @Override
                public void onFailure(QdvipCall<ChannelResult> call, QdvipException e) {
                    report("enqueued " + call.getName() + ": code " + e.getCode());
                }

                private void report(String line) {
                    synchronized (lines) {
                        lines.append(line).append('\n');
                    }
                    done.countDown();
                }
            });
            QdvipCall<FluxResult> stopped = client.newQueryFluxCall();
            stopped.cancel();
            stopped.enqueue(new QdvipCallback<FluxResult>() {
                @Override
                public void onResponse(QdvipCall<FluxResult> call, FluxResult result) {
                    report("cancelled " + call.getName() + ": succeeded?");
                }

                @Override
                public void onFailure(QdvipCall<FluxResult> call, QdvipException e) {
                    report("cancelled " + call.getName() + ": code " + e.getCode() + ", sent "
                            + call.mayHaveReachedServer());
                }

                private void report(String line) {
                    synchronized (lines) {
                        lines.append(line).append('\n');
                    }
                    done.countDown();
                }
            });
            if (!done.await(30, TimeUnit.SECONDS)) System.out.println("enqueued calls: no callback");
            synchronized (lines) {
                System.out.print(lines);
            }
        }

        // A call failure crosses as the binding's exception, with its code.
        try (QueryingTask task = client.createTask(TaskInfo.builder().fileName("x.bin").build())) {
            client.queryVipServer(task);
            System.out.println("query VIP server without a commit: succeeded?");
        } catch (QdvipException e) {
            System.out.println("query VIP server without a commit: code " + e.getCode() + " ("
                    + e.getErrorText() + ") in " + e.getCall());
        }

        // Nothing runs: a cancel now affects no later call.
        client.cancel();
        System.out.println("error number " + client.getErrorNo());
        client.setTraceListener(null);
        client.disconnect();
        System.out.println("disconnect: done");

        System.out.println("trace kinds " + recorder.kinds);
        System.out.println("trace calls " + recorder.calls);
        boolean tokenSeen = false;
        for (TraceEvent e : recorder.events) {
            String text = e.getDataText();
            if (text != null && text.contains("demo-token")) tokenSeen = true;
        }
        System.out.println("trace events " + (recorder.events.isEmpty() ? "none" : "some")
                + ", token " + (tokenSeen ? "seen" : "never seen") + ", first "
                + (recorder.events.isEmpty() ? "-" : recorder.events.get(0).toString()));
        System.out.println("session done");
    }

    private static void printPeer(Peer p) {
        byte[] id = p.getPeerId();
        int n = 0;
        while (n < id.length && id[n] != 0) ++n;
        System.out.println("  peer " + new String(id, 0, n, StandardCharsets.UTF_8) + " at "
                + p.getIpv4Text() + " tcp " + p.getTcpPort() + " udp " + p.getUdpPort());
    }
}
