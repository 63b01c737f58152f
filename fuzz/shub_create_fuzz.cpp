// The Shub create path: a plain frame (20-byte header, binary body) sealed
// with qd_aes_encrypt, carried as the body of an HTTP reply and pushed into
// the package API's Shub parser, which decrypts it, makes the package of
// the command type the frame names and decodes the body.
//
// Input: the plain frame (shorter ones are padded with zeros to the 12
// clear bytes). Checks: the result codes of the create operation; a
// package exactly when the push succeeded, of the frame's command type and
// with the frame's header; its record well formed and equal to what a
// direct decode of the same frame gives.
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

uint64_t DirectDecode(const std::vector<uint8_t> &plain, int32_t *result) {
    BasePackage *package = ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr);
    FUZZ_CHECK(package != nullptr);
    *result = qdfuzz::Decode(package, plain.data(), plain.size());
    uint64_t digest = qdfuzz::WalkReply(package, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE,
                                        static_cast<int32_t>(plain.size()));
    FUZZ_CHECK(QDVIP_PackageRelease(package) == 0);
    return digest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qdfuzz::WarmScratchBuffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
    std::vector<uint8_t> plain(data, data + size);
    if (plain.size() < 12) plain.resize(12, 0);
    const int32_t n = static_cast<int32_t>(plain.size());

    qdfuzz::LeakCheck leaks;
    std::vector<uint8_t> frame(plain);
    frame.resize(plain.size() + 16);
    int32_t sealed = n;
    FUZZ_CHECK(qd_aes_encrypt(frame.data(), &sealed) == 0);
    frame.resize(static_cast<size_t>(sealed));
    // What the parser's create operation will see: the frame as decrypted.
    ByteStream_WriteInt(n - 12, plain.data() + 8);

    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sealed) +
                        "\r\nConnection: Keep-Alive\r\n\r\n";
    reply.append(frame.begin(), frame.end());

    void *parser = QDVIP_CreateShubPackageParser();
    FUZZ_CHECK(parser != nullptr);
    QDVIP_PackageParserSetExpectCommandType(parser, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE);
    const int32_t r =
        QDVIP_PushPackageData(parser, reinterpret_cast<const unsigned char *>(reply.data()),
                              static_cast<int32_t>(reply.size()));
    uint16_t command = 0;
    if (n >= 20) ByteStream_ReadUShort(&command, plain.data() + 18);
    // The Shub factory makes only the reply kind (its request kind needs a
    // task array). -3: no package kind for the frame's command; -4: no
    // whole header, or the body does not decode.
    const bool known = command == QDVIP_CMD_QUERY_VIP_CDN_RESPONSE;
    if (n < 20)
        FUZZ_CHECK(r == -4);
    else if (!known)
        FUZZ_CHECK(r == -3);
    else
        FUZZ_CHECK(r == 0 || r == -4);
    FUZZ_CHECK(QDVIP_IsHavePackage(parser) == (r == 0));
    FUZZ_CHECK(QDVIP_GetHttpResponseValue(parser) == 200 && QDVIP_IsKeepAlive(parser) == 1);

    int32_t direct = 0;
    uint64_t digest = 0;
    if (known) {
        digest = DirectDecode(plain, &direct);
        FUZZ_CHECK((direct > 0) == (r == 0));
    }
    void *package = QDVIP_PopPackage(parser);
    FUZZ_CHECK((package != nullptr) == (r == 0));
    if (package != nullptr) {
        FUZZ_CHECK(QDVIP_GetCommandType(package) == command);
        ShubPackageHeader *header = QDVIP_GetPackageHeader(package);
        uint32_t field[4];
        for (int i = 0; i < 4; ++i) ByteStream_ReadUInt(&field[i], plain.data() + 4 * i);
        FUZZ_CHECK(header->ulProtocolVersion == field[0] && header->ulSequence == field[1] &&
                   header->ulLength == field[2] && header->ulClientVersion == field[3]);
        FUZZ_CHECK(qdfuzz::WalkReply(package, command, n) == digest);
        FUZZ_CHECK(QDVIP_PackageRelease(package) == 0);
    }
    FUZZ_CHECK(QDVIP_PopPackage(parser) == nullptr);
    QDVIP_DestroyPackageParser(parser);
    leaks.Verify();
    return 0;
}
