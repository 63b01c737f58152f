// Client settings: the version text, the identity setters and the flags
// they leave, the order of the identity checks that gate every service
// call, and the saved error number.
#include <cstring>

#include <gtest/gtest.h>

#include "client/ClientSettings.h"
#include "qdqvr.h"
#include "qdvip_api.h"

namespace {

// Sixteen bytes with no terminator, so this array can only be compared by length, as the memcmp
// over 16 bytes below does.
const unsigned char kPeerId[16] = {'0', '0', '1', '1', '2', '2', '3', '3',
                                   '4', '4', '5', '5', '6', '6', '7', '7'};

class ClientSettingsTest : public ::testing::Test {
protected:
    // The flag word is a global that the setters only add bits to, so a test would otherwise begin
    // with the bits left by the one before it. The stored texts are not reset here.
    void SetUp() override { g_ulEnvFlag = 0; }
};

}  // namespace

TEST_F(ClientSettingsTest, VersionIsFixedAndKeepsItsAddress) {
    const char *first = QDQVR_GetVersion();
    EXPECT_STREQ(first, "1.0.2.60");
    // On two const char pointers EXPECT_EQ compares the addresses, not the characters, so this
    // holds only if both calls return the same storage.
    EXPECT_EQ(QDQVR_GetVersion(), first);
}

TEST_F(ClientSettingsTest, SettersStoreTheValueAndSetTheirBit) {
    EXPECT_EQ(QDQVR_SetCorvaneVersion("7.12.3.456"), 0);
    EXPECT_EQ(g_ulEnvFlag, 1u);
    EXPECT_STREQ(g_szCorvaneVersion, "7.12.3.456");
    EXPECT_EQ(QDQVR_SetPeerId(kPeerId), 0);
    EXPECT_EQ(g_ulEnvFlag, 3u);
    EXPECT_EQ(std::memcmp(g_szPeerId, kPeerId, 16), 0);
    EXPECT_EQ(QDQVR_SetPartnerId("partner-9"), 0);
    EXPECT_EQ(g_ulEnvFlag, 7u);
    EXPECT_STREQ(g_szPartnerId, "partner-9");
    EXPECT_EQ(QDQVR_SetUserAccessToken("token-abc"), 0);
    EXPECT_EQ(g_ulEnvFlag, 15u);
    EXPECT_STREQ(g_szAccessToken, "token-abc");
}

TEST_F(ClientSettingsTest, MissingValuesAreRefusedAndStoreNothing) {
    // Stores a value first and then clears its bit, so that a refused setter which still wrote its
    // text or its flag would show up in the last two checks.
    QDQVR_SetPartnerId("kept");
    g_ulEnvFlag = 0;
    // Only the first byte is zero. The 'a' and 'b' after it show that the first byte alone decides
    // the refusal.
    const unsigned char zeroFirst[16] = {0, 'a', 'b'};
    EXPECT_EQ(QDQVR_SetCorvaneVersion(nullptr), 1);
    EXPECT_EQ(QDQVR_SetCorvaneVersion(""), 1);
    EXPECT_EQ(QDQVR_SetPeerId(nullptr), 1);
    EXPECT_EQ(QDQVR_SetPeerId(zeroFirst), 1);
    EXPECT_EQ(QDQVR_SetPartnerId(nullptr), 1);
    EXPECT_EQ(QDQVR_SetPartnerId(""), 1);
    EXPECT_EQ(QDQVR_SetUserAccessToken(nullptr), 1);
    EXPECT_EQ(QDQVR_SetUserAccessToken(""), 1);
    EXPECT_EQ(g_ulEnvFlag, 0u);
    EXPECT_STREQ(g_szPartnerId, "kept");
}

TEST_F(ClientSettingsTest, FlagsOnlyAccumulate) {
    QDQVR_SetCorvaneVersion("1.2.3.4");
    QDQVR_SetPeerId(kPeerId);
    QDQVR_SetPartnerId("p");
    QDQVR_SetUserAccessToken("t");
    ASSERT_EQ(g_ulEnvFlag, 15u);
    QDQVR_SetCorvaneVersion("");
    QDQVR_SetPeerId(nullptr);
    QDQVR_SetPartnerId("");
    QDQVR_SetUserAccessToken(nullptr);
    EXPECT_EQ(g_ulEnvFlag, 15u);
    // Setting a value again keeps the other bits.
    QDQVR_SetPartnerId("q");
    EXPECT_EQ(g_ulEnvFlag, 15u);
}

// Logging out: the clear wipes the whole token buffer and clears only the
// token's bit, so a VIP server call fails its check with 3 as before any
// token was set (a CDN call needs none); an empty text still gives 1 and
// changes nothing; a new token logs in again.
TEST_F(ClientSettingsTest, ClearingTheTokenLogsTheUserOut) {
    QDQVR_SetCorvaneVersion("1.2.3.4");
    QDQVR_SetPeerId(kPeerId);
    QDQVR_SetPartnerId("p");
    struct Step {
        const char *what;
        const char *token;  // null: the clear
        int32_t code;
        uint32_t flags;
        const char *held;
        int32_t http;
    };
    const Step steps[] = {
        {"set", "token-secret-1", 0, 15, "token-secret-1", 0},
        {"clear", nullptr, 0, 7, "", 3},
        {"clear again", nullptr, 0, 7, "", 3},
        {"set empty", "", 1, 7, "", 3},
        {"set again", "tok-2", 0, 15, "tok-2", 0},
        {"clear after a shorter token", nullptr, 0, 7, "", 3},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const int32_t code = step.token != nullptr ? QDQVR_SetUserAccessToken(step.token)
                                                   : QDQVR_ClearUserAccessToken();
        EXPECT_EQ(code, step.code);
        EXPECT_EQ(g_ulEnvFlag, step.flags);
        EXPECT_STREQ(g_szAccessToken, step.held);
        EXPECT_EQ(ClientSettings_CheckHttpIdentity(), step.http);
        EXPECT_EQ(ClientSettings_CheckCdnIdentity(), 0);
        if (step.token == nullptr) {
            EXPECT_EQ(g_lAccessTokenLength, 0);
            const char zeros[sizeof(g_szAccessToken)] = {0};
            EXPECT_EQ(std::memcmp(g_szAccessToken, zeros, sizeof(zeros)), 0) << "not wiped";
        }
    }
}

// Every combination of supplied values (bits: 1 version, 2 peer id,
// 4 partner id, 8 token) and what each form of the check answers.
TEST_F(ClientSettingsTest, IdentityChecksAndTheirOrder) {
    struct Row {
        uint32_t flags;
        int32_t http;
        int32_t cdn;
    };
    // The HTTP check asks for the peer id (4), then the partner id (6), then the token (3), while
    // the CDN check asks for the peer id (4), then the version (5). For example, flags 10 is peer
    // id and token: HTTP answers 6 for the partner id, CDN answers 5 for the version.
    const Row rows[] = {
        {0, 4, 4},  {1, 4, 4},  {2, 6, 5},  {3, 6, 0},  {4, 4, 4},  {5, 4, 4},
        {6, 3, 5},  {7, 3, 0},  {8, 4, 4},  {9, 4, 4},  {10, 6, 5}, {11, 6, 0},
        {12, 4, 4}, {13, 4, 4}, {14, 0, 5}, {15, 0, 0},
    };
    for (const Row &row : rows) {
        g_ulEnvFlag = row.flags;
        EXPECT_EQ(ClientSettings_CheckHttpIdentity(), row.http) << "flags " << row.flags;
        EXPECT_EQ(ClientSettings_CheckCdnIdentity(), row.cdn) << "flags " << row.flags;
    }
}

TEST_F(ClientSettingsTest, ErrorNumberReadsTheSavedValue) {
    EXPECT_EQ(QDQVR_GetErrorNo(), 0);
    g_lErrorNo = 111;
    EXPECT_EQ(QDQVR_GetErrorNo(), 111);
    // SetUp does not reset this global, and the first check of this test needs it to be 0.
    g_lErrorNo = 0;
}
