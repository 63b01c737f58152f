package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Enqueued collect reports cancelled before, around and after their start,
 * by the call's cancel or by its token: the server's own list of the
 * reports it received is the judge. A call that says it cannot have reached
 * the server (read right after the cancel, or in its callback) is never
 * among them; a call that succeeded always says it may have.
 */
class CancelRaceTest extends SessionTestBase {
    enum When {
        BEFORE_ENQUEUE(0, false),
        RACING_START(300, false),
        RACING_START_BY_TOKEN(300, true),
        AFTER_START(3000, false);

        final int maxSpinMicros;
        final boolean byToken;

        When(int maxSpinMicros, boolean byToken) {
            this.maxSpinMicros = maxSpinMicros;
            this.byToken = byToken;
        }
    }

    static final class Outcome {
        volatile String code; // "ok", or the failure's code
        volatile boolean inCallback;
        volatile Boolean atCancel; // read right after the cancel
        volatile boolean inException;
    }

    static void spin(long nanos) {
        long end = System.nanoTime() + nanos;
        while (System.nanoTime() < end) {
            // a busy wait: a sleep is far coarser than the race
        }
    }

    @ParameterizedTest
    @EnumSource(When.class)
    void aCallSaidNotToHaveReachedTheServerNeverDid(When when) throws Exception {
        final int n = when == When.BEFORE_ENQUEUE ? 100 : 600;
        server.clearCollects();
        // Held a little at the server, a call cancelled after its start is cut in flight.
        if (when == When.AFTER_START) {
            server.fault("/high_speed_channel/commit_collect_resource", 0, false, 20, 0);
        }
        final String prefix = "race-" + when.name().toLowerCase() + "-";
        final Outcome[] outcomes = new Outcome[n];
        final CountDownLatch all = new CountDownLatch(n);
        ExecutorService cancellers = Executors.newFixedThreadPool(8);
        List<QueryingTask> tasks = new ArrayList<QueryingTask>();
        Random random = new Random(when.ordinal());
        try {
            for (int i = 0; i < n; ++i) {
                final Outcome o = outcomes[i] = new Outcome();
                QueryingTask task = client.createTask(TaskInfo.builder()
                        .url("http://downloads.example.org/" + prefix + i).fileName(prefix + i)
                        .gcidHex(String.format("%08X%032d", when.ordinal() + 0xC0DE0000, i))
                        .fileSize(1).build());
                tasks.add(task);
                final CancellationToken token = when.byToken ? new CancellationToken() : null;
                final QdvipCall<Void> call = token != null
                        ? client.newCommitCollectTaskCall(task, token)
                        : client.newCommitCollectTaskCall(task);
                final long spin = (long) (random.nextDouble() * when.maxSpinMicros * 1000);
                Runnable cancel = new Runnable() {
                    @Override
                    public void run() {
                        spin(spin);
                        if (token != null) {
                            token.cancel();
                        } else {
                            call.cancel();
                        }
                        o.atCancel = call.mayHaveReachedServer();
                    }
                };
                if (when == When.BEFORE_ENQUEUE) cancel.run();
                else cancellers.execute(cancel);
                call.enqueue(new QdvipCallback<Void>() {
                    @Override
                    public void onResponse(QdvipCall<Void> c, Void result) {
                        o.inCallback = c.mayHaveReachedServer();
                        o.code = "ok";
                        all.countDown();
                    }

                    @Override
                    public void onFailure(QdvipCall<Void> c, QdvipException e) {
                        o.inCallback = c.mayHaveReachedServer();
                        o.inException = e.mayHaveReachedServer();
                        o.code = String.valueOf(e.getCode());
                        all.countDown();
                    }
                });
                if (i % 20 == 19) Thread.sleep(3);
            }
            assertTrue(all.await(60, TimeUnit.SECONDS), "callbacks missing");
            cancellers.shutdown();
            assertTrue(cancellers.awaitTermination(10, TimeUnit.SECONDS));
        } finally {
            cancellers.shutdownNow();
            for (QueryingTask t : tasks) t.close();
            server.clearFaults();
        }
        // The server has handled every request that reached it once each
        // call's socket is closed; a short wait for its threads.
        Thread.sleep(300);
        Set<Integer> received = new HashSet<Integer>();
        Matcher m = Pattern.compile("\"name\":\"" + prefix + "(\\d+)\"").matcher(server.collects());
        while (m.find()) received.add(Integer.parseInt(m.group(1)));
        int unsent = 0;
        int ok = 0;
        for (int i = 0; i < n; ++i) {
            Outcome o = outcomes[i];
            String what = prefix + i + ": " + o.code + ", at the cancel " + o.atCancel
                    + ", in the callback " + o.inCallback;
            if (received.contains(i)) {
                assertTrue(o.inCallback, "received, yet said unsent: " + what);
                assertTrue(o.atCancel == null || o.atCancel, "received, yet said unsent: " + what);
            }
            if ("ok".equals(o.code)) {
                ++ok;
                assertTrue(o.inCallback, what);
            } else {
                assertEquals(String.valueOf(QdvipException.E_CANCELLED), o.code, what);
                assertEquals(o.inCallback, o.inException, what);
            }
            // A false read once stays false.
            if (Boolean.FALSE.equals(o.atCancel)) assertEquals(false, o.inCallback, what);
            if (!o.inCallback) ++unsent;
        }
        System.out.println(when + ": " + n + " calls, " + received.size() + " received, "
                + unsent + " said unsent, " + ok + " succeeded");
        if (when == When.BEFORE_ENQUEUE) {
            assertEquals(n, unsent);
            assertEquals(0, received.size());
        }
    }
}
