// A push result is the number the wire format gives the step that failed,
// whatever the cause: an allocation that fails inside a push, at any point
// (buffer, frame copy, cipher, reply package, decoded texts and arrays, the
// reader's scratch buffer), gives its step's code, and the parser notes
// beside it that memory ran short (what the query client reads to return
// 2); a reply that is refused with memory to spare is never noted so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_package.h"
#include "qdvip_protocol.h"
#include "Package/HttpPackageParser/HttpPackageParser.h"
#include "support/shub_writer.h"
#include "support/test_support.h"

namespace {

std::string HttpReply(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Sealed(const std::vector<unsigned char> &plain) {
    std::vector<unsigned char> frame = plain;
    frame.resize(plain.size() + 16);
    int32_t length = static_cast<int32_t>(plain.size());
    EXPECT_EQ(qd_aes_encrypt(frame.data(), &length), 0);
    return std::string(frame.begin(), frame.begin() + length);
}

int32_t PushWhole(void *parser, const std::string &reply) {
    return QDVIP_PushPackageData(parser, reinterpret_cast<const unsigned char *>(reply.data()),
                                 static_cast<int32_t>(reply.size()));
}

struct Case {
    const char *name;
    bool hub;
    QDVIP_COMMAND_TYPE type;
    std::string reply;
    std::vector<int32_t> noMemory;  // the codes an exhausted heap gives, each at some point
};

std::vector<Case> Cases() {
    // Texts, a task array that grows, and one text longer than the reader's
    // scratch floor, so that its growth is among the allocations.
    std::string accelerate = R"({"message":")" + std::string(5000, 'm') +
                             R"(","mtfa":[{"desc":"a"},{"desc":"b"},{"desc":"c"}],"result":0})";
    return {
        {"VIP server reply",
         false,
         QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE,
         HttpReply(accelerate),
         // the reply package; its texts, arrays and the reader's buffer
         {QDVIP_PARSER_NO_KIND, QDVIP_PARSER_UNDECODABLE}},
        {"CDN hub reply",
         true,
         QDVIP_CMD_QUERY_VIP_CDN_RESPONSE,
         HttpReply(Sealed(qdtest::ShubPlainFrame(1004, qdtest::ShubReplyBody()))),
         // the frame copy, the cipher, the reply package, what it decodes
         {QDVIP_SHUB_PARSER_NO_MEMORY, QDVIP_SHUB_PARSER_NOT_DECRYPTED, QDVIP_SHUB_PARSER_NO_KIND,
          QDVIP_SHUB_PARSER_UNDECODABLE}},
    };
}

bool Contains(const std::vector<int32_t> &codes, int32_t code) {
    for (int32_t c : codes)
        if (c == code) return true;
    return false;
}

TEST(ParserResultCodes, EveryFailedAllocationGivesItsStepsCodeNotedAsMemory) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> seen;
        int covered = qdtest::ForEachAllocationFailure([&] {
            void *parser =
                c.hub ? QDVIP_CreateShubPackageParser() : QDVIP_CreateHttpPackageParser();
            if (parser == nullptr) return;
            QDVIP_PackageParserSetExpectCommandType(parser, c.type);
            const int32_t rc = PushWhole(parser, c.reply);
            const auto *record = static_cast<const HttpPackageParser *>(parser);
            if (rc == 0) {
                EXPECT_EQ(QDVIP_IsHavePackage(parser), 1);
                EXPECT_FALSE(HttpPackageParser_FailedForMemory(record));
            } else {
                EXPECT_TRUE(Contains(c.noMemory, rc)) << rc;
                EXPECT_GT(qd_alloc_get_stats().failures, 0u);
                EXPECT_TRUE(HttpPackageParser_FailedForMemory(record)) << rc;
                if (!Contains(seen, rc)) seen.push_back(rc);
                // Sticky until the reset, which forgets the cause too.
                EXPECT_EQ(PushWhole(parser, c.reply), rc);
                EXPECT_TRUE(HttpPackageParser_FailedForMemory(record));
                QDVIP_ResetPackageParser(parser);
                EXPECT_FALSE(HttpPackageParser_FailedForMemory(record));
            }
            QDVIP_DestroyPackageParser(parser);
            // A failed growth drops the reader's scratch buffer, which lives
            // for the process: make it exist again, as it did before the run.
            int capacity = 0;
            qd_json_read_string("\"\"", 2, nullptr, &capacity);
        });
        EXPECT_GT(covered, 5);
        EXPECT_EQ(seen.size(), c.noMemory.size()) << "every step's code met";
    }
}

TEST(ParserResultCodes, RefusedRepliesNeverClaimNoMemory) {
    const std::string cut = R"({"message":"m","mtfa":[{"desc":"a"})";
    std::vector<unsigned char> badCount = qdtest::ShubWriter().U16(0).U32(0x7FFFFFFF).b;
    struct Refusal {
        const char *name;
        bool hub;
        QDVIP_COMMAND_TYPE type;
        std::string reply;
        int32_t code;
    };
    const Refusal refusals[] = {
        {"status 404", false, QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE,
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", QDVIP_PARSER_NOT_OK_STATUS},
        {"no kind for the type", false, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE, HttpReply("{}"),
         QDVIP_PARSER_NO_KIND},
        {"cut JSON", false, QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, HttpReply(cut),
         QDVIP_PARSER_UNDECODABLE},
        {"not a frame", true, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE, HttpReply(std::string(13, 'x')),
         QDVIP_SHUB_PARSER_NOT_DECRYPTED},
        {"request type", true, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE,
         HttpReply(Sealed(qdtest::ShubPlainFrame(1003, qdtest::ShubReplyBody()))),
         QDVIP_SHUB_PARSER_NO_KIND},
        {"count past the body", true, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE,
         HttpReply(Sealed(qdtest::ShubPlainFrame(1004, badCount))), QDVIP_SHUB_PARSER_UNDECODABLE},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        void *parser = r.hub ? QDVIP_CreateShubPackageParser() : QDVIP_CreateHttpPackageParser();
        ASSERT_NE(parser, nullptr);
        QDVIP_PackageParserSetExpectCommandType(parser, r.type);
        EXPECT_EQ(PushWhole(parser, r.reply), r.code);
        EXPECT_FALSE(HttpPackageParser_FailedForMemory(static_cast<HttpPackageParser *>(parser)));
        QDVIP_DestroyPackageParser(parser);
    }
}

}  // namespace
