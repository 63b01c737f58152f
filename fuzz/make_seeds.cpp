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

#include "client/HubConnection.h"
#include "query_client_script.h"
#include "reply_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace qdseeds;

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

// ---- Scripts of the query client target, after the client tests ----
// Each scenario is written as the target reads it: an action and its
// arguments, then the outcome of every socket operation the call makes.
class Script {
public:
    explicit Script(const qdscript::ReplyTable &table) : table_(table) {}
    Script &Bytes(std::initializer_list<uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    // All four identity values, both servers on dotted addresses, a task.
    Script &Prelude() {
        for (uint8_t which = 0; which < 4; ++which) Bytes({qdscript::kSetIdentity, which});
        return Bytes({qdscript::kConnect, 3, qdscript::kCreateTask, 0});
    }
    Script &Call(qdscript::Call call, uint8_t arg = 0) {
        return Bytes({qdscript::kCall, static_cast<uint8_t>(call), arg});
    }
    Script &Open() { return Bytes({0, 0}); }  // socket, connect
    Script &Send() { return Bytes({0}); }
    // A reply of the request's kind, whole, in the receive's chunks.
    Script &Reply(qdscript::Kind kind, uint8_t variant) {
        return Served(table_.byKind[kind][variant % table_.byKind[kind].size()], variant);
    }
    // A reply of the request's kind in pieces of the given sizes, then the
    // rest.
    Script &ReplyInPieces(qdscript::Kind, uint8_t variant, std::initializer_list<uint8_t> pieces) {
        Bytes({variant, 0});
        Bytes(pieces);
        return Bytes({0});
    }
    // Entry i of the whole table.
    Script &AnyReply(size_t i) {
        const size_t n = table_.all.size();
        const uint8_t choice = static_cast<uint8_t>(0x80 + (i + n - 0x80 % n) % n);
        return Served(table_.all[i], choice);
    }
    const std::vector<uint8_t> &bytes() const { return out_; }

private:
    Script &Served(const std::vector<uint8_t> &reply, uint8_t choice) {
        Bytes({choice, 0});
        for (size_t at = 0; at < reply.size(); at += QD_HUB_RECV_CHUNK) Bytes({0});
        return *this;
    }
    const qdscript::ReplyTable &table_;
    std::vector<uint8_t> out_;
};

void AddQueryClientSeeds(Corpus &corpus) {
    using namespace qdscript;
    const ReplyTable table = BuildReplyTable();
    std::vector<Script> seeds;
    auto add = [&]() -> Script & { return seeds.emplace_back(table); };
    // Every call once on a good day: kept-alive VIP connection, closed hub
    // connection after each reply.
    add()
        .Prelude()
        .Call(kCommitAccelerate)
        .Open()
        .Send()
        .Reply(kKindAccelerate, 5)
        .Call(kQueryVipServer)
        .Send()
        .Reply(kKindVipServer, 1)
        .Call(kEnterChannel)
        .Send()
        .Reply(kKindChannel, 0)
        .Call(kQueryFlux)
        .Send()
        .Reply(kKindFlux, 5)
        .Call(kQueryCdnPeer)
        .Open()
        .Send()
        .Reply(kKindShub, 0)
        .Call(kResourceExist)
        .Open()
        .Send()
        .Reply(kKindShub, 0)
        .Call(kCommitCollect)
        .Send()
        .Reply(kKindCollect, 0)
        .Call(kCommitAccelerateImpl)
        .Send()
        .Reply(kKindAccelerate, 0)
        .Call(kQueryVipServerImpl)
        .Send()
        .Reply(kKindVipServer, 0)
        .Call(kEnterChannelImpl)
        .Send()
        .Reply(kKindChannel, 1)
        .Call(kQueryFluxImpl)
        .Send()
        .Reply(kKindFlux, 4)
        .Call(kQueryCdnPeerImpl)
        .Open()
        .Send()
        .Reply(kKindShub, 2)
        .Call(kCommitCollectImpl)
        .Send()
        .Reply(kKindCollect, 1)
        .Bytes({kDestroyTask, 0, kDisconnect, 0});
    // The hub names no peer: a collect report to the VIP server.
    add()
        .Prelude()
        .Call(kQueryCdnPeer)
        .Open()
        .Send()
        .Reply(kKindShub, 1)
        .Open()
        .Send()
        .Reply(kKindCollect, 0);
    add()
        .Prelude()
        .Call(kResourceExist)
        .Open()
        .Send()
        .Reply(kKindShub, 2)
        .Open()
        .Send()
        .Reply(kKindCollect, 1);
    // The channel answers 0 without peers: a collect report on the same
    // connection.
    add()
        .Prelude()
        .Call(kEnterChannel)
        .Open()
        .Send()
        .Reply(kKindChannel, 2)
        .Send()
        .Reply(kKindCollect, 0);
    // A kept-alive connection the server closed: the send fails, the
    // request goes again over a new connection.
    add()
        .Prelude()
        .Call(kQueryFlux)
        .Open()
        .Send()
        .Reply(kKindFlux, 5)
        .Call(kQueryFlux)
        .Bytes({0xF1})
        .Open()
        .Send()
        .Reply(kKindFlux, 5);
    // The first attempt ends with 108, the second succeeds.
    add()
        .Prelude()
        .Call(kCommitAccelerate)
        .Open()
        .Send()
        .Bytes({kOrderlyClose})
        .Open()
        .Send()
        .Reply(kKindAccelerate, 5);
    add()
        .Prelude()
        .Call(kEnterChannel)
        .Open()
        .Send()
        .Bytes({kReset})
        .Open()
        .Send()
        .Reply(kKindChannel, 2);
    // 503: refused, no second attempt.
    add().Prelude().Call(kQueryFlux).Open().Send().AnyReply(table.all.size() - 6);
    // Receive time-outs on a socket table without slicing (each expiry is a
    // whole time-out, each followed by a pause): five, then the reply; six,
    // twice.
    add()
        .Prelude()
        .Bytes({kPlatform, 1})
        .Call(kQueryFlux)
        .Open()
        .Send()
        .Bytes({kEagain, 0, kEintr, 0, kEagain, 0, kEagain, 0, kEagain, 0})
        .Reply(kKindFlux, 5)
        .Call(kQueryFlux)
        .Send()
        .Bytes({kEagain, 0, kEagain, 0, kEagain, 0, kEagain, 0, kEagain, 0, kEagain})
        .Open()
        .Send()
        .Bytes({kEagain, 0, kEagain, 0, kEagain, 0, kEagain, 0, kEagain, 0, kEagain});
    // A cancel while the reply is awaited (109, nothing more sent), then a
    // call that works; a cancel between calls affects nothing.
    add()
        .Prelude()
        .Call(kCommitAccelerate)
        .Open()
        .Send()
        .Bytes({kCancel})
        .Call(kQueryFlux)
        .Open()
        .Send()
        .Reply(kKindFlux, 5)
        .Bytes({kCancelNow, 0})
        .Call(kQueryFlux)
        .Send()
        .Reply(kKindFlux, 5);
    // The clock jumps past the deadline during a pause, and during a send.
    add()
        .Prelude()
        .Bytes({kPlatform, 1})
        .Call(kEnterChannel)
        .Open()
        .Send()
        .Bytes({kEagain, kJump})
        .Call(kQueryCdnPeer)
        .Open()
        .Bytes({kSendJump});
    // A deadline of 100 ms met by receive slices; a connect under way, then
    // done; a connect time-out of 20 ms.
    add()
        .Prelude()
        .Bytes({kTimeouts, 3})
        .Call(kQueryFlux)
        .Open()
        .Send()
        .Bytes({kEagain, kEagain})
        .Bytes({kTimeouts, 0})
        .Call(kQueryFlux)
        .Bytes({0, 0x80, 5, 5, 0})
        .Send()
        .Reply(kKindFlux, 5)
        .Bytes({kTimeouts, 16})
        .Call(kQueryFluxImpl)
        .Bytes({0, 0x80, 5, 0, 0x80, 5});
    // Tracing on: replies that echo the token, received in pieces.
    add()
        .Prelude()
        .Bytes({kTraceHandler, 1})
        .Call(kCommitAccelerate)
        .Open()
        .Send()
        .ReplyInPieces(kKindAccelerate, 7, {60, 5, 9})
        .Call(kQueryVipServer)
        .Send()
        .ReplyInPieces(kKindVipServer, 3, {70, 10})
        .Bytes({kSetIdentity, 7})
        .Call(kEnterChannel)
        .Send()
        .ReplyInPieces(kKindChannel, 6, {50})
        .Call(kQueryCdnPeer)
        .Open()
        .Send()
        .Reply(kKindShub, 1)
        .Open()
        .Send()
        .Reply(kKindCollect, 0);
    // Two replies in one stream: the next request goes on a new connection.
    add()
        .Prelude()
        .Call(kCommitAccelerate)
        .Open()
        .Send()
        .AnyReply(table.all.size() - 3)
        .Call(kQueryFlux)
        .Open()
        .Send()
        .Reply(kKindFlux, 5);
    // Identity incomplete: nothing is sent.
    add()
        .Bytes({kSetIdentity, 0, kConnect, 3, kCreateTask, 0})
        .Call(kCommitAccelerate)
        .Call(kQueryCdnPeer)
        .Bytes({kSetIdentity, 1})
        .Call(kEnterChannel)
        .Call(kQueryCdnPeer)
        .Open()
        .Send()
        .Reply(kKindShub, 1);
    // Host names: unknown twice, then resolved.
    add()
        .Bytes({kSetIdentity, 0, kSetIdentity, 1, kSetIdentity, 2, kSetIdentity, 3})
        .Bytes({kConnect, 23, kCreateTask, 0})
        .Call(kQueryFlux)
        .Bytes({1, 1, 1, 1})
        .Call(kQueryFlux)
        .Bytes({0})
        .Open()
        .Send()
        .Reply(kKindFlux, 5);
    // Memory short while a reply is taken in.
    add()
        .Prelude()
        .Bytes({kFailAlloc, 12})
        .Call(kEnterChannel)
        .Open()
        .Send()
        .Reply(kKindChannel, 0);
    // Sends taken in pieces, replies in uneven chunks, then disconnect and
    // calls on a torn-down record.
    add()
        .Prelude()
        .Call(kQueryVipServer)
        .Call(kCommitAccelerate)
        .Open()
        .Bytes({10, 200, 0, 0x01, 0, 7, 0, 0, 0, 0})
        .Bytes({kDisconnect, 0})
        .Call(kQueryFlux)
        .Call(kQueryCdnPeer);
    // A task whose URL holds control bytes, and replies the server
    // pretty-printed (the last of each kind).
    auto last = [&](Kind kind) { return static_cast<uint8_t>(table.byKind[kind].size() - 1); };
    add()
        .Prelude()
        .Bytes({kCreateTask, 128})
        .Call(kCommitAccelerate, 1)
        .Open()
        .Send()
        .Reply(kKindAccelerate, last(kKindAccelerate))
        .Call(kQueryVipServer, 1)
        .Send()
        .Reply(kKindVipServer, last(kKindVipServer))
        .Call(kEnterChannel, 1)
        .Send()
        .Reply(kKindChannel, last(kKindChannel))
        .Call(kCommitCollect, 1)
        .Send()
        .Reply(kKindCollect, last(kKindCollect));
    for (const Script &s : seeds) corpus.Add("query_client", {}, s.bytes());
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
    for (const Spacing &spacing : {kPythonSpacing, kPrettySpacing}) {
        corpus.Add("json_reply", {0}, Of(Spaced(kAccelerateBodies[0], spacing)));
        corpus.Add("json_reply", {2}, Of(Spaced(kVipServerBodies[1], spacing)));
        corpus.Add("json_reply", {3}, Of(Spaced(kChannelBodies[0], spacing)));
    }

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

    AddQueryClientSeeds(corpus);
    return 0;
}
