// The Shub frame and the query VIP CDN command, checked against OpenSSL:
// frames the library encrypts are decrypted here with AES-128-ECB under
// MD5 of the first 8 bytes, and reply frames built here are decoded by the
// library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/md5.h>

#include "Package/HttpPackageParser/HttpPackageParser.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_package.h"
#include "qdvip_protocol.h"
#include "support/shub_writer.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- OpenSSL side of the frame cipher ----
Bytes FrameKey(const unsigned char *frame) {
    // The key comes from the first 8 bytes, the protocol version and the sequence number. They
    // travel in clear, so the receiver can derive the same key before decrypting. An MD5 digest
    // has 16 bytes, exactly an AES-128 key.
    Bytes key(16);
    EVP_Digest(frame, 8, key.data(), nullptr, EVP_md5(), nullptr);
    return key;
}

// Runs the cipher in one go over n bytes, which must be a multiple of 16: with padding switched
// off, OpenSSL does not finish a partial last block.
Bytes EcbCrypt(const Bytes &key, const unsigned char *in, size_t n, bool encrypt) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    // Padding stays with the callers. SealFrame adds its own, and OpenFrame hands it back
    // untouched, so that a test can check the padding bytes themselves.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // EVP_CipherUpdate may need room for up to one block more than its input; the resize below
    // cuts the buffer to what was written.
    Bytes out(n + 16);
    int len = 0, tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

// Plain frame -> wire frame, independently of the library.
Bytes SealFrame(const Bytes &plain) {
    // The plain frame must have at least 12 bytes, which stay outside the cipher.
    Bytes rest(plain.begin() + 12, plain.end());
    // The padding is 1 to 16 bytes, each holding the count. 44 bytes get 4 more, while 48 bytes,
    // already whole blocks, get a full 16.
    size_t pad = 16 - rest.size() % 16;
    rest.insert(rest.end(), pad, static_cast<unsigned char>(pad));
    Bytes wire(plain.begin(), plain.begin() + 12);
    Bytes cipher = EcbCrypt(FrameKey(plain.data()), rest.data(), rest.size(), true);
    uint32_t c = static_cast<uint32_t>(cipher.size());
    // Overwrites the plain length at offset 8 with the cipher length, lowest byte first, so 128
    // becomes 80 00 00 00 in hex. The key covers only bytes 0 to 7 and is not affected.
    for (int i = 0; i < 4; ++i) wire[8 + i] = static_cast<unsigned char>(c >> (8 * i));
    wire.insert(wire.end(), cipher.begin(), cipher.end());
    return wire;
}

// Wire frame -> decrypted bytes after offset 12, padding included.
Bytes OpenFrame(const Bytes &wire) {
    // Takes the cipher length from the size of the buffer, not from the field at offset 8, so that
    // field needs a check of its own.
    return EcbCrypt(FrameKey(wire.data()), wire.data() + 12, wire.size() - 12, false);
}

// Frames and reply bodies from the shared Shub writer.
using Writer = qdtest::ShubWriter;
using qdtest::ShubPlainFrame;
using qdtest::ShubReplyBody;

// The ids are borrowed and may be null. The texts other than the file name stay null.
QDVIP_QUERY_RESOURCE_TASK_INFO Task(const unsigned char *cid, const unsigned char *gcid,
                                    uint64_t size) {
    QDVIP_QUERY_RESOURCE_TASK_INFO info{};
    info.pszFileName = "file.bin";
    info.pbCid = cid;
    info.pbGcid = gcid;
    info.ullFileSize = size;
    return info;
}

// The announced length is an upper bound: the buffer is sized by it and then cut to what the
// encoder wrote. A failed encode gives an empty result, so the caller's later checks fail instead
// of reading unwritten bytes.
Bytes Encode(void *package) {
    int32_t size = QDVIP_GetPackageEncodeLength(package);
    Bytes out(static_cast<size_t>(size));
    int32_t n = QDVIP_EncodePackage(package, reinterpret_cast<char *>(out.data()), size);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, size);
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
}

const unsigned char kCid[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const unsigned char kGcid[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                                 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3};

// Requests and replies draw from one counter. The literal 1 holds only if no Shub package was
// created earlier in the process, so a test that creates one must not run before this in the same
// process.
TEST(ShubRequest, SequenceNumbersCountEveryShubPackage) {
    QDVIP_QUERY_RESOURCE_TASK_INFO info = Task(kCid, kGcid, 1);
    void *first = QDVIP_CreateQueryVipResourcePackage("hub", &info, 1);
    void *reply = ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr);
    void *third = QDVIP_CreateQueryVipResourcePackage("hub", &info, 1);
    EXPECT_EQ(QDVIP_GetPackageHeader(first)->ulSequence, 1u);
    EXPECT_EQ(QDVIP_GetPackageHeader(reply)->ulSequence, 2u);
    EXPECT_EQ(QDVIP_GetPackageHeader(third)->ulSequence, 3u);
    EXPECT_EQ(QDVIP_GetCommandType(first), QDVIP_CMD_QUERY_VIP_CDN);
    EXPECT_EQ(QDVIP_GetCommandType(reply), QDVIP_CMD_QUERY_VIP_CDN_RESPONSE);
    // Equal content, different sequence numbers: different keys and cipher text.
    Bytes a = Encode(first), b = Encode(third);
    ASSERT_EQ(a.size(), b.size());
    // One resource with both ids makes a body of 36 + 60 = 96 bytes; 8 more after offset 12 give
    // 104, padded to 112. The last 112 bytes are thus cipher text only, without the clear sequence
    // number, which differs anyway.
    EXPECT_NE(Bytes(a.end() - 112, a.end()), Bytes(b.end() - 112, b.end()));
    for (void *p : {first, reply, third}) EXPECT_EQ(QDVIP_PackageRelease(p), 0);
}

// Encrypts with the library, decrypts with OpenSSL, and compares the plain bytes with a frame
// written out field by field. The second task has no ids, to show how absent arrays are encoded.
TEST(ShubRequest, WireBytesDecryptWithOpenSSL) {
    // The zero in the middle and the 0xFF at the end show that the peer id is sent as 16 raw bytes
    // and not as text.
    const unsigned char peer[16] = {'P', 'E', 'E', 'R', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF};
    QDVIP_SetPeerId(peer);
    QDVIP_SetCorvaneVersion("7.12.3.456");
    QDVIP_QUERY_RESOURCE_TASK_INFO infos[2] = {Task(kCid, kGcid, 0x1122334455667788ull),
                                               Task(nullptr, nullptr, 9)};
    // The null host is accepted and gives the empty Host line expected below.
    void *package = QDVIP_CreateQueryVipResourcePackage(nullptr, infos, 2);
    ASSERT_NE(package, nullptr);
    Bytes wire = Encode(package);

    std::string text(wire.begin(), wire.end());
    size_t header_end = text.find("\r\n\r\n");
    ASSERT_NE(header_end, std::string::npos);
    Bytes frame(wire.begin() + static_cast<long>(header_end) + 4, wire.end());
    // Body 36 + (20 + 40) + 20 = 116; plain frame 136; 124 after offset 12,
    // padded to 128: a wire frame of 140 bytes.
    EXPECT_EQ(text.substr(0, header_end + 4),
              "POST / HTTP/1.1\r\nHost: \r\nContent-Length: 140\r\n"
              "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n");
    ASSERT_EQ(frame.size(), 140u);

    Bytes plain = OpenFrame(frame);
    ASSERT_EQ(plain.size(), 128u);
    // The last byte gives the padding count: 124 bytes need 4 more to reach 128.
    EXPECT_EQ(plain.back(), 4);
    Writer expect;
    expect.U32(118227400).U16(0).U16(1003);  // client version, reserved, command
    expect.U64(0).U32(16);                   // zero, peer id array
    expect.b.insert(expect.b.end(), peer, peer + 16);
    expect.U32(0).U32(2);  // empty array, two resources
    // 56 is the size of the entry after its own length field: 4 + 20 for each id and 8 for the
    // file size. With that field the entry takes 60 bytes.
    expect.U32(56).U32(20);
    expect.b.insert(expect.b.end(), kGcid, kGcid + 20);  // gcid before cid
    expect.U32(20);
    expect.b.insert(expect.b.end(), kCid, kCid + 20);
    expect.U64(0x1122334455667788ull);
    // Absent ids still write their zero lengths, so the entry shrinks to 4 + 4 + 8 = 16. Neither
    // entry carries the file name, though both tasks have one.
    expect.U32(16).U32(0).U32(0).U64(9);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 124), expect.b);
    // Clear part: protocol version, sequence, cipher length.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0xDC, 0x07, 0, 0}));
    // The field counts the padded cipher bytes, 128 and not 124. The sequence number at offsets 4
    // to 7 is not compared, because it depends on how many packages were made before.
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 12), (Bytes{128, 0, 0, 0}));
    QDVIP_PackageRelease(package);
}

// A null list with a count above zero and a negative count are refused, while a count of zero
// gives a valid package without resources.
TEST(ShubRequest, CreationRules) {
    qdtest::AllocScope scope;
    QDVIP_QUERY_RESOURCE_TASK_INFO info = Task(kCid, nullptr, 1);
    EXPECT_EQ(QDVIP_CreateQueryVipResourcePackage("h", nullptr, 1), nullptr);
    EXPECT_EQ(QDVIP_CreateQueryVipResourcePackage("h", &info, -1), nullptr);
    void *empty = QDVIP_CreateQueryVipResourcePackage("h", &info, 0);
    ASSERT_NE(empty, nullptr);
    BaseShubPackage *shub = static_cast<BaseShubPackage *>(empty);
    // With a null output the body writer only reports its size. Without resources that is 8 + 4 +
    // 16 + 4 + 4 = 36: the zero field, the peer id with its length, the empty array and the
    // resource count.
    EXPECT_EQ(shub->pfnEncodeShubBody(static_cast<BasePackage *>(empty), nullptr), 36);
    QDVIP_PackageRelease(empty);
    int covered = qdtest::ForEachAllocationFailure([&] {
        QDVIP_QUERY_RESOURCE_TASK_INFO three[3] = {info, info, info};
        void *p = QDVIP_CreateQueryVipResourcePackage("host", three, 3);
        if (p != nullptr) {
            Bytes wire(static_cast<size_t>(QDVIP_GetPackageEncodeLength(p)));
            // The result is ignored because the encoder may be the step that runs out of memory;
            // here only what stays allocated afterwards matters.
            QDVIP_EncodePackage(p, reinterpret_cast<char *>(wire.data()),
                                static_cast<int32_t>(wire.size()));
            QDVIP_PackageRelease(p);
        }
    });
    EXPECT_GT(covered, 3);
    EXPECT_EQ(scope.Leaked(), 0);
}

// A Shub package whose body writer claims a given length.
struct FakeShub {
    // Must stay the first member: FakeBody receives a pointer to the innermost base and casts it
    // back to FakeShub.
    BaseShubPackage base;
    int32_t body;
};
int32_t FakeBody(BasePackage *p, unsigned char *out) {
    FakeShub *f = reinterpret_cast<FakeShub *>(p);
    // A null out asks for the size alone, so the length has to be returned without writing.
    if (out != nullptr) std::memset(out, 0xAB, static_cast<size_t>(f->body));
    return f->body;
}

TEST(ShubFrame, BodyOperationRefusesFramesOver65534Bytes) {
    // The plain frame adds 20 bytes to the body: 65514 gives 65534, the largest size accepted, and
    // 65515 gives 65535, which is refused.
    for (int32_t body : {65514, 65515}) {
        FakeShub fake{};
        // Init installs the HTTP-level pfnEncodeBody called below; the struct starts out zeroed,
        // so without Init that pointer would be null.
        BaseShubPackage_Init(&fake.base, nullptr);
        fake.base.pfnEncodeShubBody = FakeBody;
        fake.body = body;
        // Larger than the 65548 bytes of the biggest accepted frame, so the -1 comes from the
        // frame limit and not from a short buffer.
        std::vector<char> buffer(70000);
        int32_t n = fake.base.stHttp.pfnEncodeBody(&fake.base.stHttp.stBase, buffer.data(),
                                                   static_cast<int32_t>(buffer.size()));
        if (body == 65514)
            EXPECT_EQ(n, 12 + 65536);  // 65522 after offset 12, padded to 65536
        else
            EXPECT_EQ(n, -1);
        BaseShubPackage_Uninit(&fake.base);
    }
}

TEST(ShubCipher, EncryptMatchesOpenSSLAndDecryptsBack) {
    // These sizes leave 8, 11, 12, 44, 48 and 108 bytes after offset 12. The body of 40 is the
    // case that lands on whole blocks and gets 16 bytes of padding.
    for (size_t body : {0u, 3u, 4u, 36u, 40u, 100u}) {
        Bytes plain = ShubPlainFrame(1004, Bytes(body, 0x5A));
        Bytes buffer = plain;
        // Encryption works in place, so the buffer needs room for the largest padding, 16 bytes.
        buffer.resize(plain.size() + 16);
        int32_t length = static_cast<int32_t>(plain.size());
        // length goes both ways: the plain size on entry, the wire size on return. The decrypt
        // call below takes that wire size and sets the plain size again.
        ASSERT_EQ(qd_aes_encrypt(buffer.data(), &length), 0);
        buffer.resize(static_cast<size_t>(length));
        EXPECT_EQ(buffer, SealFrame(plain)) << body;

        ASSERT_EQ(qd_aes_decrypt(buffer.data(), &length), 0);
        EXPECT_EQ(length, static_cast<int32_t>(plain.size()));
        buffer.resize(static_cast<size_t>(length));
        EXPECT_EQ(buffer, plain);  // offset 8 holds 8 + body again
    }
}

TEST(ShubCipher, DecryptRefusals) {
    Bytes frame(64, 0);
    struct Case {
        int32_t length;
        int32_t result;
    } cases[] = {{13, -2}, {27, -2}, {12, -1}, {11, -2}, {-4, -2}};
    for (const Case &c : cases) {
        int32_t length = c.length;
        EXPECT_EQ(qd_aes_decrypt(frame.data(), &length), c.result) << c.length;
    }
    // 12 + 16 is a valid size for decryption, so the null buffer is the reason for that refusal.
    int32_t length = 28;
    EXPECT_EQ(qd_aes_decrypt(nullptr, &length), -1);
    EXPECT_EQ(qd_aes_encrypt(nullptr, &length), -1);

    // Last plain byte 17: refused. Last plain byte 1: one byte comes off.
    for (unsigned char last : {17, 0, 1}) {
        Bytes head = ShubPlainFrame(1004, Bytes(11, 0));  // 12 + 8 + 11 = 31 bytes
        Bytes rest(head.begin() + 12, head.end());
        rest.push_back(last);  // 20 bytes after offset 12 ... make 32
        rest.resize(32, last);
        rest.back() = last;
        // Offset 8 keeps the plain length, 8 + 11 = 19, instead of the cipher length 32. The case
        // that ends in 1 still decrypts, so this mismatch alone does not cause a refusal.
        Bytes wire(head.begin(), head.begin() + 12);
        Bytes cipher = EcbCrypt(FrameKey(head.data()), rest.data(), rest.size(), true);
        wire.insert(wire.end(), cipher.begin(), cipher.end());
        int32_t n = static_cast<int32_t>(wire.size());
        int32_t r = qd_aes_decrypt(wire.data(), &n);
        if (last == 1) {
            EXPECT_EQ(r, 0);
            // The wire frame has 12 + 32 = 44 bytes, and removing one padding byte leaves 43.
            EXPECT_EQ(n, 43);
        } else {
            EXPECT_EQ(r, -1) << int(last);
        }
    }
}

// ---- Reply ----

BasePackage *MakeReply(const HttpPackageFactory *, QDVIP_COMMAND_TYPE type) {
    // Null for any other type is what makes the parser answer -3 for the request and unknown types
    // below.
    return type == QDVIP_CMD_QUERY_VIP_CDN_RESPONSE
               ? ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr)
               : nullptr;
}
const HttpPackageFactory kReplies = {MakeReply};

// The frame is appended as a byte range, because it may contain zero bytes that would end a C
// string early.
std::string HttpReply(const Bytes &frame) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(frame.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(frame.begin(), frame.end());
}

int32_t Push(HttpPackageParser *parser, const std::string &bytes) {
    return parser->pfnPushData(parser, reinterpret_cast<const unsigned char *>(bytes.data()),
                               static_cast<int32_t>(bytes.size()));
}

// Takes a sealed reply through the whole path: HTTP parsing, decryption, choice of the package by
// type, and decoding of the body.
TEST(ShubReply, ParserDecryptsAndDecodesResourcesPeersAndServers) {
    qdtest::AllocScope scope;
    {
        HttpPackageParser *parser = ShubPackageParser_Create(&kReplies);
        ASSERT_NE(parser, nullptr);
        parser->eExpectCommandType = -4;  // the frame's own type decides
        ASSERT_EQ(Push(parser, HttpReply(SealFrame(ShubPlainFrame(1004, ShubReplyBody())))), 0);
        // Popping hands the package to the caller, who must release it; destroying the parser is a
        // separate duty. The leak check at the end depends on both.
        void *package = QDVIP_PopPackage(parser);
        ASSERT_NE(package, nullptr);
        EXPECT_EQ(QDVIP_GetCommandType(package), 1004);
        // The decoded frame's sequence number replaces the one that the package got from the
        // counter when it was created.
        EXPECT_EQ(QDVIP_GetPackageHeader(package)->ulSequence, 77u);
        // The response belongs to the package and is not freed separately, so neither it nor its
        // arrays may be used after the release below.
        QDVIP_QUERY_VIP_RESOURCE_RESPONSE *r =
            QDVIP_GetQueryVipPeerResourceResponsePackage(package);
        EXPECT_EQ(r->usResult, 7);
        ASSERT_EQ(r->lResourceCount, 2);
        VipResourceEntry &first = r->pResources[0];
        EXPECT_EQ(first.ulCode, 0xDEADBEEFu);
        ASSERT_EQ(first.lPeerCount, 3);
        EXPECT_EQ(std::memcmp(first.pPeers[0].abPeerId, "0123456789abcdef", 16), 0);
        // The value needs more than 32 bits, so a narrower field would lose it.
        EXPECT_EQ(first.pPeers[0].ullPeerIp, 1ull << 40);
        EXPECT_EQ(first.pPeers[0].usTcpPort, 80);
        EXPECT_EQ(first.pPeers[0].usUdpPort, 81);
        EXPECT_EQ(first.pPeers[0].ulResLevel, 1u);
        EXPECT_EQ(first.pPeers[0].ulCdnType, 4u);
        // The initializer leaves the last 12 bytes zero: an id shorter than 16 bytes must be
        // filled up with zeros.
        const unsigned char abcd[16] = {'a', 'b', 'c', 'd'};
        EXPECT_EQ(std::memcmp(first.pPeers[1].abPeerId, abcd, 16), 0);
        ASSERT_EQ(first.lServerCount, 2);  // the empty URL was dropped
        EXPECT_STREQ(first.pServers[0].pszVipUrl, "http://s1/a");
        EXPECT_STREQ(first.pServers[0].pszCookie, "c=1");
        EXPECT_STREQ(first.pServers[1].pszVipUrl, "http://s2/b");
        EXPECT_STREQ(first.pServers[1].pszCookie, "");
        VipResourceEntry &second = r->pResources[1];
        EXPECT_EQ(second.lPeerCount, 1);
        EXPECT_EQ(second.lServerCount, 0);
        // A count of zero goes with a null array, so callers should loop by count and not test the
        // pointer alone.
        EXPECT_EQ(second.pServers, nullptr);
        QDVIP_PackageRelease(package);
        parser->pfnDestroy(parser);
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// A reply that lists nothing is a success: the push gives 0, and the result code 3 from the body
// is still delivered.
TEST(ShubReply, EmptyReplyHasNoResources) {
    HttpPackageParser *parser = ShubPackageParser_Create(&kReplies);
    ASSERT_EQ(Push(parser, HttpReply(SealFrame(ShubPlainFrame(1004, Writer().U16(3).U32(0).b)))),
              0);
    void *package = QDVIP_PopPackage(parser);
    ASSERT_NE(package, nullptr);
    QDVIP_QUERY_VIP_RESOURCE_RESPONSE *r = QDVIP_GetQueryVipPeerResourceResponsePackage(package);
    EXPECT_EQ(r->usResult, 3);
    EXPECT_EQ(r->lResourceCount, 0);
    EXPECT_EQ(r->pResources, nullptr);
    QDVIP_PackageRelease(package);
    parser->pfnDestroy(parser);
}

// The code tells which step refused: -2 for the cipher, -3 for the package type, -4 for the
// decoding. The short frame decrypts properly but leaves 3 bytes where the inner header needs 8.
TEST(ShubReply, CreateOperationCodes) {
    const Bytes body = ShubReplyBody();
    const Bytes truncated(body.begin(), body.end() - 3);
    struct Case {
        const char *name;
        Bytes frame;
        int32_t result;
    } cases[] = {
        {"not a whole block", Bytes(13, 0), -2},
        {"request type", SealFrame(ShubPlainFrame(1003, ShubReplyBody())), -3},
        {"unknown type", SealFrame(ShubPlainFrame(7, ShubReplyBody())), -3},
        {"short frame", SealFrame(Bytes{0xDC, 7, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}), -4},
        {"truncated body", SealFrame(ShubPlainFrame(1004, truncated)), -4},
    };
    qdtest::AllocScope scope;
    for (const Case &c : cases) {
        HttpPackageParser *parser = ShubPackageParser_Create(&kReplies);
        EXPECT_EQ(Push(parser, HttpReply(c.frame)), c.result) << c.name;
        parser->pfnDestroy(parser);
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

// Every cut of a valid body is refused without reading past it (ASan) and
// without a leak; hostile counts allocate nothing large.
TEST(ShubReply, CutAndHostileBodiesAreRefused) {
    const Bytes body = ShubReplyBody();
    qdtest::AllocScope scope;
    for (size_t cut = 0; cut < body.size(); ++cut) {
        BasePackage *package = ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr);
        BaseShubPackage *shub = reinterpret_cast<BaseShubPackage *>(package);
        // Each cut gets a heap buffer of its own with exactly that size, so a read past the cut
        // also leaves the allocation and the sanitizer sees it.
        Bytes piece(body.begin(), body.begin() + static_cast<long>(cut));
        // Calls the body decoder directly, without HTTP and cipher, so that the length it is given
        // is exactly the cut.
        EXPECT_LT(shub->pfnDecodeShubBody(package, piece.data(), static_cast<int32_t>(cut)), 0)
            << cut;
        QDVIP_PackageRelease(package);
    }
    // 0xFFFFFFFF reads as -1 in a signed 32-bit count. The URL length 0x7FFFFFF0 ends at offset
    // 30, and adding the two passes the largest signed 32-bit value, so a check that sums position
    // and length would wrap around.
    const Bytes hostile[] = {
        Writer().U16(0).U32(0x7FFFFFFF).b,                              // resource count
        Writer().U16(0).U32(0xFFFFFFFF).b,                              // negative count
        Writer().U16(0).U32(1).U32(0).U32(0).U32(0x10000000).U32(0).b,  // peer count
        Writer()
            .U16(0)
            .U32(1)
            .U32(0)
            .U32(0)
            .U32(1)
            .U32(0)
            .U32(17)
            .Raw(0, 8)
            .Raw(0, 8)
            .Raw(0, 8)
            .Raw(0, 8)
            .Raw(0, 8)
            .b,                                                                       // id of 17
        Writer().U16(0).U32(1).U32(0).U32(0).U32(0).U32(1).U32(0).U32(0x7FFFFFF0).b,  // URL
    };
    for (const Bytes &b : hostile) {
        BasePackage *package = ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr);
        BaseShubPackage *shub = reinterpret_cast<BaseShubPackage *>(package);
        EXPECT_LT(shub->pfnDecodeShubBody(package, b.data(), static_cast<int32_t>(b.size())), 0);
        QDVIP_PackageRelease(package);
    }
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST(ShubReply, EveryAllocationFailureIsCleanlyRefused) {
    const std::string reply = HttpReply(SealFrame(ShubPlainFrame(1004, ShubReplyBody())));
    int covered = qdtest::ForEachAllocationFailure([&] {
        HttpPackageParser *parser = ShubPackageParser_Create(&kReplies);
        // Creating the parser can be the step that fails, and then there is nothing to destroy.
        if (parser == nullptr) return;
        if (Push(parser, reply) == 0) {
            void *package = QDVIP_PopPackage(parser);
            // A check that left the lambda here would skip pfnDestroy and leak the parser, hence
            // EXPECT with a separate null test instead of ASSERT.
            EXPECT_NE(package, nullptr);
            if (package != nullptr) QDVIP_PackageRelease(package);
        }
        parser->pfnDestroy(parser);
    });
    EXPECT_GT(covered, 5);
}

}  // namespace
