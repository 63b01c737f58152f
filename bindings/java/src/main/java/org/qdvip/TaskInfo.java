package org.qdvip;

/**
 * The description of one download, from which {@link QdvipClient#createTask}
 * makes a querying task. Immutable; made with {@link #builder()}. Every
 * field is optional: texts default to none (sent empty), cid and gcid to
 * absent, the size to 0.
 *
 * <p>The builder refuses, with {@link IllegalArgumentException} naming the
 * field, what the service cannot take: a text with a control character
 * (U+0000 to U+001F, U+007F) or an unpaired surrogate, hex with anything
 * but ASCII hex digits, a cid or gcid not of 20 bytes, a negative size.
 *
 * <p>The builder sets no length bound; what the library does with a long
 * text, counted in bytes of UTF-8, when {@link QdvipClient#createTask}
 * copies it:
 * <ul>
 * <li>a URL of 1024 bytes or more is refused with
 *     {@link QdvipException#E_TOO_LONG} (110): a cut URL would name
 *     another resource;
 * <li>a refer URL of 1024 bytes or more is sent empty (a cut one would
 *     name another page);
 * <li>cookies of 1024 bytes or more keep, in their order, the whole
 *     {@code name=value} pairs that fit in 1023 bytes, joined by
 *     {@code "; "} (a pair that does not fit is dropped; cookies that fit
 *     are sent as they are);
 * <li>a file name is cut to at most 127 bytes, never inside a character.
 * </ul>
 * The refer URL and cookies travel only in collect reports.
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

    /**
     * A builder with every field unset.
     *
     * @return a new builder
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * The download's URL.
     *
     * @return the URL, or null
     */
    public String getUrl() {
        return url;
    }

    /**
     * The file's name.
     *
     * @return the name, or null
     */
    public String getFileName() {
        return fileName;
    }

    /**
     * The content id.
     *
     * @return a copy of the 20-byte cid, or null
     */
    public byte[] getCid() {
        return cid == null ? null : cid.clone();
    }

    /**
     * The global content id.
     *
     * @return a copy of the 20-byte gcid, or null
     */
    public byte[] getGcid() {
        return gcid == null ? null : gcid.clone();
    }

    /**
     * The file's size.
     *
     * @return the size in bytes, 0 or more
     */
    public long getFileSize() {
        return fileSize;
    }

    /**
     * The page the download was started from.
     *
     * @return the refer URL, or null
     */
    public String getReferUrl() {
        return referUrl;
    }

    /**
     * The download's cookies; left out of {@link #toString}.
     *
     * @return the cookies, or null
     */
    public String getCookies() {
        return cookies;
    }

    byte[] cidBytes() {
        return cid;
    }

    byte[] gcidBytes() {
        return gcid;
    }

    /** @return the fields but the refer URL and cookies */
    @Override
    public String toString() {
        return "TaskInfo{url=" + ServiceResult.quote(url) + ", fileName="
                + ServiceResult.quote(fileName) + ", cid=" + Hex.of(cid) + ", gcid="
                + Hex.of(gcid) + ", fileSize=" + unsigned(fileSize) + "}";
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

        /**
         * The download's URL; {@code createTask} refuses one of 1024 bytes
         * of UTF-8 or more with 110.
         *
         * @param value the URL, or null
         * @return this builder
         * @throws IllegalArgumentException for a control character or an
         *     unpaired surrogate in it
         */
        public Builder url(String value) {
            Native.checkServiceText(value, "url");
            url = value;
            return this;
        }

        /**
         * The file's name; the library keeps at most 127 bytes of its
         * UTF-8, cut on a character boundary.
         *
         * @param value the name, or null
         * @return this builder
         * @throws IllegalArgumentException for a control character or an
         *     unpaired surrogate in it
         */
        public Builder fileName(String value) {
            Native.checkServiceText(value, "file name");
            fileName = value;
            return this;
        }

        /**
         * The content id.
         *
         * @param value the 20-byte cid (copied), or null for none
         * @return this builder
         * @throws IllegalArgumentException when not 20 bytes
         */
        public Builder cid(byte[] value) {
            cid = twenty(value, "cid");
            return this;
        }

        /**
         * The content id as hex.
         *
         * @param hex 40 ASCII hex digits, either case, or null for none
         * @return this builder
         * @throws IllegalArgumentException for anything else
         */
        public Builder cidHex(String hex) {
            cid = twenty(Hex.parse(hex, "cid"), "cid");
            return this;
        }

        /**
         * The global content id.
         *
         * @param value the 20-byte gcid (copied), or null for none
         * @return this builder
         * @throws IllegalArgumentException when not 20 bytes
         */
        public Builder gcid(byte[] value) {
            gcid = twenty(value, "gcid");
            return this;
        }

        /**
         * The global content id as hex.
         *
         * @param hex 40 ASCII hex digits, either case, or null for none
         * @return this builder
         * @throws IllegalArgumentException for anything else
         */
        public Builder gcidHex(String hex) {
            gcid = twenty(Hex.parse(hex, "gcid"), "gcid");
            return this;
        }

        /**
         * The file's size. A size that is not known is not a negative
         * number (Android's -1 would be sent as 2^64 - 1): leave it unset.
         *
         * @param value the size in bytes, 0 or more
         * @return this builder
         * @throws IllegalArgumentException when negative
         */
        public Builder fileSize(long value) {
            if (value < 0) throw new IllegalArgumentException("file size is negative: " + value);
            fileSize = value;
            return this;
        }

        /**
         * The page the download was started from; one of 1024 bytes of
         * UTF-8 or more is sent empty.
         *
         * @param value the refer URL, or null
         * @return this builder
         * @throws IllegalArgumentException for a control character or an
         *     unpaired surrogate in it
         */
        public Builder referUrl(String value) {
            Native.checkServiceText(value, "refer URL");
            referUrl = value;
            return this;
        }

        /**
         * The download's cookies; of 1024 bytes of UTF-8 or more, the whole
         * {@code name=value} pairs that fit in 1023 bytes are sent.
         *
         * @param value the cookies, or null
         * @return this builder
         * @throws IllegalArgumentException for a control character or an
         *     unpaired surrogate in it
         */
        public Builder cookies(String value) {
            Native.checkServiceText(value, "cookies");
            cookies = value;
            return this;
        }

        /**
         * The description as set so far.
         *
         * @return a new immutable description
         */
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

    // Long.toUnsignedString is API 26 on Android: the same text for API 21.
    static String unsigned(long v) {
        if (v >= 0) return Long.toString(v);
        long tens = (v >>> 1) / 5;
        return Long.toString(tens) + (v - tens * 10);
    }
}
