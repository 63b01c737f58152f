package org.qdvip;

/** Whether the CDN hub names a peer for the task's resource ({@link QdvipClient#resourceExists}). */
public final class ResourceExistsResult {
    private final int httpStatus;
    private final boolean exists;

    ResourceExistsResult(int httpStatus, boolean exists) {
        this.httpStatus = httpStatus;
        this.exists = exists;
    }

    /**
     * The HTTP status of the hub's reply.
     *
     * @return the status
     */
    public int getHttpStatus() {
        return httpStatus;
    }

    /**
     * True when the hub names at least one peer.
     *
     * @return whether a peer is named
     */
    public boolean exists() {
        return exists;
    }

    @Override
    public String toString() {
        return "ResourceExistsResult{status=" + httpStatus + ", exists=" + exists + "}";
    }
}
