// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from
// the tests' fixtures: the recorded HTTP replies in tests/data/replies, the
// reply bodies of the reply decode tests, and Shub frames built as the Shub
// frame tests build them. Each seed carries the control bytes its target
// reads first (see the comment at the top of each target).
//
//     fuzz_make_seeds <tests/data/replies> <fuzz/corpus>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "qd_codec.h"
#include "qdvip_package.h"
#include "tests/support/shub_writer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frames and reply bodies from the shared Shub writer.
using Writer = qdtest::ShubWriter;
using qdtest::ShubPlainFrame;
using qdtest::ShubReplyBody;

Bytes Seal(const Bytes &plain) {
    Bytes frame = plain;
    frame.resize(plain.size() + 16);
    int32_t length = static_cast<int32_t>(plain.size());
    if (qd_aes_encrypt(frame.data(), &length) != 0) {
        std::fprintf(stderr, "cannot seal a frame\n");
        std::exit(1);
    }
    frame.resize(static_cast<size_t>(length));
    return frame;
}

Bytes Wrap(const std::string &plain) {
    Bytes out(4 * ((plain.size() + 2) / 3) + 1);
    int n = EnBase64(reinterpret_cast<const unsigned char *>(plain.data()),
                     static_cast<int>(plain.size()), out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes HttpReply(const Bytes &body, const char *connection = "Keep-Alive") {
    return Cat(Of("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: " + connection + "\r\nContent-Type: application/json\r\n\r\n"),
               body);
}

// ---- Reply bodies of the reply decode tests ----
const std::string kPeer1 =
    R"({"peer_id":"0123456789abcdef","peer_ip":1099511627776,"tcp_port":65536,"udp_port":7,)"
    R"("res_level":1,"res_use_level":2,"capability":3,"cdn_type":4})";
const std::string kPeer2 =
    R"({"peer_id":"abcde","peer_ip":2,"tcp_port":80,"udp_port":7,"res_level":1,)"
    R"("res_use_level":2,"capability":3,"cdn_type":4})";

const std::vector<std::string> kAccelerateBodies = {
    R"({"result":-3,"token_error":2,"message":"ok \"quoted\" \\ /","capacity":1099511627776,)"
    R"("remain":5,"needed":9,"mtfa":[{"needed":5,"stfa":{"needed":7,"exist":257,"code":65537}},)"
    R"({"desc":"second"}]})",
    R"({"mtfa":{"needed":4}})",
    R"({"mtfa":[{"stfa":[{"needed":1},{"needed":2}]}]})",
    R"({"x":{"y":[1,"two",{"z":3}]},"mtfa":[{"needed":6,"w":"skip"}]})",
    R"({"message":"first","message":"second","result":1,"result":2})",
    R"({"result":0,"flux":1048576,"mtfa":[]})",
};
const std::vector<std::string> kCollectBodies = {
    R"({"result":0,"message":"recorded","token_error":0,"extra":[1]})",
};
const std::vector<std::string> kVipServerBodies = {
    R"({"url":"http://vip.example/a?b=1","cookie":"k=v; p=\"q\"","result":500})",
    R"({"result":0,"vip_url":"http://10.0.0.1/v","message":"\u0041\n\t"})",
};
const std::vector<std::string> kChannelBodies = {
    R"({"result":0,"token_error":0,"message":"welcome","capacity":100,"remain":60,"needed":1,)"
    R"("mtsca":{"desc":"task","stsca":[{"code":70000,"needed":5,"cdn":{"verify_info":"v1",)"
    R"("peerlist":[)" +
        kPeer1 + "," + kPeer2 +
        R"(],"serverlist":[{"vip_url":"http://s1","cookie":"c1"}]}},)"
        R"({"cdn":{"peerlist":[)" +
        kPeer2 + R"(],"serverlist":[{"vip_url":"http://s2"}]}}]}})",
    R"({"result":0,"mtsca":{"stsca":{"cdn":{"verify_info":"x"}}}})",
};

// Index of each reply type in the targets' type tables.
enum { kVipServer = 0, kAccelerate = 1, kFlux = 2, kCollect = 3, kChannel = 4, kShub = 5 };

class Corpus {
public:
    explicit Corpus(fs::path root) : root_(std::move(root)) {}
    void Add(const std::string &target, const Bytes &control, const Bytes &data) {
        fs::path dir = root_ / target;
        fs::create_directories(dir);
        int &n = counts_[target];
        char name[32];
        std::snprintf(name, sizeof name, "seed-%03d", n++);
        std::ofstream out(dir / name, std::ios::binary);
        Bytes all = Cat(control, data);
        out.write(reinterpret_cast<const char *>(all.data()),
                  static_cast<std::streamsize>(all.size()));
    }

private:
    fs::path root_;
    std::map<std::string, int> counts_;
};

Bytes ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <tests/data/replies> <fuzz/corpus>\n", argv[0]);
        return 2;
    }
    Corpus corpus(argv[2]);

    // Bodies by reply type, as the decode operations take them.
    std::vector<std::pair<int, Bytes>> bodies;
    for (const auto &b : kAccelerateBodies) bodies.push_back({kAccelerate, Of(b)});
    bodies.push_back({kFlux, Of(kAccelerateBodies.back())});
    for (const auto &b : kCollectBodies) bodies.push_back({kCollect, Of(b)});
    for (const auto &b : kVipServerBodies) bodies.push_back({kVipServer, Of(b)});
    for (const auto &b : kChannelBodies) bodies.push_back({kChannel, Wrap(b)});
    const Bytes shub_plain = ShubPlainFrame(1004, ShubReplyBody());
    const Bytes shub_empty = ShubPlainFrame(1004, Writer().U16(3).U32(0).b);
    bodies.push_back({kShub, shub_plain});
    bodies.push_back({kShub, shub_empty});

    // reply_decode: type index, failing allocation (none, or the third),
    // body.
    for (const auto &[type, body] : bodies) corpus.Add("reply_decode", {uint8_t(type), 0}, body);
    corpus.Add("reply_decode", {kAccelerate, 3}, Of(kAccelerateBodies[0]));
    corpus.Add("reply_decode", {kChannel, 3}, Wrap(kChannelBodies[0]));
    corpus.Add("reply_decode", {kShub, 3}, shub_plain);

    // json_reply: table (0 accelerate, 1 collect, 2 VIP server, 3 channel,
    // 4 none), plain JSON.
    for (const auto &b : kAccelerateBodies) corpus.Add("json_reply", {0}, Of(b));
    for (const auto &b : kCollectBodies) corpus.Add("json_reply", {1}, Of(b));
    for (const auto &b : kVipServerBodies) corpus.Add("json_reply", {2}, Of(b));
    for (const auto &b : kChannelBodies) corpus.Add("json_reply", {3}, Of(b));
    corpus.Add("json_reply", {4}, Of(kChannelBodies.front()));

    // http_parser: kind and type, piece sizes, stream. The recorded
    // replies go whole, byte by byte and in uneven pieces.
    const std::vector<Bytes> patterns = {{0, 0}, {0, 1}, {2, 7, 64, 3}};
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(argv[1]))
        if (entry.path().extension() == ".http") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files) {
        for (const Bytes &pattern : patterns)
            corpus.Add("http_parser", Cat({uint8_t(kAccelerate << 1)}, pattern), ReadFile(file));
    }
    for (const auto &[type, body] : bodies) {
        const bool shub = type == kShub;
        const Bytes stream = HttpReply(shub ? Seal(body) : body, shub ? "Close" : "Keep-Alive");
        corpus.Add("http_parser", Cat({uint8_t(type << 1 | (shub ? 1 : 0))}, patterns[0]), stream);
    }
    // The third and the seventh allocation failing.
    corpus.Add("http_parser", {uint8_t(kAccelerate << 1), 3 << 3 | 1, 0, 5},
               HttpReply(Of(kAccelerateBodies[0])));
    corpus.Add("http_parser", {uint8_t(kShub << 1 | 1), 7 << 3, 0}, HttpReply(Seal(shub_plain)));
    // Two kept-alive replies in one stream, in uneven pieces.
    corpus.Add("http_parser", Cat({uint8_t(kVipServer << 1)}, patterns[2]),
               Cat(HttpReply(Of(kVipServerBodies[0])), HttpReply(Of(kVipServerBodies[1]))));
    corpus.Add("http_parser", Cat({uint8_t(kShub << 1 | 1)}, patterns[2]),
               Cat(HttpReply(Seal(shub_empty)), HttpReply(Seal(shub_plain))));

    // shub_create: plain frames.
    corpus.Add("shub_create", {}, shub_plain);
    corpus.Add("shub_create", {}, shub_empty);
    corpus.Add("shub_create", {},
               ShubPlainFrame(1003, Writer().U64(0).Text("0123456789abcdef").U32(0).U32(0).b));
    corpus.Add("shub_create", {}, Bytes{0xDC, 7, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3});

    // aes_decrypt: wire frames of the Shub cipher tests' lengths.
    for (size_t body : {0u, 3u, 4u, 36u, 40u, 100u})
        corpus.Add("aes_decrypt", {}, Seal(ShubPlainFrame(1004, Bytes(body, 0x5A))));
    corpus.Add("aes_decrypt", {}, Seal(shub_plain));

    // debase64: capacity (the text's length: room enough), text.
    for (const std::string &plain : {kChannelBodies[0], kChannelBodies[1], std::string("a"),
                                     std::string("ab"), std::string("abc")}) {
        Bytes text = Wrap(plain);
        uint16_t capacity = static_cast<uint16_t>(text.size());
        corpus.Add("debase64", {uint8_t(capacity), uint8_t(capacity >> 8)}, text);
    }

    // read_string: capacity, withheld, sign, source.
    corpus.Add("read_string", {64, 0, 0, 0}, Writer().Text("http://s1/a").Text("c=1").b);
    corpus.Add("read_string", {1, 0, 0, 0}, Writer().Text("").b);
    corpus.Add("read_string", {16, 0, 2, 0}, Writer().Text(std::string("ab\0cd", 5)).b);

    // read_byte_array: count, withheld, sign, source.
    corpus.Add("read_byte_array", {16, 0, 0, 0, 0, 0}, Of("0123456789abcdef"));
    corpus.Add("read_byte_array", {20, 0, 0, 0, 0, 0}, Of("0123456789abcdef"));
    corpus.Add("read_byte_array", {0, 0, 0, 0, 0, 0}, {});
    return 0;
}
