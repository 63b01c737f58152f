package org.qdvip;

/** One VIP server of the high speed channel: its URL and cookie (either may be null). */
public final class VipServer {
    private final String url;
    private final String cookie;

    VipServer(String url, String cookie) {
        this.url = url;
        this.cookie = cookie;
    }

    public String getUrl() {
        return url;
    }

    public String getCookie() {
        return cookie;
    }

    @Override
    public String toString() {
        return "VipServer{url=" + ServiceResult.quote(url) + ", cookie="
                + ServiceResult.quote(cookie) + "}";
    }
}
