// qd_json_parse with each reply table, reached through the reply packages'
// decode operations, and with no table at all (every member stepped over
// by default_parser).
//
// Input: byte 0 picks the table (modulo 5: accelerate and flux, collect
// acknowledgement, VIP server, channel, none); the rest is the JSON text.
// The channel reply arrives Base64-wrapped, so its text is wrapped here
// first (EnBase64) and the fuzzer works on the JSON inside.
#include <vector>

#include "fuzz_support.h"

namespace {

// A parse result: -1, or the characters up to and including the object's
// closing brace.
void CheckConsumed(int32_t used, const uint8_t *text, size_t size) {
    FUZZ_CHECK(used == -1 || (used >= 1 && static_cast<size_t>(used) <= size));
    if (used > 0) FUZZ_CHECK(text[used - 1] == '}');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qdfuzz::WarmScratchBuffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qdfuzz::Input in(data, size);
    const int table = in.U8() % 5;
    const uint8_t *text = in.rest();
    const size_t length = in.left();

    qdfuzz::LeakCheck leaks;
    if (table == 4) {
        int used = qd_json_parse(nullptr, 0, reinterpret_cast<const char *>(text),
                                 static_cast<int>(length), nullptr);
        CheckConsumed(used, text, length);
    } else {
        static constexpr QDVIP_COMMAND_TYPE kTypes[] = {
            QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE,
            QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE,
            QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE};
        const QDVIP_COMMAND_TYPE type = kTypes[table];
        BasePackage *package = qdfuzz::CreateReply(type);
        FUZZ_CHECK(package != nullptr);
        int32_t used;
        if (type == QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE) {
            // Exactly the wrapped length, so the decoder's reads are bounded
            // by ASan too.
            const size_t wrapped = 4 * ((length + 2) / 3);
            std::vector<uint8_t> body(wrapped + 1);
            int n = EnBase64(text, static_cast<int>(length), body.data(),
                             static_cast<int>(body.size()));
            if (length == 0) {
                FUZZ_CHECK(n == -1);
                n = 0;
            }
            FUZZ_CHECK(n == static_cast<int>(wrapped));
            std::vector<uint8_t> exact(body.begin(), body.begin() + n);
            used = qdfuzz::Decode(package, exact.data(), exact.size());
        } else {
            used = qdfuzz::Decode(package, text, length);
        }
        CheckConsumed(used, text, length);
        qdfuzz::WalkReply(package, type, 0);
        FUZZ_CHECK(QDVIP_PackageRelease(package) == 0);
    }
    leaks.Verify();
    return 0;
}
