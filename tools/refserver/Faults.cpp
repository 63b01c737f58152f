// Fault rules (see Faults.h).
#include "Faults.h"

#include <cstdlib>

#include "HttpCheck.h"
#include "RequestSchema.h"

namespace refserver {
namespace {

// ParseFaultSpec and Validate both hold to this limit, but Validate's message spells the number
// out, so the two must change together.
constexpr int kMaxDelayMs = 600000;

// Takes plain digits only, so a sign, a space or an empty value is refused. At most nine digits
// pass, so the largest value, 999999999, fits an int and strtol cannot overflow. On failure out
// keeps its old value.
bool ParseInt(const std::string &text, long low, long high, int &out) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// Both parsers end here, so a rule from the command line and one from JSON meet the same limits.
// Returns the reason for refusal, or nothing when the rule is good.
std::optional<std::string> Validate(const FaultRule &rule) {
    if (rule.target != "*" && rule.target != "hub" && !CommandForPath(rule.target)) {
        return "fault target \"" + Printable(rule.target) +
               "\" is not a service path, \"hub\" or \"*\"";
    }
    if (rule.status != 0 && (rule.status < 100 || rule.status > 599))
        return "fault status must be 100 to 599";
    if (rule.delayMs < 0 || rule.delayMs > kMaxDelayMs) return "fault delay must be 0 to 600000 ms";
    // Take counts down positive values only, so a rule with count 0 would never run out. The
    // default of -1 passes and lasts until the table is cleared.
    if (rule.count == 0 || rule.count < -1) return "fault count must be positive";
    // A count alone does nothing: "hub:count=3" parses but is refused here, as is "hub:delay=0".
    if (rule.status == 0 && !rule.close && rule.delayMs == 0) return "fault has no action";
    return std::nullopt;
}

}  // namespace

std::optional<FaultRule> ParseFaultSpec(const std::string &spec, std::string *error) {
    auto fail = [&](const std::string &message) -> std::optional<FaultRule> {
        if (error) *error = message;
        return std::nullopt;
    };
    const size_t colon = spec.find(':');
    if (colon == std::string::npos)
        return fail("fault \"" + Printable(spec) + "\" lacks TARGET:ACTIONS");
    FaultRule rule;
    rule.target = spec.substr(0, colon);
    std::string actions = spec.substr(colon + 1);
    size_t pos = 0;
    while (pos <= actions.size()) {
        const size_t comma = actions.find(',', pos);
        const std::string action =
            actions.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const size_t eq = action.find('=');
        const std::string name = action.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : action.substr(eq + 1);
        // The actions that take a number, and the numbers each takes.
        const struct {
            const char *name;
            long low, high;
            int *field;
            const char *range;
        } numbers[] = {{"status", 100, 599, &rule.status, "an HTTP status from 100 to 599"},
                       {"delay", 0, kMaxDelayMs, &rule.delayMs, "0 to 600000 ms"},
                       {"count", 1, 1000000, &rule.count, "1 to 1000000 requests"}};
        bool ok = false;
        if (name == "close" && eq == std::string::npos) ok = rule.close = true;
        for (const auto &n : numbers) {
            if (name != n.name) continue;
            if (!ParseInt(value, n.low, n.high, *n.field)) {
                return fail("fault action \"" + Printable(action) + "\": " + n.name + " takes " +
                            n.range + " (plain decimal digits)");
            }
            ok = true;
        }
        if (!ok) {
            return fail("fault action \"" + Printable(action) +
                        "\" not understood (close, status=N, delay=MS or count=N)");
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    if (auto problem = Validate(rule)) return fail(*problem);
    return rule;
}

std::optional<FaultRule> FaultFromJson(const nlohmann::json &doc, std::string *error) {
    auto fail = [&](const std::string &message) -> std::optional<FaultRule> {
        if (error) *error = message;
        return std::nullopt;
    };
    if (!doc.is_object()) return fail("fault is not a JSON object");
    FaultRule rule;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string &key = it.key();
        const nlohmann::json &v = it.value();
        // A known key with a value of the wrong type falls through to the same refusal as an
        // unknown key.
        if (key == "target" && v.is_string())
            rule.target = v.get<std::string>();
        else if (key == "close" && v.is_boolean())
            rule.close = v.get<bool>();
        else if ((key == "status" || key == "delay_ms" || key == "count") &&
                 v.is_number_integer() && v.get<int64_t>() >= -1 && v.get<int64_t>() <= 1000000) {
            // The range test above comes first so that the cast to int keeps the value. It lets -1
            // through for count; for status and delay_ms Validate refuses it afterwards.
            const int n = static_cast<int>(v.get<int64_t>());
            (key == "status" ? rule.status : key == "delay_ms" ? rule.delayMs : rule.count) = n;
        } else {
            return fail("fault member \"" + Printable(key) + "\" not understood");
        }
    }
    if (auto problem = Validate(rule)) return fail(*problem);
    return rule;
}

// Uses the member names that FaultFromJson reads, in a fixed order.
nlohmann::ordered_json FaultToJson(const FaultRule &rule) {
    return {{"target", rule.target},
            {"status", rule.status},
            {"close", rule.close},
            {"delay_ms", rule.delayMs},
            {"count", rule.count}};
}

// The size test and the insertion share one lock, so concurrent callers cannot push the table past
// its limit.
bool FaultTable::Add(const FaultRule &rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rules_.size() >= kMaxFaultRules) return false;
    rules_.push_back(rule);
    return true;
}

void FaultTable::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

// Rules are tried in the order they were added, so an earlier "*" rule hides a later one for a
// specific path until it is used up.
std::optional<FaultRule> FaultTable::Take(const std::string &target) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->target != "*" && it->target != target) continue;
        // Copied before the count changes, because erase destroys the element. With count 1 the
        // caller gets a copy that still says 1, and the rule is gone from the table; -1 is never
        // counted down.
        FaultRule rule = *it;
        if (it->count > 0 && --it->count == 0) rules_.erase(it);
        return rule;
    }
    return std::nullopt;
}

// Returns a copy, so the caller can walk it without the lock while other threads go on taking
// rules.
std::vector<FaultRule> FaultTable::List() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rules_;
}

}  // namespace refserver
