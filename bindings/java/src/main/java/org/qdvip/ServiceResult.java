package org.qdvip;

/**
 * What every service call that reaches a server returns: the HTTP status of
 * the reply and the server's result code. A refusal (a result other than 0,
 * such as 401 for a refused token or 402 for traffic used up) is data here,
 * not an exception. Result objects are immutable.
 */
public abstract class ServiceResult {
    private final int httpStatus;
    private final int result;

    ServiceResult(int httpStatus, int result) {
        this.httpStatus = httpStatus;
        this.result = result;
    }

    /**
     * The reply's HTTP status (200 for every decoded reply).
     *
     * @return the status
     */
    public final int getHttpStatus() {
        return httpStatus;
    }

    /**
     * The server's result code: 0 success; see docs/protocols.md.
     *
     * @return the result code
     */
    public final int getResult() {
        return result;
    }

    /**
     * True when the server answered 0.
     *
     * @return whether the result is 0
     */
    public final boolean isSuccess() {
        return result == 0;
    }

    static String quote(String text) {
        return text == null ? "null" : "\"" + text + "\"";
    }
}
