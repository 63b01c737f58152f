package org.qdvip;

import java.util.Arrays;

/** One peer of the high speed channel or of the CDN hub. Immutable. */
public final class Peer {
    private final byte[] peerId;
    private final long ip;
    private final int tcpPort;
    private final int udpPort;
    private final long resourceLevel;
    private final long resourceUseLevel;
    private final long capability;
    private final long cdnType;

    Peer(byte[] peerId, long ip, int tcpPort, int udpPort, long resourceLevel,
            long resourceUseLevel, long capability, long cdnType) {
        this.peerId = peerId;
        this.ip = ip;
        this.tcpPort = tcpPort;
        this.udpPort = udpPort;
        this.resourceLevel = resourceLevel;
        this.resourceUseLevel = resourceUseLevel;
        this.capability = capability;
        this.cdnType = cdnType;
    }

    /**
     * A copy of the 16-byte peer id (zero-padded, not text).
     *
     * @return the 16 bytes
     */
    public byte[] getPeerId() {
        return peerId.clone();
    }

    /**
     * The address as sent, a &lt;&lt; 24 | b &lt;&lt; 16 | c &lt;&lt; 8 | d for IPv4.
     *
     * @return the address
     */
    public long getIp() {
        return ip;
    }

    /**
     * The low 32 bits of the address as dotted IPv4 text.
     *
     * @return the dotted text
     */
    public String getIpv4Text() {
        return ((ip >>> 24) & 255) + "." + ((ip >>> 16) & 255) + "." + ((ip >>> 8) & 255) + "."
                + (ip & 255);
    }

    /**
     * The peer's TCP port.
     *
     * @return the port
     */
    public int getTcpPort() {
        return tcpPort;
    }

    /**
     * The peer's UDP port.
     *
     * @return the port
     */
    public int getUdpPort() {
        return udpPort;
    }

    /**
     * The peer's resource level.
     *
     * @return the level
     */
    public long getResourceLevel() {
        return resourceLevel;
    }

    /**
     * The peer's resource use level.
     *
     * @return the level
     */
    public long getResourceUseLevel() {
        return resourceUseLevel;
    }

    /**
     * The peer's capability bits.
     *
     * @return the bits
     */
    public long getCapability() {
        return capability;
    }

    /**
     * The peer's CDN type.
     *
     * @return the type
     */
    public long getCdnType() {
        return cdnType;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof Peer)) return false;
        Peer p = (Peer) other;
        return Arrays.equals(peerId, p.peerId) && ip == p.ip && tcpPort == p.tcpPort
                && udpPort == p.udpPort && resourceLevel == p.resourceLevel
                && resourceUseLevel == p.resourceUseLevel && capability == p.capability
                && cdnType == p.cdnType;
    }

    @Override
    public int hashCode() {
        return Arrays.hashCode(peerId) * 31 + (int) ip;
    }

    @Override
    public String toString() {
        StringBuilder hex = new StringBuilder(32);
        for (byte b : peerId) hex.append(String.format("%02x", b & 255));
        return "Peer{id=" + hex + ", ip=" + getIpv4Text() + ", tcp=" + tcpPort + ", udp="
                + udpPort + ", level=" + resourceLevel + ", useLevel=" + resourceUseLevel
                + ", capability=" + capability + ", cdnType=" + cdnType + "}";
    }
}
