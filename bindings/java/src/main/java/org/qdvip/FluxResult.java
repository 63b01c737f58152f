package org.qdvip;

/** The account's traffic figures ({@link QdvipClient#queryFlux}). */
public final class FluxResult extends ServiceResult {
    private final int tokenError;
    private final String message;
    private final long capacity;
    private final long remain;

    FluxResult(int httpStatus, int result, int tokenError, String message, long capacity,
            long remain) {
        super(httpStatus, result);
        this.tokenError = tokenError;
        this.message = message;
        this.capacity = capacity;
        this.remain = remain;
    }

    /**
     * The server's token refusal code.
     *
     * @return 1 unknown token, 2 expired token; 0 unless the result is 401
     */
    public int getTokenError() {
        return tokenError;
    }

    /**
     * The server's message, or null.
     *
     * @return the message, or null
     */
    public String getMessage() {
        return message;
    }

    /**
     * The account's traffic capacity.
     *
     * @return the capacity in bytes
     */
    public long getCapacity() {
        return capacity;
    }

    /**
     * The account's traffic left.
     *
     * @return the traffic left in bytes
     */
    public long getRemain() {
        return remain;
    }

    @Override
    public String toString() {
        return "FluxResult{status=" + getHttpStatus() + ", result=" + getResult() + ", tokenError="
                + tokenError + ", message=" + quote(message) + ", capacity=" + capacity
                + ", remain=" + remain + "}";
    }
}
