// Strict checks of the VIP server's request bodies (see RequestSchema.h).
// The digest is rebuilt here from the parsed values, in body order: string
// members as their unescaped text, numbers as their decimal text, so that a
// library that escapes, orders or formats differently is caught.
#include "RequestSchema.h"

#include <cstdio>
#include <limits>
#include <set>

#include "HttpCheck.h"
#include "WireText.h"

namespace refserver {
namespace {

// Turns the body of one VIP request into a VipRequest, or into a Refusal with the code and message
// of the first broken rule it meets. ParseVipRequest drives the work: ParseCompactObject reads the
// text, CheckMembers holds the document against a field table, and then the values are judged.
// TaskReader writes to the same digest string and appends values as it accepts them, so the order
// of its calls is part of the protocol. The digest is compared with "check" once the tasks are
// read, and the clock comes last. PathOf, AllCommands and CommandForPath tie request paths to the
// commands.
enum class JType { kString, kInteger, kUnsigned, kArray, kObject };

struct Field {
    const char *key;
    JType type;
};

const char *TypeWord(JType type) {
    switch (type) {
        case JType::kString:
            return "a string";
        case JType::kInteger:
            return "an integer";
        case JType::kUnsigned:
            return "an unsigned integer";
        case JType::kArray:
            return "an array";
        case JType::kObject:
            return "an object";
    }
    return "?";
}

bool HasType(const ojson &value, JType type) {
    switch (type) {
        case JType::kString:
            return value.is_string();
        case JType::kInteger:
            // The JSON library stores a literal without a minus sign as unsigned, and
            // is_number_integer() is true for both kinds. The upper bound keeps the later
            // get<int64_t>() exact: 9223372036854775807 passes, 9223372036854775808 is refused,
            // and -1 skips the bound because it is stored as signed.
            return value.is_number_integer() &&
                   (!value.is_number_unsigned() ||
                    value.get<uint64_t>() <=
                        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
        // Any negative literal fails here, since the parser stores it as signed. A literal too
        // large for 64 bits becomes a floating-point value and fails both integer types.
        case JType::kUnsigned:
            return value.is_number_unsigned();
        case JType::kArray:
            return value.is_array();
        case JType::kObject:
            return value.is_object();
    }
    return false;
}

Refusal Schema(const std::string &message) { return {kVipBadSchema, message}; }
Refusal Value(const std::string &message) { return {kVipBadValue, message}; }

// The object's members must be exactly the fields, in order, with their types.
std::optional<Refusal> CheckMembers(const ojson &object, const std::vector<Field> &fields,
                                    const std::string &where) {
    if (!object.is_object()) return Schema(where + " is not an object");
    // Counts members in step with the iterator, which works because ojson keeps them in the order
    // of the text. After the loop i is the number of members that matched.
    size_t i = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        // Must come before fields[i] is read. The message uses fields.back(), so the table passed
        // in must have at least one entry.
        if (i >= fields.size()) {
            return Schema(where + ": unexpected member \"" + Printable(it.key()) + "\" after \"" +
                          fields.back().key + "\"");
        }
        const Field &f = fields[i];
        // The key is compared before the type, so a swapped pair is reported as an order fault
        // even if both types would fit. Positions in messages count from 1: a wrong key at i = 2
        // is "member 3".
        if (it.key() != f.key) {
            return Schema(where + ": member " + std::to_string(i + 1) + " is \"" +
                          Printable(it.key()) + "\", expected \"" + f.key + "\"");
        }
        if (!HasType(it.value(), f.type)) {
            return Schema(where + "." + f.key + " is " + it.value().type_name() + ", expected " +
                          TypeWord(f.type));
        }
    }
    // The loop ended early, so all members present were right and fields[i] is the first one
    // lacking. An empty object is reported as missing member 1.
    if (i < fields.size()) {
        return Schema(where + ": member \"" + fields[i].key + "\" missing (member " +
                      std::to_string(i + 1) + ")");
    }
    return std::nullopt;
}

// The members that open each of the five bodies. TopFields copies this table before extending it,
// so the shared static stays unchanged.
const std::vector<Field> &IdentityFields() {
    static const std::vector<Field> fields = {
        {"access_token", JType::kString}, {"partner_id", JType::kString},
        {"peerid", JType::kString},       {"client_version", JType::kInteger},
        {"timestamp", JType::kInteger},
    };
    return fields;
}

std::vector<Field> TopFields(VipCommand command) {
    std::vector<Field> fields = IdentityFields();
    switch (command) {
        case VipCommand::kSubmitFlux:
        case VipCommand::kQueryFlux:
        case VipCommand::kUseSpeedupChannel:
            fields.push_back({"mta", JType::kArray});
            break;
        // This body has no task object: the resource's members lie directly in the top level.
        // SubTask can therefore be handed the whole document, and there is no "fileindex" among
        // them.
        case VipCommand::kGetVipUrl:
            fields.insert(fields.end(), {{"res_type", JType::kInteger},
                                         {"res_id", JType::kString},
                                         {"gcid", JType::kString},
                                         {"cid", JType::kString},
                                         {"filesize", JType::kUnsigned},
                                         {"filename", JType::kString}});
            break;
        case VipCommand::kCommitCollect:
            fields.push_back({"mt", JType::kObject});
            break;
    }
    // Added after the switch so that "check" is the last member for each command, behind the
    // values its digest covers.
    fields.push_back({"check", JType::kString});
    return fields;
}

const std::vector<Field> kTaskFields = {
    {"url", JType::kString},    {"name", JType::kString}, {"res_type", JType::kInteger},
    {"res_id", JType::kString}, {"sta", JType::kArray},
};
// Begins with the same five members as kTaskFields, which lets Task read both shapes with the same
// code. The two extra members follow "sta", and their digest input likewise follows that of the
// sub-task.
const std::vector<Field> kCollectTaskFields = {
    {"url", JType::kString},     {"name", JType::kString}, {"res_type", JType::kInteger},
    {"res_id", JType::kString},  {"sta", JType::kArray},   {"refer_url", JType::kString},
    {"cookies", JType::kString},
};
const std::vector<Field> kSubTaskFields = {
    {"gcid", JType::kString},       {"cid", JType::kString},      {"filesize", JType::kUnsigned},
    {"fileindex", JType::kInteger}, {"filename", JType::kString},
};

// The limits are widened to 64 bits for the comparison, so nothing is cut off: 2147483647 fits and
// 2147483648 does not.
bool FitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

std::optional<Refusal> CheckId(const std::string &value, const std::string &where) {
    // One empty id is allowed because a task may be named by the other alone. SubTask refuses the
    // case where both are empty.
    if (value.empty() || IsIdHex(value)) return std::nullopt;
    return Value(where + " is \"" + Printable(value) +
                 "\", expected 40 upper-case hex digits or empty");
}

// Checks "res_type", "res_id" and the id pair and file name of a task, and
// appends their digest inputs in body order.
struct TaskReader {
    // Refers to the caller's string, which must outlive the reader. A refusal can leave it partly
    // extended, so after one the digest must not be used; ParseVipRequest returns at once in that
    // case.
    std::string &digest;

    std::optional<Refusal> ResType(const ojson &v, const std::string &where) {
        // The get<>() calls in this struct rely on CheckMembers having confirmed the types. Once
        // the value is known to be 0, its decimal text can be appended as a constant.
        if (v.get<int64_t>() != 0)
            return Value(where + ".res_type is " + v.dump() + ", expected 0");
        digest += "0";
        return std::nullopt;
    }
    // Static because it has nothing to add to the digest: the one value accepted is the empty
    // string.
    static std::optional<Refusal> ResId(const ojson &v, const std::string &where) {
        if (!v.get<std::string>().empty()) return Value(where + ".res_id is not empty");
        return std::nullopt;
    }
    std::optional<Refusal> Name(const ojson &v, const std::string &where, TaskFields &task) {
        const std::string text = v.get<std::string>();
        auto name = NameBase64Decode(text);
        if (!name)
            return Value(where + ".name \"" + Printable(text) + "\" is not file-name Base64");
        task.fileName = *name;
        // The digest takes the Base64 text as sent, while task.fileName gets the decoded name.
        digest += text;
        return std::nullopt;
    }
    // The flat sub-task members: gcid, cid, filesize, [fileindex,] filename.
    std::optional<Refusal> SubTask(const ojson &sta, const std::string &where, bool withIndex,
                                   const std::string *name, TaskFields &task) {
        // operator[] on a const object requires the key to exist, so CheckMembers must have passed
        // for this object, be it a "sta" element or the whole body.
        task.gcid = sta["gcid"].get<std::string>();
        task.cid = sta["cid"].get<std::string>();
        if (auto r = CheckId(task.gcid, where + ".gcid")) return r;
        if (auto r = CheckId(task.cid, where + ".cid")) return r;
        if (task.gcid.empty() && task.cid.empty())
            return Value(where + " names no gcid and no cid");
        task.fileSize = sta["filesize"].get<uint64_t>();
        // The values are joined without separators. With an empty gcid, a cid C and a size of
        // 1024, the text added is C followed by 1024.
        digest += task.gcid + task.cid + std::to_string(task.fileSize);
        if (withIndex) {
            if (sta["fileindex"].get<int64_t>() != 0) {
                return Value(where + ".fileindex is " + sta["fileindex"].dump() + ", expected 0");
            }
            digest += "0";
        }
        const std::string filename = sta["filename"].get<std::string>();
        // With a task around it, the file name has already been decoded by Name and this one only
        // has to repeat the same text. A null name marks the flat body, where this is the sole
        // file name and must be decoded here.
        if (name) {
            if (filename != *name) return Value(where + ".filename differs from \"name\"");
        } else {
            auto decoded = NameBase64Decode(filename);
            if (!decoded) {
                return Value(where + ".filename \"" + Printable(filename) +
                             "\" is not file-name Base64");
            }
            task.fileName = *decoded;
        }
        // For a nested task the same Base64 text enters the digest a second time, once for "name"
        // and once for "filename".
        digest += filename;
        return std::nullopt;
    }
    // One "mta" element or the "mt" object.
    std::optional<Refusal> Task(const ojson &t, const std::string &where, bool collect,
                                TaskFields &task) {
        if (auto r = CheckMembers(t, collect ? kCollectTaskFields : kTaskFields, where)) return r;
        task.url = t["url"].get<std::string>();
        digest += task.url;
        if (auto r = Name(t["name"], where, task)) return r;
        if (auto r = ResType(t["res_type"], where)) return r;
        if (auto r = ResId(t["res_id"], where)) return r;
        const ojson &sta = t["sta"];
        // CheckMembers only proved that "sta" is an array. The count must be settled before sta[0]
        // is read, as an empty array has no such element.
        if (sta.size() != 1) {
            return Value(where + ".sta holds " + std::to_string(sta.size()) +
                         " objects, expected 1");
        }
        const std::string staWhere = where + ".sta[0]";
        if (auto r = CheckMembers(sta[0], kSubTaskFields, staWhere)) return r;
        const std::string name = t["name"].get<std::string>();
        if (auto r = SubTask(sta[0], staWhere, true, &name, task)) return r;
        if (collect) {
            task.referUrl = t["refer_url"].get<std::string>();
            task.cookies = t["cookies"].get<std::string>();
            // These two come last, which gives a collect task the digest order url, name, 0, gcid,
            // cid, filesize, 0, filename, refer_url, cookies.
            digest += task.referUrl + task.cookies;
        }
        return std::nullopt;
    }
};

std::optional<Refusal> CheckTaskCount(VipCommand command, size_t count, size_t maxTasks) {
    // The defaults are the range for commit accelerate, where an empty list is accepted. The flux
    // query must carry no tasks, and entering the channel exactly one, which lets its handler take
    // tasks.front() without a test.
    size_t low = 0, high = maxTasks;
    if (command == VipCommand::kQueryFlux) high = 0;
    if (command == VipCommand::kUseSpeedupChannel) low = high = 1;
    if (count < low || count > high) {
        return Value("mta holds " + std::to_string(count) + " tasks, expected " +
                     (low == high ? std::to_string(low)
                                  : std::to_string(low) + " to " + std::to_string(high)));
    }
    return std::nullopt;
}

}  // namespace

const char *PathOf(VipCommand command) {
    switch (command) {
        case VipCommand::kSubmitFlux:
            return "/high_speed_channel/submit_flux";
        case VipCommand::kQueryFlux:
            return "/high_speed_channel/query_flux";
        case VipCommand::kUseSpeedupChannel:
            return "/high_speed_channel/use_speedup_channel";
        case VipCommand::kGetVipUrl:
            return "/high_speed_channel/get_vip_url";
        case VipCommand::kCommitCollect:
            return "/high_speed_channel/commit_collect_resource";
    }
    return "";
}

// CommandForPath searches this list, so a new command needs an entry here as well as a path in
// PathOf, or its requests will not be found.
const std::vector<VipCommand> &AllCommands() {
    static const std::vector<VipCommand> all = {VipCommand::kSubmitFlux, VipCommand::kQueryFlux,
                                                VipCommand::kUseSpeedupChannel,
                                                VipCommand::kGetVipUrl, VipCommand::kCommitCollect};
    return all;
}

std::optional<VipCommand> CommandForPath(const std::string &path) {
    for (VipCommand c : AllCommands()) {
        // The whole path must match, byte for byte; a trailing slash or a query string gives
        // nullopt.
        if (path == PathOf(c)) return c;
    }
    return std::nullopt;
}

std::optional<Refusal> ParseCompactObject(const std::string &text, ojson &out) {
    // Named by its place: the parser would only say "not valid JSON".
    if (const std::optional<size_t> at = NotUtf8At(text)) {
        char what[80];
        std::snprintf(what, sizeof what, "body is not UTF-8: byte 0x%02X at offset %zu",
                      static_cast<unsigned>(static_cast<unsigned char>(text[*at])), *at);
        return Refusal{kVipBadJson, what};
    }
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            return Refusal{kVipBadJson,
                           "white space outside strings at offset " + std::to_string(i)};
        }
    }
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    auto callback = [&](int, ojson::parse_event_t event, ojson &parsed) {
        if (event == ojson::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == ojson::parse_event_t::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == ojson::parse_event_t::key && !keys.empty()) {
            const std::string &key = parsed.get_ref<const std::string &>();
            if (!keys.back().insert(key).second && duplicate.empty()) duplicate = key;
        }
        return true;
    };
    out = ojson::parse(text, callback, false);
    if (out.is_discarded()) return Refusal{kVipBadJson, "body is not valid JSON (syntax or UTF-8)"};
    if (!duplicate.empty()) {
        return Refusal{kVipBadJson, "member \"" + Printable(duplicate) + "\" occurs twice"};
    }
    if (!out.is_object()) return Refusal{kVipBadJson, "body is not a JSON object"};
    return std::nullopt;
}

std::variant<VipRequest, Refusal> ParseVipRequest(VipCommand command, const std::string &body,
                                                  const SchemaOptions &options) {
    ojson doc;
    if (auto r = ParseCompactObject(body, doc)) return *r;
    // The reads from doc below depend on this check: on a non-const document operator[] would
    // quietly insert a null for a missing key.
    if (auto r = CheckMembers(doc, TopFields(command), "body")) return *r;

    // The nested shapes first, so that a schema fault is reported as such
    // before any value is judged.
    VipRequest req;
    req.command = command;
    req.accessToken = doc["access_token"].get<std::string>();
    req.partnerId = doc["partner_id"].get<std::string>();
    req.peerId = doc["peerid"].get<std::string>();
    req.clientVersion = doc["client_version"].get<int64_t>();
    req.timestamp = doc["timestamp"].get<int64_t>();
    if (req.partnerId.empty()) return Value("partner_id is empty");
    if (req.peerId.empty() || req.peerId.size() > 16) {
        return Value("peerid has " + std::to_string(req.peerId.size()) +
                     " bytes, expected 1 to 16");
    }
    if (!FitsInt32(req.clientVersion)) return Value("client_version is beyond 32 bits");
    if (!FitsInt32(req.timestamp)) return Value("timestamp is beyond 32 bits");

    // The identity part of the digest. client_version is checked above but is not part of it.
    std::string digest =
        req.accessToken + req.partnerId + req.peerId + std::to_string(req.timestamp);
    TaskReader reader{digest};
    switch (command) {
        case VipCommand::kSubmitFlux:
        case VipCommand::kQueryFlux:
        case VipCommand::kUseSpeedupChannel: {
            const ojson &mta = doc["mta"];
            if (auto r = CheckTaskCount(command, mta.size(), options.maxTasks)) return *r;
            for (size_t i = 0; i < mta.size(); ++i) {
                TaskFields task;
                if (auto r = reader.Task(mta[i], "mta[" + std::to_string(i) + "]", false, task))
                    return *r;
                req.tasks.push_back(std::move(task));
            }
            break;
        }
        case VipCommand::kGetVipUrl: {
            TaskFields task;
            if (auto r = reader.ResType(doc["res_type"], "body")) return *r;
            if (auto r = TaskReader::ResId(doc["res_id"], "body")) return *r;
            // No index and no outer name, so the digest goes on with gcid, cid, filesize and
            // filename, and the file name is decoded from "filename".
            if (auto r = reader.SubTask(doc, "body", false, nullptr, task)) return *r;
            req.tasks.push_back(std::move(task));
            break;
        }
        case VipCommand::kCommitCollect: {
            TaskFields task;
            if (auto r = reader.Task(doc["mt"], "mt", true, task)) return *r;
            req.tasks.push_back(std::move(task));
            break;
        }
    }

    const std::string check = doc["check"].get<std::string>();
    const std::string expected = Md5HexUpper(digest);
    if (check != expected) {
        // Neither digest is named: both are unkeyed MD5s over the token and
        // the identity, with which a guessed token could be confirmed
        // offline from a reply or a log line.
        return Refusal{kVipBadCheck, "check does not match the request's values"};
    }
    // Positive when the client's clock is ahead. The limit itself is still accepted: with a limit
    // of 300, a timestamp of 1000 passes at server time 1300 and is refused at 1301, where the
    // skew is -301.
    const int64_t skew = req.timestamp - options.now;
    if (skew > options.maxSkewSeconds || -skew > options.maxSkewSeconds) {
        return Refusal{kVipBadTimestamp, "timestamp " + std::to_string(req.timestamp) + " is " +
                                             std::to_string(skew) + " s from the server clock " +
                                             std::to_string(options.now) + " (limit " +
                                             std::to_string(options.maxSkewSeconds) + " s)"};
    }
    return req;
}

}  // namespace refserver
