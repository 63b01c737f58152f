package org.qdvip;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * The native methods of the JNI glue ({@code libqdvip_jni.so}) and the
 * decoding of what they hand back. Package-private: {@link QdvipClient}
 * is the only caller. Every method may be called from any thread; a service
 * call's native handle is used by one driver at a time (its own thread, or
 * the loop thread), and freed only once no cancel can reach it any more.
 *
 * <p>Texts cross as UTF-8 byte arrays: Java encodes them with
 * {@code String.getBytes(UTF_8)} and decodes with {@code new String(bytes,
 * UTF_8)}, which replaces invalid bytes, never through JNI's modified UTF-8.
 */
final class Native {
    // Why the glue could not be loaded, or null once it is.
    private static final Throwable LOAD_FAILURE;

    static {
        Throwable failure = null;
        try {
            load();
        } catch (Throwable t) {
            // Kept, not thrown: a class whose initialiser throws is unusable
            // for good, and every later use would see NoClassDefFoundError.
            failure = t;
        }
        LOAD_FAILURE = failure;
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
            File core = new File(glue.getAbsoluteFile().getParentFile(), "libqdvip.so");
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

    static boolean loaded() {
        return LOAD_FAILURE == null;
    }

    /**
     * Throws, each time it is called while the glue is missing, an error
     * that names the library, the ABI and what the loader said.
     */
    static void check() {
        if (LOAD_FAILURE == null) return;
        UnsatisfiedLinkError e = new UnsatisfiedLinkError("org.qdvip: the native library "
                + "libqdvip_jni.so (with libqdvip.so) could not be loaded for ABI " + abi()
                + ": " + LOAD_FAILURE.getMessage());
        e.initCause(LOAD_FAILURE);
        throw e;
    }

    // The ABI folder of an APK's lib/ that this process loads from, after
    // the VM's os.arch (a 32-bit app on a 64-bit device reports a 32-bit
    // architecture); the name as it is for any other architecture.
    static String abi() {
        String arch = System.getProperty("os.arch", "unknown");
        String a = arch.toLowerCase(java.util.Locale.ROOT);
        if (a.equals("aarch64") || a.equals("arm64")) return "arm64-v8a";
        if (a.startsWith("arm")) return "armeabi-v7a";
        if (a.equals("amd64") || a.equals("x86_64")) return "x86_64";
        if (a.equals("x86") || a.equals("i386") || a.equals("i686")) return "x86";
        return arch;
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

    static native int clearToken();

    static native int connect(byte[] hubHost, int hubPort, byte[] vipHost, int vipPort);

    static native int disconnect();

    static native int createTask(byte[] url, byte[] fileName, byte[] cid, byte[] gcid,
            long fileSize, byte[] referUrl, byte[] cookies, long[] handle);

    static native void destroyTask(long handle);

    /**
     * Starts a call object of the library's kind on task (0 for none), with
     * the Java side's call id for its trace; its handle into handle[0].
     * Returns the library's code.
     */
    static native int newCall(int kind, long task, long id, long[] handle);

    /**
     * Drives the call on this thread until it is done; then nums gets the
     * HTTP status and the record's numbers (only the status on a failure),
     * out the flattened texts and peers, meta {saved errno, 1 when a
     * request may have gone out}. Returns the call's code.
     */
    static native int runCall(long handle, long[] nums, Object[] out, int[] meta);

    /**
     * Marks the call cancelled and wakes its driver; any thread, never
     * waits. Returns whether the call may have sent a request (false: it
     * never will).
     */
    static native boolean cancelCall(long handle);

    /** Destroys the call and its handle. */
    static native void freeCall(long handle);

    /** A loop (an epoll set and its wake-up), or 0 when the system gives none. */
    static native long newLoop();

    /** Hands a started call to the loop; any thread. */
    static native void loopSubmit(long loop, long handle);

    /**
     * The loop thread's wait: drives the loop's calls and returns the
     * number of done calls whose handles it put into done, or 0 after
     * idleMs without any call.
     */
    static native int loopWait(long loop, long[] done, int idleMs);

    /** A done loop call's result, as {@link #runCall} gives it. */
    static native int finishCall(long handle, long[] nums, Object[] out, int[] meta);

    /** which: 0 connect time-out, 1 call time-out; 0 ms restores the default. */
    static native int setTimeout(int which, int milliseconds);

    static native int setTrace(boolean on);

    // Called by the glue's trace handler, on the thread that drives call
    // `id`, inside its drive. Nothing may leave it: an exception left
    // pending in the glue would end the call.
    static void trace(long id, int kind, byte[] host, int port, int result, int status, int attempts,
            long elapsedMs, byte[] call, byte[] data) {
        try {
            QdvipClient.getInstance().deliver(id, new TraceEvent(kind,
                    host == null ? null : text(host), port, result, status, attempts, elapsedMs,
                    call == null ? null : text(call), data));
        } catch (Throwable dropped) {
            // Only an allocation failure gets here: the event is lost, not the call.
        }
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

    /**
     * Refuses a text that the service cannot take: a control character
     * (U+0000 to U+001F, U+007F; JSON has no raw form for most of them, and
     * no URL, name or cookie holds one) or half of a surrogate pair (it has
     * no UTF-8 form: the encoder would send '?' instead). The message names
     * the argument and the position, never the text.
     */
    static void checkServiceText(String text, String what) {
        if (text == null) return;
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            if (c < 0x20 || c == 0x7F) {
                throw new IllegalArgumentException(what + " holds the control character U+"
                        + String.format("%04X", (int) c) + " at index " + i);
            }
            if (Character.isHighSurrogate(c) && i + 1 < text.length()
                    && Character.isLowSurrogate(text.charAt(i + 1))) {
                ++i;
            } else if (Character.isSurrogate(c)) {
                throw new IllegalArgumentException(what + " holds an unpaired surrogate at index "
                        + i + ", which has no UTF-8 form");
            }
        }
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
