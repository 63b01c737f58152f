// The CDN hub reply's cap: like the JSON replies, one reply carries at most
// 4096 resources, peers and servers, each counted over the whole reply; one
// more of any refuses the reply whole. (Decoding itself is covered with the
// Shub frame.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdvip_api.h"
#include "qdvip_package.h"
#include "qdvip_protocol.h"
#include "support/shub_writer.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A reply body with the given peer and server counts per resource.
Bytes Body(const std::vector<std::pair<int, int>> &resources) {
    qdtest::ShubWriter w;
    w.U16(0).U32(static_cast<uint32_t>(resources.size()));
    for (const auto &r : resources) {
        w.U32(0).U32(1).U32(static_cast<uint32_t>(r.first));
        for (int p = 0; p < r.first; ++p) qdtest::ShubPeer(w, "p", static_cast<uint64_t>(p), 80);
        w.U32(static_cast<uint32_t>(r.second));
        for (int s = 0; s < r.second; ++s) qdtest::ShubServer(w, "http://s/", "c");
    }
    return w.b;
}

// The decode operation's result for the plain frame of the body.
int32_t Decode(const Bytes &body, int32_t *peers, int32_t *resources) {
    BasePackage *package = ProtocolShubQueryVipCdnResponse_Create(nullptr, nullptr);
    EXPECT_NE(package, nullptr);
    const Bytes frame = qdtest::ShubPlainFrame(1004, body);
    auto *http = reinterpret_cast<BaseHttpPackage *>(package);
    const int32_t used = http->pfnDecode(package, frame.data(), static_cast<int32_t>(frame.size()));
    QDVIP_QUERY_VIP_RESOURCE_RESPONSE *record =
        QDVIP_GetQueryVipPeerResourceResponsePackage(package);
    *resources = record->lResourceCount;
    *peers = 0;
    for (int32_t i = 0; i < record->lResourceCount; ++i) *peers += record->pResources[i].lPeerCount;
    BasePackage_Release(package);
    return used;
}

TEST(QueryVipCdnResponse, AtMost4096ResourcesPeersAndServersPerReply) {
    struct Row {
        const char *name;
        std::vector<std::pair<int, int>> resources;
        bool accepted;
    };
    const Row rows[] = {
        {"4096 peers in one resource", {{4096, 0}}, true},
        {"4097 peers in one resource", {{4097, 0}}, false},
        {"4096 peers over two resources", {{2048, 0}, {2048, 1}}, true},
        {"4097 peers over two resources", {{2048, 0}, {2049, 0}}, false},
        {"4096 servers", {{0, 4096}}, true},
        {"4097 servers over two resources", {{0, 4000}, {1, 97}}, false},
        {"4096 resources", std::vector<std::pair<int, int>>(4096, {0, 0}), true},
        {"4097 resources", std::vector<std::pair<int, int>>(4097, {0, 0}), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes body = Body(row.resources);
        qdtest::AllocScope scope;
        int32_t peers = 0;
        int32_t resources = 0;
        const int32_t used = Decode(body, &peers, &resources);
        if (row.accepted) {
            EXPECT_EQ(used, static_cast<int32_t>(body.size()) + 20);
            EXPECT_EQ(resources, static_cast<int32_t>(row.resources.size()));
        } else {
            EXPECT_EQ(used, -1);
        }
        EXPECT_EQ(scope.Leaked(), 0);
    }
}

}  // namespace
