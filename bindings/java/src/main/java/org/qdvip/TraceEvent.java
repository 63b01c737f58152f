package org.qdvip;

import java.nio.charset.StandardCharsets;

/**
 * One trace event of a call: a connect, a request as sent (plain, with the
 * access token and the check masked), reply bytes as received, a reply's
 * plain body, or the end of a public call. Fields an event kind does not
 * name are 0, -1 or null. Immutable.
 */
public final class TraceEvent {
    /** What an event reports. */
    public enum Kind {
        /** A connect: host, port, result, elapsed time. */
        CONNECT,
        /** A request in plain form (token and check masked); again for a resend. */
        REQUEST,
        /** Bytes of a reply as one receive got them. */
        REPLY_RAW,
        /** A complete reply's plain body. */
        REPLY,
        /** A public call's end: call, result, status, attempts, elapsed time. */
        CALL_END,
        /** A kind this binding does not know yet. */
        OTHER
    }

    private final Kind kind;
    private final String host;
    private final int port;
    private final int result;
    private final int status;
    private final int attempts;
    private final long elapsedMs;
    private final String call;
    private final byte[] data;

    TraceEvent(int kind, String host, int port, int result, int status, int attempts,
            long elapsedMs, String call, byte[] data) {
        this.kind = kind >= 1 && kind <= 5 ? Kind.values()[kind - 1] : Kind.OTHER;
        this.host = host;
        this.port = port;
        this.result = result;
        // The library gives the status its parser last read, which after a
        // call that got no reply is an earlier reply's: only a success and a
        // refused reply (7) read one, as QdvipException has it.
        this.status = this.kind == Kind.CALL_END && result != 0 && result != QdvipException.E_REPLY
                ? -1
                : status;
        this.attempts = attempts;
        this.elapsedMs = elapsedMs;
        this.call = call;
        this.data = data;
    }

    /**
     * What the event reports.
     *
     * @return the kind
     */
    public Kind getKind() {
        return kind;
    }

    /**
     * The server of the exchange (null for CALL_END).
     *
     * @return the host, or null
     */
    public String getHost() {
        return host;
    }

    /**
     * The server's port.
     *
     * @return the port, or 0
     */
    public int getPort() {
        return port;
    }

    /**
     * CONNECT: 0 or its code; CALL_END: the call's code.
     *
     * @return the result code
     */
    public int getResult() {
        return result;
    }

    /**
     * CALL_END: the HTTP status of the reply the call read (of its last
     * attempt), as {@link QdvipException#getHttpStatus} gives it: -1 when
     * no reply arrived in this call, so for every result but 0 and 7 (the
     * library's own status output would then still hold an earlier
     * reply's status).
     *
     * @return the status, or -1
     */
    public int getStatus() {
        return status;
    }

    /**
     * CALL_END: attempts of the call's command, 1 or 2.
     *
     * @return 1 or 2, else 0
     */
    public int getAttempts() {
        return attempts;
    }

    /**
     * CONNECT and CALL_END: time taken.
     *
     * @return milliseconds, else 0
     */
    public long getElapsedMs() {
        return elapsedMs;
    }

    /**
     * CALL_END: the library call's name, "QDQVR_...".
     *
     * @return the name, or null
     */
    public String getCall() {
        return call;
    }

    /**
     * REQUEST, REPLY_RAW, REPLY: a copy of the bytes, else null.
     *
     * @return the bytes, or null
     */
    public byte[] getData() {
        return data == null ? null : data.clone();
    }

    /**
     * The bytes as UTF-8 text (invalid bytes replaced), or null.
     *
     * @return the text, or null
     */
    public String getDataText() {
        return data == null ? null : new String(data, StandardCharsets.UTF_8);
    }

    @Override
    public String toString() {
        StringBuilder s = new StringBuilder("TraceEvent{").append(kind);
        if (host != null) s.append(", host=").append(host).append(':').append(port);
        if (kind == Kind.CONNECT || kind == Kind.CALL_END) {
            s.append(", result=").append(result).append(", elapsedMs=").append(elapsedMs);
        }
        if (kind == Kind.CALL_END) {
            s.append(", call=").append(call).append(", status=").append(status)
                    .append(", attempts=").append(attempts);
        }
        if (data != null) s.append(", ").append(data.length).append(" bytes");
        return s.append('}').toString();
    }
}
