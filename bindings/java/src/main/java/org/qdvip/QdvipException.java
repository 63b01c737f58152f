package org.qdvip;

/**
 * A query client call that failed: the library's result code (1 to 8, 101
 * to 110) and its text from {@code QDQVR_StrError}. Server refusals are
 * not failures: they come back as data in the result objects.
 *
 * <p>The message names the call, the code and its text, then what this
 * call saw: the HTTP status of a reply this call read (only with 7, a
 * refused reply; after a transport failure, a cancel or a deadline no
 * reply arrived, and none is named) and the saved errno of a transport
 * failure. It never holds the access token.
 */
public final class QdvipException extends Exception {
    private static final long serialVersionUID = 1L;

    /** Missing argument. */
    public static final int E_ARGUMENT = 1;
    /** Allocation, package creation or encoding failed. */
    public static final int E_NOMEM = 2;
    /** Access token not set. */
    public static final int E_NO_TOKEN = 3;
    /** Peer id not set. */
    public static final int E_NO_PEERID = 4;
    /** Client version not set (CDN hub calls). */
    public static final int E_NO_VERSION = 5;
    /** Partner id not set. */
    public static final int E_NO_PARTNERID = 6;
    /** Reply refused: status not 200, wrong kind, undecodable. */
    public static final int E_REPLY = 7;
    /** Query VIP server before a successful commit accelerate. */
    public static final int E_NOT_COMMITTED = 8;
    /** Connect failed. */
    public static final int E_CONNECT = 101;
    /** Host name not resolvable. */
    public static final int E_RESOLVE = 102;
    /** The name has no IPv4 address. */
    public static final int E_ADDRESS_TYPE = 103;
    /** No socket. */
    public static final int E_SOCKET = 104;
    /** Send failed, also on a fresh connection. */
    public static final int E_SEND = 105;
    /** No open connection, or not connected. */
    public static final int E_NOT_CONNECTED = 106;
    /** Receive failed or timed out. */
    public static final int E_RECEIVE = 107;
    /** Server closed before a complete reply. */
    public static final int E_CLOSED = 108;
    /**
     * Cancelled: by {@link QdvipClient#cancel}, by the call's
     * {@link CancellationToken}, or by an interrupt of its thread.
     */
    public static final int E_CANCELLED = 109;
    /** A task text is too long for its field (the URL, by {@link QdvipClient#createTask}). */
    public static final int E_TOO_LONG = 110;

    /** The client method that failed. */
    private final String call;
    /** The library's result code. */
    private final int code;
    /** The code's text. */
    private final String errorText;
    /** The status of the reply this call read, or -1. */
    private final int httpStatus;
    /** The saved errno of a transport code, or 0. */
    private final int errorNo;
    /** Whether a request of the call may have reached a server. */
    private final boolean reached;

    QdvipException(String call, int code, int httpStatus, int errorNo, String detail) {
        this(call, code, QdvipClient.strError(code), httpStatus, errorNo, detail, false);
    }

    QdvipException(String call, int code, int httpStatus, int errorNo, String detail,
            boolean reached) {
        this(call, code, QdvipClient.strError(code), httpStatus, errorNo, detail, reached);
    }

    private QdvipException(String call, int code, String errorText, int httpStatus, int errorNo,
            String detail, boolean reached) {
        super(call + ": " + code + " (" + errorText + ")"
                + (httpStatus >= 0 ? ", HTTP status " + httpStatus : "")
                + (errorNo != 0 ? ", errno " + errorNo : "")
                + (detail != null ? ", " + detail : ""));
        this.call = call;
        this.code = code;
        this.errorText = errorText;
        this.httpStatus = httpStatus;
        this.errorNo = errorNo;
        this.reached = reached;
    }

    /**
     * Whether a request of the failed call may have reached a server: false
     * only when it is certain that nothing of it was sent (a check that
     * failed before the call started, a call cancelled before it started);
     * true once the call may have sent a byte, so also after a transport
     * failure or a call time-out ({@link QdvipClient#setCallTimeout}). A
     * failed {@code commitAccelerate} that says true may have been charged:
     * query the flux to learn it.
     *
     * @return false while nothing can have been sent
     */
    public boolean mayHaveReachedServer() {
        return reached;
    }

    /**
     * The client method that failed.
     *
     * @return its name, e.g. "queryFlux"
     */
    public String getCall() {
        return call;
    }

    /**
     * The library's result code, one of the {@code E_} constants.
     *
     * @return the code
     */
    public int getCode() {
        return code;
    }

    /**
     * The code's text.
     *
     * @return {@link QdvipClient#strError} of the code
     */
    public String getErrorText() {
        return errorText;
    }

    /**
     * The HTTP status of the reply this call read and refused (code 7).
     *
     * @return the status, or -1 when no reply arrived in this call
     */
    public int getHttpStatus() {
        return httpStatus;
    }

    /**
     * The system error number saved with a transport code.
     *
     * @return errno for 101, 102 and 104 to 107, else 0 (also for 108: an
     *     orderly close by the server is no system error)
     */
    public int getErrorNo() {
        return errorNo;
    }
}
