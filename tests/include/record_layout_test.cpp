// Size, alignment and field offsets of every public record, pinned for the
// two ABIs the suite runs on: LP64 (this machine's x86-64, and aarch64) and
// 32-bit ARM EABI (arm-linux-gnueabihf), where pointers and long are 4 bytes but 64-bit
// integers keep their 8-byte alignment, so padding appears before each
// int64/uint64 field that follows a 4-byte-aligned end. A host built against
// the headers depends on every number below; a change is an ABI break.
//
// Each expected value was worked out from the field order and these rules,
// not read back from a build.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qd_codec.h"
#include "qd_crypto.h"
#include "qdqvr.h"
#include "qdvip_package.h"
#include "qdvip_types.h"

namespace {

// Pointer width alone picks the column: 8 bytes means LP64, and every other width falls to the
// 32-bit numbers. That choice does not prove the build follows either ABI, so BuildIsLp64OrArmEabi
// and BuildIsOneOfTheThreeTestedWidths check it on their own.
constexpr bool kLp64 = sizeof(void *) == 8;

// One number for each ABI.
struct Pair {
    // The macros below fill the two numbers by position, LP64 first. Swapped numbers would still
    // compile and show up only as failed expectations.
    size_t lp64;
    size_t eabi32;
    // Sizes, alignments and offsets all pass through here, so the tables need no conditional rows.
    // A pair of {8, 4} gives 8 on a 64-bit build and 4 on a 32-bit one.
    size_t Expected() const { return kLp64 ? lp64 : eabi32; }
};

// One member's row: the offset the compiler gave it in this build beside the two worked out by
// hand.
struct Field {
    const char *name;
    size_t offset;
    Pair expected;
};

// The type is reduced to plain numbers and names here, so records of unrelated types fit in one
// vector and a single loop can check them.
struct Record {
    const char *name;
    size_t size;
    size_t align;
    Pair expected_size;
    Pair expected_align;
    // The loop sees only the members listed, so a new member needs its own FIELD entry. One that
    // fits into existing padding moves nothing else: a byte placed at offset 9 of
    // AccelerateTaskEntry, between byExist at 8 and wCode at 10, would leave the size and the
    // other offsets as they are.
    std::vector<Field> fields;
};

// This has to be a macro, since offsetof and the stringizing operator both need the type and
// member as source tokens.
#define FIELD(T, f, lp64, eabi32)            \
    Field {                                  \
#f, offsetof(T, f), { lp64, eabi32 } \
    }
// Both sizes come first, then both alignments. VipServerEntry's 16, 8, 8, 4 therefore reads as
// size 16 or 8 and alignment 8 or 4. The variable arguments let a row bring as many FIELD entries
// as it needs; they expand to braced Field values that initialize the vector.
#define RECORD(T, size64, size32, align64, align32, ...)                                   \
    Record {                                                                               \
#T, sizeof(T), alignof(T), {size64, size32 }, {align64, align32 }, { __VA_ARGS__ } \
    }

// The checks are EXPECT, not ASSERT, so one run reports every mismatch. A member inserted into the
// middle of a record shows up as a series of shifted offsets, and the first of them tells where
// the layout changed.
void ExpectLayouts(const std::vector<Record> &records) {
    for (const Record &r : records) {
        // Tail padding shows only in the size. The last field of VipPeerEntry ends at byte 44, yet
        // the elements of an array of them lie 48 bytes apart.
        EXPECT_EQ(r.size, r.expected_size.Expected()) << "sizeof(" << r.name << ")";
        // A 64-bit integer member keeps a record 8-aligned on both ABIs, while a record with
        // pointers and smaller members drops to 4 on 32-bit ARM. AccelerateTaskEntry (8 and 8) and
        // VipServerEntry (8 and 4) show the two cases.
        EXPECT_EQ(r.align, r.expected_align.Expected()) << "alignof(" << r.name << ")";
        for (const Field &f : r.fields) {
            // The message carries the record's name as well, because members such as pszMessage
            // and lResult occur in several records.
            EXPECT_EQ(f.offset, f.expected.Expected())
                << "offsetof(" << r.name << ", " << f.name << ")";
        }
    }
}

}  // namespace

// The expectations hold only for the two ABIs above; anything else (i386,
// where int64 members are 4-aligned, or an ILP32 ABI with 64-bit long) must
// get its own column rather than silently fail the tables.
TEST(RecordLayout, BuildIsLp64OrArmEabi) {
    // The char ends at byte 1, so v lands on the first multiple of its alignment inside a struct.
    // That is 8 on the two supported ABIs and would be 4 where such members are 4-aligned.
    struct Probe {
        char c;
        int64_t v;
    };
    // This one is an ASSERT because no column can apply to another pointer width, which makes the
    // remaining checks pointless.
    ASSERT_TRUE(sizeof(void *) == 8 || sizeof(void *) == 4);
    // Holds as 8 and 8 on LP64 and as 4 and 4 on ARM EABI. It rejects 64-bit ABIs that keep long
    // at 4 bytes, and 32-bit ones that widen it to 8.
    EXPECT_EQ(sizeof(long), sizeof(void *));
    EXPECT_EQ(offsetof(Probe, v), 8u);
    // ARM toolchains can be told to pack an enum into as few bytes as its values need. The tables
    // count this one as 4 bytes, so such a build has to fail here.
    EXPECT_EQ(sizeof(QDVIP_COMMAND_TYPE), 4u);
#if defined(__arm__)
    // Ties the column chosen by pointer width to the architecture the compiler names.
    EXPECT_FALSE(kLp64);
#endif
}

// Offsets follow from adding up the members before them. In QDVIP_QUERY_RESOURCE_TASK_INFO six
// pointers take 48 or 24 bytes; both are multiples of 8, so ullFileSize follows without a gap and
// the totals are 56 and 32. In QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE the 32-bit
// pszVerifyInfo ends at 20, so llCapacity moves up to 24.
TEST(RecordLayout, SharedTypes) {
    // ShubPackageHeader has the same numbers in both columns because it holds no member wider than
    // 4 bytes: four of 4 and two of 2 make 20. BaseShubPackage embeds it, so a change here moves
    // that record's size too.
    ExpectLayouts({
        RECORD(QDVIP_QUERY_RESOURCE_TASK_INFO, 56, 32, 8, 8,
               FIELD(QDVIP_QUERY_RESOURCE_TASK_INFO, pszUrl, 0, 0),
               FIELD(QDVIP_QUERY_RESOURCE_TASK_INFO, pszReferUrl, 8, 4),
               FIELD(QDVIP_QUERY_RESOURCE_TASK_INFO, pszCookies, 16, 8),
               FIELD(QDVIP_QUERY_RESOURCE_TASK_INFO, pszFileName, 24, 12),
               FIELD(QDVIP_QUERY_RESOURCE_TASK_INFO, pbCid, 32, 16),
               FIELD(QDVIP_QUERY_RESOURCE_TASK_INFO, pbGcid, 40, 20),
               FIELD(QDVIP_QUERY_RESOURCE_TASK_INFO, ullFileSize, 48, 24)),
        RECORD(ShubPackageHeader, 20, 20, 4, 4, FIELD(ShubPackageHeader, ulProtocolVersion, 0, 0),
               FIELD(ShubPackageHeader, ulSequence, 4, 4), FIELD(ShubPackageHeader, ulLength, 8, 8),
               FIELD(ShubPackageHeader, ulClientVersion, 12, 12),
               FIELD(ShubPackageHeader, usReserved, 16, 16),
               FIELD(ShubPackageHeader, usCommandType, 18, 18)),
        // 44 bytes of fields, rounded up to the uint64's alignment.
        RECORD(VipPeerEntry, 48, 48, 8, 8, FIELD(VipPeerEntry, abPeerId, 0, 0),
               FIELD(VipPeerEntry, ullPeerIp, 16, 16), FIELD(VipPeerEntry, usTcpPort, 24, 24),
               FIELD(VipPeerEntry, usUdpPort, 26, 26), FIELD(VipPeerEntry, ulResLevel, 28, 28),
               FIELD(VipPeerEntry, ulResUseLevel, 32, 32),
               FIELD(VipPeerEntry, ulCapability, 36, 36), FIELD(VipPeerEntry, ulCdnType, 40, 40)),
        RECORD(VipServerEntry, 16, 8, 8, 4, FIELD(VipServerEntry, pszVipUrl, 0, 0),
               FIELD(VipServerEntry, pszCookie, 8, 4)),
        RECORD(AccelerateTaskEntry, 24, 16, 8, 8, FIELD(AccelerateTaskEntry, llNeeded, 0, 0),
               FIELD(AccelerateTaskEntry, byExist, 8, 8), FIELD(AccelerateTaskEntry, wCode, 10, 10),
               FIELD(AccelerateTaskEntry, pszDesc, 16, 12)),
        // 32-bit: 4 bytes of padding after pszMessage (12 -> 16) and 4 at
        // the end (52 -> 56) give the same size as LP64.
        RECORD(QDVIP_COMMIT_ACCELERATE_RESPONSE, 56, 56, 8, 8,
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, lResult, 0, 0),
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, lTokenError, 4, 4),
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, pszMessage, 8, 8),
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, llCapacity, 16, 16),
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, llRemain, 24, 24),
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, llNeeded, 32, 32),
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, wReserved, 40, 40),
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, lTaskCount, 44, 44),
               FIELD(QDVIP_COMMIT_ACCELERATE_RESPONSE, pTasks, 48, 48)),
        RECORD(QDVIP_QUERY_VIP_SERVER_RESPONSE, 40, 20, 8, 4,
               FIELD(QDVIP_QUERY_VIP_SERVER_RESPONSE, lResult, 0, 0),
               FIELD(QDVIP_QUERY_VIP_SERVER_RESPONSE, pszMessage, 8, 4),
               FIELD(QDVIP_QUERY_VIP_SERVER_RESPONSE, lTokenError, 16, 8),
               FIELD(QDVIP_QUERY_VIP_SERVER_RESPONSE, pszVipUrl, 24, 12),
               FIELD(QDVIP_QUERY_VIP_SERVER_RESPONSE, pszCookie, 32, 16)),
        RECORD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, 88, 64, 8, 8,
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, lResult, 0, 0),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, lTokenError, 4, 4),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, wCode, 8, 8),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, pszMessage, 16, 12),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, pszVerifyInfo, 24, 16),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, llCapacity, 32, 24),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, llRemain, 40, 32),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, llNeeded, 48, 40),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, lPeerCount, 56, 48),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, pPeers, 64, 52),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, lServerCount, 72, 56),
               FIELD(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE, pServers, 80, 60)),
        RECORD(VipResourceEntry, 32, 20, 8, 4, FIELD(VipResourceEntry, ulCode, 0, 0),
               FIELD(VipResourceEntry, lPeerCount, 4, 4), FIELD(VipResourceEntry, pPeers, 8, 8),
               FIELD(VipResourceEntry, lServerCount, 16, 12),
               FIELD(VipResourceEntry, pServers, 24, 16)),
        RECORD(QDVIP_QUERY_VIP_RESOURCE_RESPONSE, 16, 12, 8, 4,
               FIELD(QDVIP_QUERY_VIP_RESOURCE_RESPONSE, usResult, 0, 0),
               FIELD(QDVIP_QUERY_VIP_RESOURCE_RESPONSE, lResourceCount, 4, 4),
               FIELD(QDVIP_QUERY_VIP_RESOURCE_RESPONSE, pResources, 8, 8)),
    });
}

// The package records nest, each with its base as the first member at offset 0, so a pointer to
// the outer record can be converted to a pointer to its base. The sizes carry over: BasePackage is
// 32 or 16 bytes, which is where pfnEncodeHeader starts, and BaseHttpPackage is 72 or 40, which is
// where pfnEncodeShubBody starts. A member added to BasePackage therefore shifts the members of
// both records built on it.
TEST(RecordLayout, PackageModelAndParsers) {
    // From offset 56 on, ResourceTaskItem is four pairs of a length and a pointer. Each pair takes
    // 16 bytes on LP64 and 8 on 32-bit, giving 56 + 64 = 120 and 56 + 32 = 88. HttpPackageParser
    // opens with nine pointers, 72 or 36 bytes; its seven trailing 4-byte members end at 116,
    // rounded up to 120, or exactly at 72.
    ExpectLayouts({
        RECORD(BasePackage, 32, 16, 8, 4, FIELD(BasePackage, pfnDestroy, 0, 0),
               FIELD(BasePackage, pfnGetEncodeLength, 8, 4), FIELD(BasePackage, pfnEncode, 16, 8),
               FIELD(BasePackage, lRefCount, 24, 12)),
        RECORD(BaseHttpPackage, 72, 40, 8, 4, FIELD(BaseHttpPackage, stBase, 0, 0),
               FIELD(BaseHttpPackage, pfnEncodeHeader, 32, 16),
               FIELD(BaseHttpPackage, pfnEncodeBody, 40, 20),
               FIELD(BaseHttpPackage, pfnDecode, 48, 24),
               FIELD(BaseHttpPackage, lEncodeLengthValid, 56, 28),
               FIELD(BaseHttpPackage, usEncodeLength, 60, 32),
               FIELD(BaseHttpPackage, pszHost, 64, 36)),
        // LP64: 108 bytes of fields rounded up to 112; 32-bit needs no tail.
        RECORD(BaseShubPackage, 112, 68, 8, 4, FIELD(BaseShubPackage, stHttp, 0, 0),
               FIELD(BaseShubPackage, pfnEncodeShubBody, 72, 40),
               FIELD(BaseShubPackage, pfnDecodeShubBody, 80, 44),
               FIELD(BaseShubPackage, stHeader, 88, 48)),
        RECORD(HttpPackageFactory, 8, 4, 8, 4, FIELD(HttpPackageFactory, pfnCreate, 0, 0)),
        // Both: 4 bytes of padding before ullFileSize (44 -> 48); then each
        // pointer after a 2-byte length is padded to its own alignment.
        RECORD(ResourceTaskItem, 120, 88, 8, 8, FIELD(ResourceTaskItem, sCidLength, 0, 0),
               FIELD(ResourceTaskItem, abCid, 2, 2), FIELD(ResourceTaskItem, sGcidLength, 22, 22),
               FIELD(ResourceTaskItem, abGcid, 24, 24),
               FIELD(ResourceTaskItem, ullFileSize, 48, 48),
               FIELD(ResourceTaskItem, sFileNameLength, 56, 56),
               FIELD(ResourceTaskItem, pszFileName, 64, 60),
               FIELD(ResourceTaskItem, sUrlLength, 72, 64), FIELD(ResourceTaskItem, pszUrl, 80, 68),
               FIELD(ResourceTaskItem, sReferUrlLength, 88, 72),
               FIELD(ResourceTaskItem, pszReferUrl, 96, 76),
               FIELD(ResourceTaskItem, sCookiesLength, 104, 80),
               FIELD(ResourceTaskItem, pszCookies, 112, 84)),
        RECORD(HttpPackageParser, 120, 72, 8, 4, FIELD(HttpPackageParser, pfnPushData, 0, 0),
               FIELD(HttpPackageParser, pfnPopPackage, 8, 4),
               FIELD(HttpPackageParser, pfnReset, 16, 8),
               FIELD(HttpPackageParser, pfnIsHaveData, 24, 12),
               FIELD(HttpPackageParser, pfnIsHavePackage, 32, 16),
               FIELD(HttpPackageParser, pfnDestroy, 40, 20),
               FIELD(HttpPackageParser, pfnCreatePackage, 48, 24),
               FIELD(HttpPackageParser, pFactory, 56, 28),
               FIELD(HttpPackageParser, pPackage, 64, 32),
               FIELD(HttpPackageParser, eExpectCommandType, 72, 36),
               FIELD(HttpPackageParser, pbBuffer, 80, 40),
               FIELD(HttpPackageParser, lBufferSize, 88, 44),
               FIELD(HttpPackageParser, lDataLength, 92, 48),
               FIELD(HttpPackageParser, lDataOffset, 96, 52),
               FIELD(HttpPackageParser, lState, 100, 56),
               FIELD(HttpPackageParser, lHttpResponseValue, 104, 60),
               FIELD(HttpPackageParser, lContentLength, 108, 64),
               FIELD(HttpPackageParser, lKeepAlive, 112, 68)),
    });
}

// HubConnection is nearly the same on both ABIs: usPort ends at 130, stAddr starts at the next
// multiple of 4, 132, and its 16 bytes plus the 4 of lSocket reach 152. That is already a multiple
// of 8, so pParser needs no gap and only its own width separates 160 from 156. QDQVR_SOCKADDR_IN
// has the offsets of the Linux sockaddr_in.
TEST(RecordLayout, QueryClient) {
    // Member order alone changes sizes. QDQVR_QUERY_VIP_SERVER_RESULT puts lTokenError right after
    // lResult and takes 32 bytes on LP64, while QDVIP_QUERY_VIP_SERVER_RESPONSE has the message
    // pointer between them and takes 40; on 32-bit both take 20. In QDQVR_ACCELERATE_PAY_STATUS
    // the 32-bit fields end at 68 and round up to 72, so the two ABIs agree.
    ExpectLayouts({
        RECORD(QDQVR_SOCKADDR_IN, 16, 16, 4, 4, FIELD(QDQVR_SOCKADDR_IN, usFamily, 0, 0),
               FIELD(QDQVR_SOCKADDR_IN, usPort, 2, 2), FIELD(QDQVR_SOCKADDR_IN, ulAddr, 4, 4),
               FIELD(QDQVR_SOCKADDR_IN, abZero, 8, 8)),
        RECORD(HubConnection, 160, 156, 8, 4, FIELD(HubConnection, szHost, 0, 0),
               FIELD(HubConnection, usPort, 128, 128), FIELD(HubConnection, stAddr, 132, 132),
               FIELD(HubConnection, lSocket, 148, 148), FIELD(HubConnection, pParser, 152, 152)),
        RECORD(QDQVR_SERVER_ADDRESS, 16, 8, 8, 4, FIELD(QDQVR_SERVER_ADDRESS, pszHost, 0, 0),
               FIELD(QDQVR_SERVER_ADDRESS, usPort, 8, 4)),
        RECORD(QDQVR_TRACE_EVENT, 64, 40, 8, 4, FIELD(QDQVR_TRACE_EVENT, lKind, 0, 0),
               FIELD(QDQVR_TRACE_EVENT, pszHost, 8, 4), FIELD(QDQVR_TRACE_EVENT, usPort, 16, 8),
               FIELD(QDQVR_TRACE_EVENT, lResult, 20, 12), FIELD(QDQVR_TRACE_EVENT, lStatus, 24, 16),
               FIELD(QDQVR_TRACE_EVENT, lAttempts, 28, 20),
               FIELD(QDQVR_TRACE_EVENT, ulElapsedMs, 32, 24),
               FIELD(QDQVR_TRACE_EVENT, pszCall, 40, 28), FIELD(QDQVR_TRACE_EVENT, pbData, 48, 32),
               FIELD(QDQVR_TRACE_EVENT, lLength, 56, 36)),
        RECORD(QDQVR_ACCELERATE_PAY_STATUS, 72, 72, 8, 8,
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, lResult, 0, 0),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, lTokenError, 4, 4),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, pszMessage, 8, 8),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, llCapacity, 16, 16),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, llRemain, 24, 24),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, llNeeded, 32, 32),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, wReserved, 40, 40),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, llTaskNeeded, 48, 48),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, byTaskExist, 56, 56),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, ulTaskCode, 60, 60),
               FIELD(QDQVR_ACCELERATE_PAY_STATUS, pszTaskDesc, 64, 64)),
        RECORD(QUERY_VIP_HIGH_SPEED_FLUX_RESULT, 32, 32, 8, 8,
               FIELD(QUERY_VIP_HIGH_SPEED_FLUX_RESULT, lResult, 0, 0),
               FIELD(QUERY_VIP_HIGH_SPEED_FLUX_RESULT, lTokenError, 4, 4),
               FIELD(QUERY_VIP_HIGH_SPEED_FLUX_RESULT, pszMessage, 8, 8),
               FIELD(QUERY_VIP_HIGH_SPEED_FLUX_RESULT, llCapacity, 16, 16),
               FIELD(QUERY_VIP_HIGH_SPEED_FLUX_RESULT, llRemain, 24, 24)),
        RECORD(QDQVR_CDN_PEER_RESOURCE_INFO, 16, 12, 8, 4,
               FIELD(QDQVR_CDN_PEER_RESOURCE_INFO, lResult, 0, 0),
               FIELD(QDQVR_CDN_PEER_RESOURCE_INFO, lPeerCount, 4, 4),
               FIELD(QDQVR_CDN_PEER_RESOURCE_INFO, pPeers, 8, 8)),
        RECORD(QDQVR_QUERY_VIP_SERVER_RESULT, 32, 20, 8, 4,
               FIELD(QDQVR_QUERY_VIP_SERVER_RESULT, lResult, 0, 0),
               FIELD(QDQVR_QUERY_VIP_SERVER_RESULT, lTokenError, 4, 4),
               FIELD(QDQVR_QUERY_VIP_SERVER_RESULT, pszMessage, 8, 8),
               FIELD(QDQVR_QUERY_VIP_SERVER_RESULT, pszVipUrl, 16, 12),
               FIELD(QDQVR_QUERY_VIP_SERVER_RESULT, pszCookie, 24, 16)),
        RECORD(QDQVR_QUERY_VIP_RESOURCE_RESULT, 88, 64, 8, 8,
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, lResult, 0, 0),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, lTokenError, 4, 4),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, ulCode, 8, 8),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, pszMessage, 16, 12),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, pszVerifyInfo, 24, 16),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, llCapacity, 32, 24),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, llRemain, 40, 32),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, llNeeded, 48, 40),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, lPeerCount, 56, 48),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, pPeers, 64, 52),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, lServerCount, 72, 56),
               FIELD(QDQVR_QUERY_VIP_RESOURCE_RESULT, pServers, 80, 60)),
    });
}

// The two crypto contexts have one layout for both ABIs, as a 4-byte alignment on LP64 leaves no
// room for a pointer or long member. For qd_md5_context 16 + 8 + 64 gives 88; for qd_aes_context
// 12 + 16 + 32 + 240 gives 300.
TEST(RecordLayout, CryptoAndCodec) {
    // Only qd_json_value_parser differs between the columns here: it is two pointers, so 16 bytes
    // or 8.
    ExpectLayouts({
        RECORD(qd_md5_context, 88, 88, 4, 4, FIELD(qd_md5_context, state, 0, 0),
               FIELD(qd_md5_context, count, 16, 16), FIELD(qd_md5_context, buffer, 24, 24)),
        RECORD(qd_aes_context, 300, 300, 4, 4, FIELD(qd_aes_context, Nb, 0, 0),
               FIELD(qd_aes_context, Nk, 4, 4), FIELD(qd_aes_context, Nr, 8, 8),
               FIELD(qd_aes_context, state, 12, 12), FIELD(qd_aes_context, key, 28, 28),
               FIELD(qd_aes_context, round_key, 60, 60)),
        RECORD(qd_json_value_parser, 16, 8, 8, 4, FIELD(qd_json_value_parser, key, 0, 0),
               FIELD(qd_json_value_parser, parser, 8, 4)),
    });
}

// The three builds the suite runs on, each named by its architecture: x86_64
// (the host) and aarch64 (the stand-in for arm64-v8a) are LP64, 32-bit ARM
// (the stand-in for armeabi-v7a) is EABI. A build of another architecture
// fails here instead of being checked against a column that is not its own.
TEST(RecordLayout, BuildIsOneOfTheThreeTestedWidths) {
#if defined(__x86_64__) || defined(__aarch64__)
    // The architecture macro is not enough by itself: x86-64 also has an ABI with 4-byte pointers
    // that defines the same macro, and such a build fails here.
    EXPECT_TRUE(kLp64);
#elif defined(__arm__)
    EXPECT_FALSE(kLp64);
#else
    // A test failure rather than a preprocessor error lets the rest of the suite still build and
    // run on a new architecture.
    ADD_FAILURE() << "an architecture without its own column in these tables";
#endif
}

// Every scalar and pointer type the exported declarations use, and the
// typedefs built on them: size and alignment per ABI. long is the one
// integer whose width differs (qd_corvane_version_to_long returns it); the
// 64-bit integers are 8-aligned on both, which the record tables rely on.
TEST(RecordLayout, InterfaceTypes) {
    // The same idea as Record but without members, since a scalar or pointer has only a size and
    // an alignment to pin.
    struct Type {
        const char *name;
        size_t size;
        size_t align;
        Pair expected_size;
        Pair expected_align;
    };
// Taking the type as tokens lets names with spaces, such as unsigned long long, serve sizeof,
// alignof and the failure text alike. The macro is undefined after the table so that its short
// name stays local to this test.
#define TYPE(T, size64, size32, align64, align32)                          \
    Type {                                                                 \
#T, sizeof(T), alignof(T), {size64, size32 }, { align64, align32 } \
    }
    // An anonymous enum has no name to hand to TYPE, so this one stands for them by borrowing an
    // enumerator from the headers. No underlying type is fixed, which leaves the width to the
    // compiler and makes it worth checking.
    enum Probe { kProbe = QDVIP_CMD_NONE };
    // The columns differ only for long, size_t, void * and the two handler typedefs. Changing an
    // exported int32_t to long would thus go unnoticed on 32-bit ARM but widen it from 4 to 8
    // bytes on LP64.
    const Type types[] = {
        TYPE(char, 1, 1, 1, 1),
        TYPE(unsigned char, 1, 1, 1, 1),
        TYPE(short, 2, 2, 2, 2),
        TYPE(int, 4, 4, 4, 4),
        TYPE(unsigned int, 4, 4, 4, 4),
        TYPE(long, 8, 4, 8, 4),
        TYPE(long long, 8, 8, 8, 8),
        TYPE(unsigned long long, 8, 8, 8, 8),
        TYPE(int16_t, 2, 2, 2, 2),
        TYPE(uint16_t, 2, 2, 2, 2),
        TYPE(int32_t, 4, 4, 4, 4),
        TYPE(uint32_t, 4, 4, 4, 4),
        TYPE(int64_t, 8, 8, 8, 8),
        TYPE(uint64_t, 8, 8, 8, 8),
        TYPE(size_t, 8, 4, 8, 4),
        TYPE(void *, 8, 4, 8, 4),
        TYPE(QDVIP_COMMAND_TYPE, 4, 4, 4, 4),
        TYPE(QDQVR_TRACE_HANDLER, 8, 4, 8, 4),
        TYPE(qd_json_value_parser_fn, 8, 4, 8, 4),
        // The headers' anonymous enums hold ints and negative values.
        TYPE(Probe, 4, 4, 4, 4),
    };
#undef TYPE
    for (const Type &t : types) {
        EXPECT_EQ(t.size, t.expected_size.Expected()) << "sizeof(" << t.name << ")";
        // The 8-byte alignment of the 64-bit integers on 32-bit ARM is what puts padding such as
        // 12 to 16 into the record tables.
        EXPECT_EQ(t.align, t.expected_align.Expected()) << "alignof(" << t.name << ")";
    }
    // The borrowed enumerator must be negative, because that is what forces a signed underlying
    // type. With a zero or positive value the Probe row would no longer cover enums that hold
    // negative values.
    EXPECT_TRUE(static_cast<int>(kProbe) < 0);
}
