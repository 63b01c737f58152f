package org.qdvip;

/**
 * Where to fetch the task's resource ({@link QdvipClient#queryVipServer}).
 * A result of -1 means the VIP server is unavailable.
 */
public final class VipServerResult extends ServiceResult {
    private final int tokenError;
    private final String message;
    private final String vipUrl;
    private final String cookie;

    VipServerResult(int httpStatus, int result, int tokenError, String message, String vipUrl,
            String cookie) {
        super(httpStatus, result);
        this.tokenError = tokenError;
        this.message = message;
        this.vipUrl = vipUrl;
        this.cookie = cookie;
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
     * The server's message.
     *
     * @return the message, or null
     */
    public String getMessage() {
        return message;
    }

    /**
     * The VIP URL, or null.
     *
     * @return the URL, or null
     */
    public String getVipUrl() {
        return vipUrl;
    }

    /**
     * The cookie to send with it, or null.
     *
     * @return the cookie, or null
     */
    public String getCookie() {
        return cookie;
    }

    @Override
    public String toString() {
        return "VipServerResult{status=" + getHttpStatus() + ", result=" + getResult()
                + ", tokenError=" + tokenError + ", message=" + quote(message) + ", vipUrl="
                + quote(vipUrl) + ", cookie=" + quote(cookie) + "}";
    }
}
