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

    public int getTokenError() {
        return tokenError;
    }

    /** The task's code in the channel reply (0 known, 1 unknown resource). */
    public long getCode() {
        return code;
    }

    public String getMessage() {
        return message;
    }

    /** The verification text, or null. */
    public String getVerifyInfo() {
        return verifyInfo;
    }

    public long getCapacity() {
        return capacity;
    }

    public long getRemain() {
        return remain;
    }

    public long getNeeded() {
        return needed;
    }

    public List<Peer> getPeers() {
        return peers;
    }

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
