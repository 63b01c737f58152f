package org.qdvip;

import java.util.List;

/**
 * Entering the high speed channel ({@link QdvipClient#enterHighSpeedChannel}):
 * figures, a verification text, and the peers and servers that serve the
 * task. The lists are unmodifiable.
 */
public final class ChannelResult extends ServiceResult {
    private final int tokenError;
    private final long code;
    private final String message;
    private final String verifyInfo;
    private final long capacity;
    private final long remain;
    private final long needed;
    private final List<Peer> peers;
    private final List<VipServer> servers;

    ChannelResult(int httpStatus, int result, int tokenError, long code, String message,
            String verifyInfo, long capacity, long remain, long needed, List<Peer> peers,
            List<VipServer> servers) {
        super(httpStatus, result);
        this.tokenError = tokenError;
        this.code = code;
        this.message = message;
        this.verifyInfo = verifyInfo;
        this.capacity = capacity;
        this.remain = remain;
        this.needed = needed;
        this.peers = peers;
        this.servers = servers;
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
     * The task's code in the channel reply (0 known, 1 unknown resource).
     *
     * @return the code
     */
    public long getCode() {
        return code;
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
     * The verification text, or null.
     *
     * @return the text, or null
     */
    public String getVerifyInfo() {
        return verifyInfo;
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

    /**
     * Traffic the request needs.
     *
     * @return the traffic in bytes
     */
    public long getNeeded() {
        return needed;
    }

    /**
     * The peers, in the server's order.
     *
     * @return an unmodifiable list, empty when none
     */
    public List<Peer> getPeers() {
        return peers;
    }

    /**
     * The VIP servers, in the server's order.
     *
     * @return an unmodifiable list, empty when none
     */
    public List<VipServer> getServers() {
        return servers;
    }

    @Override
    public String toString() {
        return "ChannelResult{status=" + getHttpStatus() + ", result=" + getResult()
                + ", tokenError=" + tokenError + ", code=" + code + ", message=" + quote(message)
                + ", verifyInfo=" + quote(verifyInfo) + ", capacity=" + capacity + ", remain="
                + remain + ", needed=" + needed + ", peers=" + peers + ", servers=" + servers
                + "}";
    }
}
