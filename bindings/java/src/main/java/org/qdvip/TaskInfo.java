package org.qdvip;

/**
 * The description of one download, from which {@link QdvipClient#createTask}
 * makes a querying task. Immutable; made with {@link #builder()}. Every
 * field is optional: texts default to none (sent empty), cid and gcid to
 * absent, the size to 0. The library cuts texts to 1023 UTF-8 bytes (the
 * file name to 127).
 */
public final class TaskInfo {
    private final String url;
    private final String fileName;
    private final byte[] cid;
    private final byte[] gcid;
    private final long fileSize;
    private final String referUrl;
    private final String cookies;

    private TaskInfo(Builder b) {
        url = b.url;
        fileName = b.fileName;
        cid = b.cid;
        gcid = b.gcid;
        fileSize = b.fileSize;
        referUrl = b.referUrl;
        cookies = b.cookies;
    }

    public static Builder builder() {
        return new Builder();
    }

    public String getUrl() {
        return url;
    }

    public String getFileName() {
        return fileName;
    }

    /** A copy of the 20-byte cid, or null. */
    public byte[] getCid() {
        return cid == null ? null : cid.clone();
    }

    /** A copy of the 20-byte gcid, or null. */
    public byte[] getGcid() {
        return gcid == null ? null : gcid.clone();
    }

    /** The size in bytes, read as unsigned 64 bits. */
    public long getFileSize() {
        return fileSize;
    }

    public String getReferUrl() {
        return referUrl;
    }

    /** Cookies of the download; left out of {@link #toString}. */
    public String getCookies() {
        return cookies;
    }

    byte[] cidBytes() {
        return cid;
    }

    byte[] gcidBytes() {
        return gcid;
    }

    @Override
    public String toString() {
        return "TaskInfo{url=" + ServiceResult.quote(url) + ", fileName="
                + ServiceResult.quote(fileName) + ", cid=" + Hex.of(cid) + ", gcid="
                + Hex.of(gcid) + ", fileSize=" + Long.toUnsignedString(fileSize) + "}";
    }

    /** Builds a {@link TaskInfo}. */
    public static final class Builder {
        private String url;
        private String fileName;
        private byte[] cid;
        private byte[] gcid;
        private long fileSize;
        private String referUrl;
        private String cookies;

        private Builder() {}

        public Builder url(String value) {
            url = value;
            return this;
        }

        public Builder fileName(String value) {
            fileName = value;
            return this;
        }

        /** The 20-byte cid (copied), or null for none. */
        public Builder cid(byte[] value) {
            cid = twenty(value, "cid");
            return this;
        }

        /** The cid as 40 hex digits. */
        public Builder cidHex(String hex) {
            cid = twenty(Hex.parse(hex, "cid"), "cid");
            return this;
        }

        /** The 20-byte gcid (copied), or null for none. */
        public Builder gcid(byte[] value) {
            gcid = twenty(value, "gcid");
            return this;
        }

        /** The gcid as 40 hex digits. */
        public Builder gcidHex(String hex) {
            gcid = twenty(Hex.parse(hex, "gcid"), "gcid");
            return this;
        }

        /** The size in bytes (unsigned 64 bits). */
        public Builder fileSize(long value) {
            fileSize = value;
            return this;
        }

        public Builder referUrl(String value) {
            referUrl = value;
            return this;
        }

        public Builder cookies(String value) {
            cookies = value;
            return this;
        }

        public TaskInfo build() {
            return new TaskInfo(this);
        }

        private static byte[] twenty(byte[] value, String what) {
            if (value == null) return null;
            if (value.length != 20) {
                throw new IllegalArgumentException(what + " must be 20 bytes, not " + value.length);
            }
            return value.clone();
        }
    }
}
