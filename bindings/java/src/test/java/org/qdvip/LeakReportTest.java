package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * The leak report: the default hook logs it from the start of the process,
 * and a leak that no hook hears leaves the report for the next hook. (The
 * default hook is there only until a test replaces it: the class runs in
 * its own JVM, the default first.)
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class LeakReportTest extends SessionTestBase {
    // Held here: the logging framework keeps loggers only weakly, and a
    // collected logger would lose the handler.
    static final Logger LOG = Logger.getLogger("org.qdvip");

    @Test
    @Order(1)
    void theDefaultHookLogsAWarning() throws Exception {
        final List<LogRecord> records = Collections.synchronizedList(new ArrayList<LogRecord>());
        Handler capture = new Handler() {
            @Override
            public void publish(LogRecord r) {
                records.add(r);
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        LOG.addHandler(capture);
        LOG.setUseParentHandlers(false);
        try {
            TaskInfo info = RefServer.withGcid(RefServer.MANY_GCID, 1048576L);
            LifecycleTest.leak(info);
            LifecycleTest.awaitFreed(0);
            assertEquals(1, records.size(), records.toString());
            LogRecord r = records.get(0);
            assertEquals(Level.WARNING, r.getLevel());
            assertTrue(r.getMessage().contains("never closed") && r.getMessage().contains(
                    info.toString()), r.getMessage());

            // Reported once: a later leak is freed without a word.
            LifecycleTest.leak(RefServer.iso());
            LifecycleTest.awaitFreed(0);
            assertEquals(1, records.size(), records.toString());
        } finally {
            LOG.removeHandler(capture);
            LOG.setUseParentHandlers(true);
        }
    }

    @Test
    @Order(2)
    void aLeakNoHookHearsLeavesTheReportToTheNextHook() throws Exception {
        QdvipClient.forgetLeakReport();
        client.setLeakListener(null);
        LifecycleTest.leak(RefServer.iso());
        LifecycleTest.awaitFreed(0);

        final List<TaskInfo> heard = Collections.synchronizedList(new ArrayList<TaskInfo>());
        client.setLeakListener(info -> {
            heard.add(info);
            throw new IllegalStateException("a hook's fault"); // dropped; the report is spent
        });
        TaskInfo second = RefServer.withGcid(RefServer.MANY_GCID, 1048576L);
        LifecycleTest.leak(second);
        LifecycleTest.awaitFreed(0);
        assertEquals(1, heard.size());
        assertSame(second, heard.get(0));

        LifecycleTest.leak(RefServer.iso());
        LifecycleTest.awaitFreed(0);
        assertEquals(1, heard.size(), "reported once");
    }
}
