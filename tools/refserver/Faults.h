// Faults injected on demand for tests: for a service path, for the hub or
// for every service request, answer with a given HTTP status, close the
// connection before replying, and/or wait a while first. Rules come from
// the command line or the control endpoint and may be limited to a number
// of requests.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace refserver {

// Rules kept at most; a further one is refused.
constexpr size_t kMaxFaultRules = 64;

struct FaultRule {
    std::string target;  // a VIP service path, "hub", or "*"
    int status = 0;      // 0: none; else the HTTP status to answer with
    bool close = false;  // close the connection without any reply
    int delayMs = 0;     // wait this long before the reply (or the close)
    int count = -1;      // requests left to affect; -1 until cleared
};

// "TARGET:ACTION[,ACTION...]" with actions status=N, close, delay=MS,
// count=N; for example "/high_speed_channel/query_flux:status=503,count=1".
std::optional<FaultRule> ParseFaultSpec(const std::string &spec, std::string *error);
// {"target": ..., "status": N, "close": true, "delay_ms": N, "count": N}
std::optional<FaultRule> FaultFromJson(const nlohmann::json &doc, std::string *error);
nlohmann::ordered_json FaultToJson(const FaultRule &rule);

class FaultTable {
public:
    // False, and nothing added, when kMaxFaultRules are kept already.
    bool Add(const FaultRule &rule);
    void Clear();
    // The first rule that matches the target, counted as used.
    std::optional<FaultRule> Take(const std::string &target);
    std::vector<FaultRule> List() const;

private:
    mutable std::mutex mutex_;
    std::vector<FaultRule> rules_;
};

}  // namespace refserver
