// The process-wide client identity: empty at load, bounded copies that keep
// every buffer terminated and clear what a longer earlier value left.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qdvip_api.h"

namespace {

bool ZeroFrom(const char *buffer, size_t from, size_t size) {
    for (size_t i = from; i < size; ++i) {
        if (buffer[i] != '\0') return false;
    }
    return true;
}

// Runs first in this executable: nothing has been set yet.
TEST(ClientIdentity, EmptyAtLoad) {
    EXPECT_TRUE(ZeroFrom(g_szCorvaneVersion, 0, sizeof(g_szCorvaneVersion)));
    EXPECT_TRUE(ZeroFrom(g_szPeerId, 0, sizeof(g_szPeerId)));
    EXPECT_TRUE(ZeroFrom(g_szPartnerId, 0, sizeof(g_szPartnerId)));
    EXPECT_TRUE(ZeroFrom(g_szAccessToken, 0, sizeof(g_szAccessToken)));
    EXPECT_EQ(g_lPartnerIdLength, 0);
    EXPECT_EQ(g_lAccessTokenLength, 0);
}

TEST(ClientIdentity, CountedTextsAreCutTerminatedAndCleared) {
    struct Setter {
        const char *name;
        void (*set)(const char *);
        char *buffer;
        int32_t *length;
    };
    const Setter setters[] = {
        {"partner id", QDVIP_SetPartnerId, g_szPartnerId, &g_lPartnerIdLength},
        {"access token", QDVIP_SetUserAccessToken, g_szAccessToken, &g_lAccessTokenLength},
    };
    struct Case {
        size_t length;
        int32_t counted;  // the length global: an upper bound of the kept text
        size_t kept;
    };
    const Case cases[] = {{10, 10, 10},       {3, 3, 3},          {1023, 1023, 1023},
                          {1024, 1024, 1023}, {2000, 1024, 1023}, {0, 0, 0}};
    for (const Setter &s : setters) {
        SCOPED_TRACE(s.name);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.length);
            std::string text;
            for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
            s.set(text.c_str());
            EXPECT_EQ(*s.length, c.counted);
            EXPECT_EQ(std::string(s.buffer, c.kept), text.substr(0, c.kept));
            EXPECT_TRUE(ZeroFrom(s.buffer, c.kept, 1024));  // terminated, no earlier bytes left
        }
        s.set("kept");
        s.set(nullptr);  // changes nothing
        EXPECT_STREQ(s.buffer, "kept");
        EXPECT_EQ(*s.length, 4);
    }
}

TEST(ClientIdentity, VersionIsCutToStayTerminated) {
    QDVIP_SetCorvaneVersion(std::string(100, '9').c_str());
    EXPECT_EQ(std::string(g_szCorvaneVersion), std::string(63, '9'));
    QDVIP_SetCorvaneVersion("1.2.3.4");
    EXPECT_STREQ(g_szCorvaneVersion, "1.2.3.4");
    EXPECT_TRUE(ZeroFrom(g_szCorvaneVersion, 7, sizeof(g_szCorvaneVersion)));
    QDVIP_SetCorvaneVersion(nullptr);
    EXPECT_STREQ(g_szCorvaneVersion, "1.2.3.4");
}

// Every identity text that is cut is cut on a UTF-8 character boundary:
// "文" (three bytes) repeated past each buffer keeps whole characters
// only, the rest of the buffer zero; the length global still counts the
// text as given.
TEST(ClientIdentity, CutsKeepWholeCharacters) {
    std::string wen;
    for (int i = 0; i < 700; ++i) wen += "\xE6\x96\x87";
    struct Case {
        const char *name;
        void (*set)(const char *);
        char *buffer;
        size_t size;
        int32_t *length;
    };
    const Case cases[] = {
        {"version", QDVIP_SetCorvaneVersion, g_szCorvaneVersion, sizeof g_szCorvaneVersion,
         nullptr},
        {"partner id", QDVIP_SetPartnerId, g_szPartnerId, sizeof g_szPartnerId,
         &g_lPartnerIdLength},
        {"access token", QDVIP_SetUserAccessToken, g_szAccessToken, sizeof g_szAccessToken,
         &g_lAccessTokenLength},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.set(std::string(c.size + 5, 'x').c_str());  // an earlier, longer value
        c.set(wen.c_str());
        const size_t kept = c.size - 1;  // 63 and 1023: multiples of 3, between characters
        EXPECT_EQ(std::string(c.buffer), wen.substr(0, kept));
        EXPECT_TRUE(ZeroFrom(c.buffer, kept, c.size));
        if (c.length != nullptr) {
            EXPECT_EQ(*c.length, static_cast<int32_t>(c.size));
        }
        // One byte in front moves every boundary: the last character would
        // be cut, and goes whole.
        c.set(("y" + wen).c_str());
        EXPECT_EQ(std::string(c.buffer), "y" + wen.substr(0, kept - 3));
        EXPECT_TRUE(ZeroFrom(c.buffer, kept - 2, c.size));
    }
}

TEST(ClientIdentity, PeerIdKeepsAllSixteenBytes) {
    unsigned char peer[16];
    for (int i = 0; i < 16; ++i) peer[i] = static_cast<unsigned char>(0xF0 + i);
    peer[4] = 0;  // a zero inside: the text form ends there, the bytes stay
    std::memset(g_szPeerId, 'x', sizeof(g_szPeerId));
    QDVIP_SetPeerId(peer);
    EXPECT_EQ(std::memcmp(g_szPeerId, peer, 16), 0);
    EXPECT_EQ(g_szPeerId[16], '\0');
    EXPECT_EQ(std::strlen(g_szPeerId), 4u);
    QDVIP_SetPeerId(nullptr);
    EXPECT_EQ(std::memcmp(g_szPeerId, peer, 16), 0);
}

}  // namespace
