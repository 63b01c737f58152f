// Plain Shub frames and reply bodies built byte by byte, independently of
// the library's writers: the Shub frame tests decode them, and the fuzz seed
// writer seals them into the Shub targets' seeds. Header-only, so that the
// fuzz build takes it without the test support library.
#ifndef QD_TEST_SHUB_WRITER_H
#define QD_TEST_SHUB_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace qdtest {

// Little-endian builder for frame headers and bodies.
struct ShubWriter {
    std::vector<unsigned char> b;
    ShubWriter &U16(uint16_t v) { return Raw(v, 2); }
    ShubWriter &U32(uint32_t v) { return Raw(v, 4); }
    ShubWriter &U64(uint64_t v) { return Raw(v, 8); }
    ShubWriter &Text(const std::string &s) {
        U32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    ShubWriter &Raw(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
};

// The 20-byte header (protocol 2012, client version 0x01020304) and body.
inline std::vector<unsigned char> ShubPlainFrame(uint16_t command,
                                                 const std::vector<unsigned char> &body,
                                                 uint32_t sequence = 77) {
    ShubWriter w;
    w.U32(2012).U32(sequence).U32(static_cast<uint32_t>(8 + body.size())).U32(0x01020304);
    w.U16(0).U16(command);
    w.b.insert(w.b.end(), body.begin(), body.end());
    return w.b;
}

// One peer of a reply: id, address, TCP port and the next as UDP port,
// levels 1 to 4.
inline void ShubPeer(ShubWriter &w, const std::string &id, uint64_t ip, uint16_t tcp) {
    w.U32(0).Text(id).U64(ip).U16(tcp).U16(static_cast<uint16_t>(tcp + 1));
    w.U32(1).U32(2).U32(3).U32(4);
}

inline void ShubServer(ShubWriter &w, const std::string &url, const std::string &cookie) {
    w.U32(0).Text(url).Text(cookie);
}

// Result 7 and two resources: three peers and three servers (one dropped for
// its empty URL), then one peer and no server.
inline std::vector<unsigned char> ShubReplyBody() {
    ShubWriter w;
    w.U16(7).U32(2);
    w.U32(0).U32(0xDEADBEEF).U32(3);
    ShubPeer(w, "0123456789abcdef", 1ull << 40, 80);
    ShubPeer(w, "abcd", 2, 81);
    ShubPeer(w, "", 3, 82);
    w.U32(3);
    ShubServer(w, "http://s1/a", "c=1");
    ShubServer(w, "", "dropped-cookie");
    ShubServer(w, "http://s2/b", "");
    w.U32(0).U32(5).U32(1);
    ShubPeer(w, "p", 4, 83);
    w.U32(0);
    return w.b;
}

}  // namespace qdtest

#endif  // QD_TEST_SHUB_WRITER_H
