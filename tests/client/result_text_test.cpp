// The result codes in words: every code of the query client has its own
// short fixed text, and any other value gets one text for unknown codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "qdqvr.h"

namespace {

// Every code the QDQVR_* calls return, with a word its text must hold so
// that a text cannot drift to another code's meaning.
struct Case {
    int32_t code;
    const char *word;
};

constexpr Case kCodes[] = {
    {QDQVR_OK, "success"},
    {QDQVR_E_ARGUMENT, "argument"},
    {QDQVR_E_NOMEM, "memory"},
    {QDQVR_E_NO_TOKEN, "token"},
    {QDQVR_E_NO_PEERID, "peer id"},
    {QDQVR_E_NO_VERSION, "version"},
    {QDQVR_E_NO_PARTNERID, "partner id"},
    {QDQVR_E_REPLY, "reply"},
    {QDQVR_E_NOT_COMMITTED, "commit"},
    {QDQVR_E_CONNECT, "connect"},
    {QDQVR_E_RESOLVE, "resolve"},
    {QDQVR_E_ADDRESS_TYPE, "address"},
    {QDQVR_E_SOCKET, "socket"},
    {QDQVR_E_SEND, "send"},
    {QDQVR_E_NOT_CONNECTED, "connection"},
    {QDQVR_E_RECEIVE, "receiv"},
    {QDQVR_E_CLOSED, "closed"},
    {QDQVR_E_CANCELLED, "cancel"},
    {QDQVR_E_TOO_LONG, "too long"},
};

TEST(ResultText, EveryCodeHasItsOwnShortText) {
    const std::string unknown = QDQVR_StrError(-12345);
    std::set<std::string> seen;
    for (const Case &c : kCodes) {
        const char *text = QDQVR_StrError(c.code);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_NE(std::strstr(text, c.word), nullptr) << c.code << ": " << text;
        EXPECT_NE(text, unknown) << c.code;
        EXPECT_LT(std::strlen(text), 100u) << c.code;
        EXPECT_TRUE(seen.insert(text).second) << c.code << " repeats " << text;
        // Fixed text: the same address on every call.
        EXPECT_EQ(QDQVR_StrError(c.code), text) << c.code;
    }
}

TEST(ResultText, ValuesOutsideTheTableShareTheUnknownText) {
    const char *unknown = QDQVR_StrError(9);
    EXPECT_STREQ(unknown, "unknown result code");
    // Neighbours of the two ranges, the server's own result codes (which
    // travel in records, never as call results) and the extremes.
    for (int32_t code : {-1, 9, 100, 111, 200, 401, 1000, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(QDQVR_StrError(code), unknown) << code;
    }
}

}  // namespace
