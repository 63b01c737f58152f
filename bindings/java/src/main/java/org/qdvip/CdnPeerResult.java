package org.qdvip;

import java.util.List;

/**
 * The peers the CDN hub knows for the task's resource
 * ({@link QdvipClient#queryCdnPeers}); the result is the hub's 16-bit code.
 * The list is unmodifiable.
 */
public final class CdnPeerResult extends ServiceResult {
    private final List<Peer> peers;

    CdnPeerResult(int httpStatus, int result, List<Peer> peers) {
        super(httpStatus, result);
        this.peers = peers;
    }

    /**
     * The peers, in the server's order.
     *
     * @return an unmodifiable list, empty when none
     */
    public List<Peer> getPeers() {
        return peers;
    }

    @Override
    public String toString() {
        return "CdnPeerResult{status=" + getHttpStatus() + ", result=" + getResult() + ", peers="
                + peers + "}";
    }
}
