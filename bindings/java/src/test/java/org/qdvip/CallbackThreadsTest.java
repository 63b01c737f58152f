package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

import org.junit.jupiter.api.Test;

/**
 * The default callback threads: callbacks that each wait for the callback
 * of a call they enqueue all finish, more of them at once than the threads
 * there were before; a callback that throws reaches no uncaught-exception
 * handler, is logged, and the thread goes on.
 */
class CallbackThreadsTest extends SessionTestBase {
    @Test
    void callbacksThatWaitForOtherCallbacksAllFinish() throws Exception {
        final int n = 12;
        final CountDownLatch done = new CountDownLatch(n);
        final CountDownLatch together = new CountDownLatch(n);
        final ConcurrentLinkedQueue<String> failures = new ConcurrentLinkedQueue<String>();
        for (int i = 0; i < n; ++i) {
            client.newQueryFluxCall().enqueue(new QdvipCallback<FluxResult>() {
                @Override
                public void onResponse(QdvipCall<FluxResult> c, FluxResult r) {
                    try {
                        // Every callback blocks at once, then waits for its own next call.
                        together.countDown();
                        together.await(30, TimeUnit.SECONDS);
                        final CountDownLatch inner = new CountDownLatch(1);
                        client.newQueryFluxCall().enqueue(new QdvipCallback<FluxResult>() {
                            @Override
                            public void onResponse(QdvipCall<FluxResult> c2, FluxResult r2) {
                                inner.countDown();
                            }

                            @Override
                            public void onFailure(QdvipCall<FluxResult> c2, QdvipException e) {
                                failures.add(e.getMessage());
                                inner.countDown();
                            }
                        });
                        if (inner.await(30, TimeUnit.SECONDS)) done.countDown();
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }

                @Override
                public void onFailure(QdvipCall<FluxResult> c, QdvipException e) {
                    failures.add(e.getMessage());
                }
            });
        }
        assertTrue(done.await(30, TimeUnit.SECONDS), "callbacks starved: " + done.getCount());
        assertEquals(new ArrayList<String>(), new ArrayList<String>(failures));
    }

    @Test
    void aThrowingCallbackIsLoggedAndReachesNoHandler() throws Exception {
        final List<Throwable> uncaught = new ArrayList<Throwable>();
        Thread.UncaughtExceptionHandler before = Thread.getDefaultUncaughtExceptionHandler();
        Thread.setDefaultUncaughtExceptionHandler((t, e) -> {
            synchronized (uncaught) {
                uncaught.add(e);
            }
        });
        final ConcurrentLinkedQueue<LogRecord> logged = new ConcurrentLinkedQueue<LogRecord>();
        Handler handler = new Handler() {
            @Override
            public void publish(LogRecord record) {
                logged.add(record);
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        Logger logger = Logger.getLogger("org.qdvip");
        logger.addHandler(handler);
        boolean parents = logger.getUseParentHandlers();
        logger.setUseParentHandlers(false);
        try {
            final RuntimeException fault = new IllegalStateException("the app's own");
            final CountDownLatch next = new CountDownLatch(2);
            for (int i = 0; i < 2; ++i) {
                client.newQueryFluxCall().enqueue(new QdvipCallback<FluxResult>() {
                    @Override
                    public void onResponse(QdvipCall<FluxResult> c, FluxResult r) {
                        next.countDown();
                        throw fault;
                    }

                    @Override
                    public void onFailure(QdvipCall<FluxResult> c, QdvipException e) {
                        next.countDown();
                    }
                });
            }
            assertTrue(next.await(30, TimeUnit.SECONDS));
            long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (logged.size() < 2 && System.nanoTime() < until) Thread.sleep(10);
            assertEquals(2, logged.size());
            for (LogRecord r : logged) assertTrue(r.getThrown() == fault, r.getMessage());
            synchronized (uncaught) {
                assertEquals(new ArrayList<Throwable>(), uncaught);
            }
        } finally {
            logger.removeHandler(handler);
            logger.setUseParentHandlers(parents);
            Thread.setDefaultUncaughtExceptionHandler(before);
        }
    }

    @Test
    void fileSizesAboveTheSignedRangeShowUnsigned() {
        assertEquals("18446744073709551615", TaskInfo.unsigned(-1L));
        assertEquals("9223372036854775808", TaskInfo.unsigned(Long.MIN_VALUE));
        assertEquals("9223372036854775807", TaskInfo.unsigned(Long.MAX_VALUE));
        assertEquals("0", TaskInfo.unsigned(0));
    }
}
