package org.qdvip;

/** One VIP server of the high speed channel: its URL and cookie (either may be null). */
public final class VipServer {
    private final String url;
    private final String cookie;

    VipServer(String url, String cookie) {
        this.url = url;
        this.cookie = cookie;
    }

    /**
     * The server's URL.
     *
     * @return the URL, or null
     */
    public String getUrl() {
        return url;
    }

    /**
     * The cookie to send with requests to the server's URL.
     *
     * @return the cookie, or null
     */
    public String getCookie() {
        return cookie;
    }

    @Override
    public String toString() {
        return "VipServer{url=" + ServiceResult.quote(url) + ", cookie="
                + ServiceResult.quote(cookie) + "}";
    }
}
