package org.qdvip;

import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * A glue that cannot be loaded gives the same clear error every time, not
 * a NoClassDefFoundError after the first: the class points the binding at a
 * file that is not there before anything loads it (each test class runs in
 * a JVM of its own).
 */
class MissingLibraryTest {
    static {
        System.setProperty("org.qdvip.jni", "/nonexistent/qdvip/libqdvip_jni.so");
    }

    static String expectedAbi() {
        String arch = System.getProperty("os.arch");
        return arch.equals("amd64") ? "x86_64" : arch.equals("aarch64") ? "arm64-v8a" : arch;
    }

    @Test
    void everyUseNamesTheLibraryAndTheAbi() throws Exception {
        QdvipClient client = QdvipClient.getInstance();
        Executable[] uses = {
            () -> client.queryFlux(),
            () -> client.setAccessToken("t"),
            () -> client.createTask(TaskInfo.builder().build()),
            QdvipClient::getLibraryVersion,
            () -> client.queryFlux(new CancellationToken()),
        };
        for (int round = 0; round < 2; ++round) {
            for (Executable use : uses) {
                UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, use);
                assertTrue(e.getMessage().startsWith("org.qdvip: the native library libqdvip_jni.so"),
                        e.getMessage());
                assertTrue(e.getMessage().contains("for ABI " + expectedAbi() + ": "),
                        e.getMessage());
                assertTrue(e.getMessage().contains("/nonexistent/qdvip/libqdvip_jni.so"),
                        e.getMessage());
                assertTrue(e.getCause() instanceof UnsatisfiedLinkError);
            }
        }
        // What needs no library still works.
        client.cancel();
        new CancellationToken().cancel();
        client.setCallTimeout(5, TimeUnit.SECONDS);
        assertTrue(client.toString().contains("not loaded"), client.toString());
        System.out.println(assertThrows(UnsatisfiedLinkError.class, uses[0]).getMessage());
    }
}
