// Each reply package's decode operation fed a raw body, as the parsers
// hand it over: JSON for the VIP server's replies, the Base64-wrapped JSON
// of the channel reply, and a decrypted Shub frame (20-byte header, then
// the binary body) for the query VIP CDN reply.
//
// Input: byte 0 picks the reply type (modulo the six reply types); byte 1,
// when not 0, is the allocation attempt that fails (so every error path of
// a decode is reached with hostile bytes too); the rest is the body.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qdfuzz::WarmScratchBuffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qdfuzz::Input in(data, size);
    const QDVIP_COMMAND_TYPE type = qdfuzz::kReplyTypes[in.U8() % qdfuzz::kReplyTypeCount];
    const uint8_t failing = in.U8();
    const uint8_t *body = in.rest();
    const size_t length = in.left();

    qdfuzz::LeakCheck leaks;
    qd_alloc_fail_at(failing, 0);
    BasePackage *package = qdfuzz::CreateReply(type);
    if (package == nullptr) {
        FUZZ_CHECK(failing == 1);
        qd_alloc_fail_at(0, 0);
        leaks.Verify();
        return 0;
    }
    const int32_t used = qdfuzz::Decode(package, body, length);
    // Negative, or bytes consumed within the body.
    FUZZ_CHECK(used < 0 || static_cast<size_t>(used) <= length);
    if (type == QDVIP_CMD_QUERY_VIP_CDN_RESPONSE) {
        FUZZ_CHECK(used < 0 || used >= 20);
        if (used >= 0) {
            // The header comes from the frame itself.
            ShubPackageHeader *header = QDVIP_GetPackageHeader(package);
            uint16_t command = 0;
            ByteStream_ReadUShort(&command, body + 18);
            FUZZ_CHECK(header->usCommandType == command);
        }
    }
    qdfuzz::WalkReply(package, type, static_cast<int32_t>(length));
    FUZZ_CHECK(QDVIP_PackageRelease(package) == 0);
    qd_alloc_fail_at(0, 0);
    // A failed growth of the JSON reader's scratch buffer drops it; it is
    // made again here, so that the count compares like with like.
    qdfuzz::WarmScratchBuffers();
    leaks.Verify();
    return 0;
}
