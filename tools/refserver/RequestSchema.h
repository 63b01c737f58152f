// The VIP server's five request bodies: strict JSON parsing (one compact
// object, no duplicate member, valid UTF-8), the members in the exact order
// and with the exact types the library writes, the value domains, the
// recomputed "check" digest and the timestamp window. A body that passes
// becomes a VipRequest; any other body becomes a Refusal with its code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ResultCodes.h"

namespace refserver {

using ojson = nlohmann::ordered_json;

enum class VipCommand {
    kSubmitFlux,         // commit accelerate
    kQueryFlux,          // query high speed flux
    kUseSpeedupChannel,  // enter high speed channel immediately (wrapped body)
    kGetVipUrl,          // query VIP server
    kCommitCollect,      // commit collect task
};

const char *PathOf(VipCommand command);
std::optional<VipCommand> CommandForPath(const std::string &path);
// The five commands in a fixed order, for routing.
const std::vector<VipCommand> &AllCommands();

// One task as the request carries it. gcid and cid are upper-case hex
// (40 digits) or empty; fileName is the decoded "name".
struct TaskFields {
    std::string url;
    std::string fileName;
    std::string gcid;
    std::string cid;
    uint64_t fileSize = 0;
    std::string referUrl;  // commit collect only
    std::string cookies;   // commit collect only
};

struct VipRequest {
    VipCommand command = VipCommand::kQueryFlux;
    std::string accessToken;
    std::string partnerId;
    std::string peerId;
    int64_t clientVersion = 0;
    int64_t timestamp = 0;
    std::vector<TaskFields> tasks;
};

struct SchemaOptions {
    int64_t now = 0;  // the server's clock, seconds since the epoch
    int64_t maxSkewSeconds = 300;
    size_t maxTasks = 256;  // bound on the tasks of one commit accelerate
};

// Parses text as one compact JSON object: no white space outside strings,
// no duplicate member at any level, nothing after it.
std::optional<Refusal> ParseCompactObject(const std::string &text, ojson &out);

// body is the plain JSON text (the channel body already unwrapped).
std::variant<VipRequest, Refusal> ParseVipRequest(VipCommand command, const std::string &body,
                                                  const SchemaOptions &options);

}  // namespace refserver
