// The Shub frame of the CDN hub: a 20-byte little-endian header and a binary
// body, of which the first 12 bytes travel clear and the rest as AES-128-ECB
// ciphertext under MD5 of the first 8 bytes, padded with p bytes of value p.
// Decodes and validates a query VIP CDN request (command 1003) and builds
// the encrypted 1004 reply.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ResultCodes.h"

namespace refserver {

constexpr uint32_t kShubProtocolVersion = 2012;
constexpr uint16_t kShubQueryVipCdn = 1003;
constexpr uint16_t kShubQueryVipCdnResponse = 1004;

struct ShubHeader {
    uint32_t protocolVersion = 0;
    uint32_t sequence = 0;
    uint32_t length = 0;
    uint32_t clientVersion = 0;
    uint16_t reserved = 0;
    uint16_t commandType = 0;
};

// One resource of a request; ids are raw bytes, 20 or none.
struct HubResourceQuery {
    std::string gcid;
    std::string cid;
    uint64_t fileSize = 0;
};

struct HubQuery {
    ShubHeader header;
    std::string peerId;  // 16 raw bytes
    std::vector<HubResourceQuery> resources;
};

struct HubPeer {
    std::string peerId;  // at most 16 bytes
    uint64_t ip = 0;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    uint32_t resLevel = 0;
    uint32_t resUseLevel = 0;
    uint32_t capability = 0;
    uint32_t cdnType = 0;
};

struct HubServer {
    std::string vipUrl;
    std::string cookie;
};

struct HubResourceAnswer {
    uint32_t code = kResourceUnknown;
    std::vector<HubPeer> peers;
    std::vector<HubServer> servers;
};

// AES-128-ECB over whole blocks, no padding of its own.
std::string AesEcb(const std::string &key, const std::string &data, bool encrypt);

// Encrypts a plain frame (header and body, the length field ignored) into
// its wire form.
std::string EncryptFrame(const std::string &plain);

// A refusal's code is one of HubResult. Limits the resource count to maxResources.
std::variant<HubQuery, Refusal> DecodeQueryFrame(const std::string &wire,
                                                 size_t maxResources = 1024);

// The wire frame of a 1004 reply with the given result and one answer per
// resource; sequence and client version are the request's.
std::string EncodeReplyFrame(uint32_t sequence, uint32_t clientVersion, uint16_t result,
                             const std::vector<HubResourceAnswer> &answers);

// The plain 1004 body, exposed for tests.
std::string EncodeReplyBody(uint16_t result, const std::vector<HubResourceAnswer> &answers);

}  // namespace refserver
