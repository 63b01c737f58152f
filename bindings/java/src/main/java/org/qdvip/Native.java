package org.qdvip;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * The native methods of the JNI glue ({@code libqdvip_jni.so}) and the
 * decoding of what they hand back. Package-private: {@link QdvipClient}
 * is the only caller, and it holds its lock around every method here but
 * {@link #cancel}, {@link #version}, {@link #strError} and {@link #counts}.
 *
 * <p>Texts cross as UTF-8 byte arrays: Java encodes them with
 * {@code String.getBytes(UTF_8)} and decodes with {@code new String(bytes,
 * UTF_8)}, which replaces invalid bytes, never through JNI's modified UTF-8.
 */
final class Native {
    static {
        load();
    }

    private Native() {}

    // Loads the glue: from the path in the system property "org.qdvip.jni"
    // when set, else by name from java.library.path (on Android, the APK's
    // lib folder). libqdvip.so goes first: old Android loaders do not load
    // a library's dependencies by themselves.
    private static void load() {
        String path = System.getProperty("org.qdvip.jni");
        if (path != null && !path.isEmpty()) {
            File glue = new File(path);
            File core = new File(glue.getParentFile(), "libqdvip.so");
            if (core.exists()) System.load(core.getAbsolutePath());
            System.load(glue.getAbsolutePath());
            return;
        }
        try {
            System.loadLibrary("qdvip");
        } catch (UnsatisfiedLinkError notThere) {
            // Found through the glue's own dependency list instead.
        }
        System.loadLibrary("qdvip_jni");
    }

    // Slots of the Object[] that service calls fill.
    static final int OUT_SLOTS = 4;
    // Numbers per peer: ip, tcp, udp, level, use level, capability, cdn type.
    static final int PEER_NUMBERS = 7;

    static final int TEXT_VERSION = 0;
    static final int TEXT_PARTNER_ID = 1;
    static final int TEXT_ACCESS_TOKEN = 2;

    static native byte[] version();

    static native byte[] strError(int code);

    static native int errorNo();

    static native int setText(int which, byte[] value);

    static native int setPeerId(byte[] id);

    static native int connect(byte[] hubHost, int hubPort, byte[] vipHost, int vipPort);

    static native int disconnect();

    static native int createTask(byte[] url, byte[] fileName, byte[] cid, byte[] gcid,
            long fileSize, byte[] referUrl, byte[] cookies, long[] handle);

    static native void destroyTask(long handle);

    static native int queryFlux(long[] nums, Object[] out);

    static native int commitAccelerate(long task, long[] nums, Object[] out);

    static native int commitCollectTask(long task);

    static native int queryVipServer(long task, long[] nums, Object[] out);

    static native int enterChannel(long task, long[] nums, Object[] out);

    static native int queryCdnPeers(long task, long[] nums, Object[] out);

    static native int resourceExists(long task, long[] nums);

    /** which: 0 connect time-out, 1 call time-out; 0 ms restores the default. */
    static native int setTimeout(int which, int milliseconds);

    /** QDQVR_CancelCall: no lock, from any thread. */
    static native void cancel();

    static native int setTrace(boolean on);

    // Called by the glue's trace handler, on the thread of the call, inside it.
    static void trace(int kind, byte[] host, int port, int result, int status, int attempts,
            long elapsedMs, byte[] call, byte[] data) {
        QdvipClient.getInstance().deliver(new TraceEvent(kind, host == null ? null : text(host),
                port, result, status, attempts, elapsedMs, call == null ? null : text(call), data));
    }

    /** {live tasks, live global references, live buffers, calls in progress,
     *  most calls in progress at once, C heap bytes in use or -1}. */
    static native void counts(long[] out);

    // ---- Texts ----

    /** UTF-8 bytes of a text, null for null; a NUL cannot pass into a C text. */
    static byte[] utf8(String text, String what) {
        if (text == null) return null;
        if (text.indexOf('\0') >= 0) {
            throw new IllegalArgumentException(what + " holds a NUL character");
        }
        return text.getBytes(StandardCharsets.UTF_8);
    }

    static String text(byte[] utf8) {
        return new String(utf8, StandardCharsets.UTF_8);
    }

    /** A flattened result record read back in order: texts, then peers. */
    static final class Flat {
        private final byte[] texts;
        private final int[] lengths;
        private final long[] peerNumbers;
        private final byte[] peerIds;
        private int text;
        private int offset;

        Flat(Object[] out) {
            texts = (byte[]) out[0];
            lengths = (int[]) out[1];
            peerNumbers = (long[]) out[2];
            peerIds = (byte[]) out[3];
        }

        int textsLeft() {
            return lengths.length - text;
        }

        /** The next text, null where the record had none. */
        String nextText() {
            int n = lengths[text++];
            if (n < 0) return null;
            String s = new String(texts, offset, n, StandardCharsets.UTF_8);
            offset += n;
            return s;
        }

        List<Peer> peers() {
            int count = peerIds.length / 16;
            List<Peer> list = new ArrayList<Peer>(count);
            for (int i = 0; i < count; ++i) {
                int k = i * PEER_NUMBERS;
                byte[] id = new byte[16];
                System.arraycopy(peerIds, i * 16, id, 0, 16);
                list.add(new Peer(id, peerNumbers[k], (int) peerNumbers[k + 1],
                        (int) peerNumbers[k + 2], peerNumbers[k + 3], peerNumbers[k + 4],
                        peerNumbers[k + 5], peerNumbers[k + 6]));
            }
            return Collections.unmodifiableList(list);
        }
    }
}
