// The reference server's state (see StateStore.h): loading and the default
// data set, and the few operations that change state, each under one lock.
#include "StateStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "HttpCheck.h"
#include "WireText.h"

namespace refserver {
namespace {

using json = nlohmann::json;

// Reads the members of one object of the state file, each at most once and
// of the stated type, and complains about any member it was not asked for.
class ObjectReader {
public:
    // The JSON object is held by reference and must outlive the reader. A value that is not an
    // object counts as the first failure, after which the read methods do nothing, so callers can
    // read all members in a row and test Ok once at the end.
    ObjectReader(const json &object, std::string where, std::string *error)
        : object_(object), where_(std::move(where)), error_(error) {
        if (!object.is_object()) Fail(where_ + " is not an object");
    }
    bool Ok() const { return ok_; }

    void Text(const char *key, std::string &out, bool required = false) {
        if (const json *v = Get(key, required)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                Fail(where_ + "." + key + " is not a string");
        }
    }
    // The range is that of the target type: for a 16-bit port 65535 is taken and 65536 refused. An
    // absent optional member leaves out at the default its owner gave it.
    template <typename T>
    void Integer(const char *key, T &out, bool required = false) {
        if (const json *v = Get(key, required)) {
            if (!v->is_number_integer()) return Fail(where_ + "." + key + " is not an integer");
            // The JSON parser stores non-negative integers as unsigned, so for parsed text the
            // other branch sees negative numbers, which an unsigned target refuses. Splitting the
            // two keeps values above the signed 64-bit range from being misread as negative.
            if (v->is_number_unsigned()) {
                const uint64_t u = v->get<uint64_t>();
                if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                    return Fail(where_ + "." + key + " is out of range");
                }
                out = static_cast<T>(u);
            } else {
                const int64_t s = v->get<int64_t>();
                if (!std::numeric_limits<T>::is_signed ||
                    s < static_cast<int64_t>(std::numeric_limits<T>::min())) {
                    return Fail(where_ + "." + key + " is out of range");
                }
                out = static_cast<T>(s);
            }
        }
    }
    void Flag(const char *key, bool &out) {
        if (const json *v = Get(key, false)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                Fail(where_ + "." + key + " is not true or false");
        }
    }
    // Null means either absent or of the wrong type; only Ok tells the two apart. The pointer
    // leads into the document being read and is valid only as long as that is.
    const json *Array(const char *key) {
        const json *v = Get(key, false);
        if (v && !v->is_array()) {
            Fail(where_ + "." + key + " is not an array");
            return nullptr;
        }
        return v;
    }
    // Address as a number, or dotted IPv4 text read as a.b.c.d -> a<<24|b<<16|c<<8|d.
    void Address(const char *key, uint64_t &out) {
        const json *v = Get(key, false);
        if (!v) return;
        // A negative number is not stored as unsigned, so it falls through to the last branch and
        // is refused there.
        if (v->is_number_unsigned()) {
            out = v->get<uint64_t>();
            if (out > 0xFFFFFFFFu) {
                return Fail(where_ + "." + key + " is above 4294967295, not an IPv4 address");
            }
        } else if (v->is_string()) {
            in_addr a{};
            if (inet_pton(AF_INET, v->get<std::string>().c_str(), &a) != 1) {
                return Fail(where_ + "." + key + " is not a dotted IPv4 address");
            }
            out = ntohl(a.s_addr);
        } else {
            Fail(where_ + "." + key + " is neither a number nor an address text");
        }
    }
    // Must come after every member has been asked for, since whatever Get has not recorded by then
    // is taken as unknown. This is how a misspelt optional member is reported instead of silently
    // leaving its default.
    void Finish() {
        if (!ok_ || !object_.is_object()) return;
        for (auto it = object_.begin(); it != object_.end(); ++it) {
            if (!seen_.count(it.key()))
                return Fail(where_ + ": unknown member \"" + it.key() + "\"");
        }
    }
    void Fail(const std::string &message) {
        // The first failure wins and later messages are dropped, so the text names the earliest
        // problem. error_ may be null when the caller wants no message.
        if (ok_ && error_) *error_ = message;
        ok_ = false;
    }

private:
    // Every read goes through here, which is what makes the reader inert after a failure: it then
    // returns null, and even a missing required member adds no further complaint.
    const json *Get(const char *key, bool required) {
        seen_.insert(key);
        if (!ok_ || !object_.is_object()) return nullptr;
        auto it = object_.find(key);
        if (it == object_.end()) {
            if (required) Fail(where_ + "." + key + " is missing");
            return nullptr;
        }
        return &*it;
    }
    const json &object_;
    std::string where_;
    std::string *error_;
    bool ok_ = true;
    std::set<std::string> seen_;
};

// Ids are compared as plain strings by SameResource and in the duplicate check, so they are
// brought to one upper-case form: "1f0c..." and "1F0C..." become equal. An empty id is allowed
// here; ReadResource sees to it that at least one of the two is given.
bool NormaliseId(std::string &id, const std::string &where, std::string *error) {
    if (id.empty()) return true;
    auto bytes = IdFromHex(id);
    if (!bytes) {
        if (error) *error = where + " is not 40 hex digits";
        return false;
    }
    id = HexUpper(*bytes);
    return true;
}

bool ReadPeer(const json &j, const std::string &where, HubPeer &peer, std::string *error) {
    ObjectReader r(j, where, error);
    r.Text("peer_id", peer.peerId, true);
    r.Address("ip", peer.ip);
    r.Integer("tcp_port", peer.tcpPort);
    r.Integer("udp_port", peer.udpPort);
    r.Integer("res_level", peer.resLevel);
    r.Integer("res_use_level", peer.resUseLevel);
    r.Integer("capability", peer.capability);
    r.Integer("cdn_type", peer.cdnType);
    r.Finish();
    // The length counts bytes, not characters, so an id with non-ASCII letters reaches the limit
    // sooner.
    if (r.Ok() && peer.peerId.size() > 16) r.Fail(where + ".peer_id is longer than 16 bytes");
    return r.Ok();
}

bool ReadResource(const json &j, const std::string &where, Resource &res, std::string *error) {
    ObjectReader r(j, where, error);
    r.Text("name", res.name);
    r.Text("gcid", res.gcid);
    r.Text("cid", res.cid);
    r.Integer("size", res.size, true);
    r.Text("vip_url", res.vipUrl);
    r.Text("vip_cookie", res.vipCookie);
    r.Text("verify_info", res.verifyInfo);
    r.Integer("vip_url_result", res.vipUrlResult);
    r.Flag("on_hub", res.onHub);
    // Both arrays are fetched before Finish so that their names count as known; their elements are
    // read only once the plain members and ids have passed.
    const json *peers = r.Array("peers");
    const json *servers = r.Array("servers");
    r.Finish();
    // NormaliseId writes to error directly, without the reader's rule that the first message
    // stays, so a failed read has to return before it is called.
    if (!r.Ok()) return false;
    if (!NormaliseId(res.gcid, where + ".gcid", error) ||
        !NormaliseId(res.cid, where + ".cid", error)) {
        return false;
    }
    if (res.gcid.empty() && res.cid.empty()) {
        if (error) *error = where + " has neither gcid nor cid";
        return false;
    }
    // A null pointer, from an absent member, ends the loop at once and leaves the list empty.
    for (size_t i = 0; peers && i < peers->size(); ++i) {
        HubPeer peer;
        if (!ReadPeer((*peers)[i], where + ".peers[" + std::to_string(i) + "]", peer, error))
            return false;
        res.peers.push_back(peer);
    }
    for (size_t i = 0; servers && i < servers->size(); ++i) {
        ObjectReader s((*servers)[i], where + ".servers[" + std::to_string(i) + "]", error);
        HubServer server;
        s.Text("vip_url", server.vipUrl, true);
        s.Text("cookie", server.cookie);
        s.Finish();
        if (!s.Ok()) return false;
        res.servers.push_back(server);
    }
    return true;
}

// Limits the list of commits kept for each token; Commit drops the oldest entries beyond it.
constexpr size_t kMaxCommitsPerAccount = 10000;
// Far more than any data set needs; a larger file is a mistake.
constexpr off_t kMaxStateFileBytes = 64 * 1024 * 1024;

// Watches the parser's events for a member given twice in one object and
// keeps the JSON path of the first such member.
class DuplicateFinder {
public:
    void See(json::parse_event_t event, const json &parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                frames_.emplace_back(true);
                break;
            case json::parse_event_t::array_start:
                frames_.emplace_back(false);
                break;
            case json::parse_event_t::key: {
                // A key event comes only inside an object, so the innermost frame exists and
                // belongs to that object. Its key is set before the duplicate test because Path
                // reads it.
                Frame &f = frames_.back();
                f.key = parsed.get<std::string>();
                if (!f.keys.insert(f.key).second && first_.empty()) first_ = Path();
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The closed object or array was itself a value of the frame around it, so after
                // the pop an enclosing array moves on by one element. Without that, later paths
                // would name the wrong index.
                frames_.pop_back();
                Advance();
                break;
            case json::parse_event_t::value:
                Advance();
                break;
        }
    }
    const std::string &First() const { return first_; }

private:
    // One open object or array. An object uses keys and key, an array only index.
    struct Frame {
        explicit Frame(bool isObject) : object(isObject) {}
        bool object;
        std::set<std::string> keys;  // members seen so far
        std::string key;             // the member being read
        size_t index = 0;            // the element being read
    };
    // An array's element is done.
    void Advance() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }
    // Joins the open frames from the outside in. For a second "token" in the first account the
    // frames are an object at "accounts", an array at index 0 and an object at "token", which
    // gives "accounts[0].token".
    std::string Path() const {
        std::string path;
        for (const Frame &f : frames_) {
            if (f.object)
                path += (path.empty() ? "" : ".") + f.key;
            else
                path += "[" + std::to_string(f.index) + "]";
        }
        return path;
    }

    std::vector<Frame> frames_;
    std::string first_;
};

// One shared id is enough, whatever the other one says, and an empty id never matches. A key with
// only a cid thus finds a resource that has both ids, while two keys with one different kind of id
// each do not match.
bool SameResource(const ResourceKey &a, const std::string &gcid, const std::string &cid) {
    return (!a.gcid.empty() && a.gcid == gcid) || (!a.cid.empty() && a.cid == cid);
}

}  // namespace

std::optional<DataSet> DataSetFromJson(const nlohmann::json &doc, std::string *error) {
    DataSet data;
    ObjectReader top(doc, "state", error);
    // Both arrays are optional: an empty object is a valid state with no accounts and no
    // resources.
    const json *accounts = top.Array("accounts");
    const json *resources = top.Array("resources");
    top.Finish();
    if (!top.Ok()) return std::nullopt;
    std::set<std::string> tokens;
    for (size_t i = 0; accounts && i < accounts->size(); ++i) {
        const std::string where = "accounts[" + std::to_string(i) + "]";
        ObjectReader r((*accounts)[i], where, error);
        Account a;
        r.Text("token", a.token, true);
        r.Integer("capacity", a.capacity, true);
        r.Integer("remain", a.remain, true);
        r.Flag("expired", a.expired);
        r.Flag("busy", a.busy);
        r.Finish();
        if (r.Ok() && a.capacity < 0) r.Fail(where + ".capacity is negative");
        if (r.Ok() && a.remain < 0) r.Fail(where + ".remain is negative");
        // Together with the two checks above this gives 0 <= remain <= capacity for every loaded
        // account.
        if (r.Ok() && a.remain > a.capacity) r.Fail(where + ".remain is above its capacity");
        if (!r.Ok()) return std::nullopt;
        // The empty test stands first, so only real tokens enter the set. Tokens must be unique
        // because StateStore keys its accounts by them and a repeated one would replace the
        // earlier account.
        if (a.token.empty() || !tokens.insert(a.token).second) {
            if (error) *error = where + ".token is empty or repeated";
            return std::nullopt;
        }
        data.accounts.push_back(a);
    }
    // A request names a resource by its gcid or its cid: each must name one.
    std::map<std::string, size_t> gcids, cids;
    for (size_t i = 0; resources && i < resources->size(); ++i) {
        const std::string where = "resources[" + std::to_string(i) + "]";
        Resource res;
        if (!ReadResource((*resources)[i], where, res, error)) return std::nullopt;
        // Pairs each id with its own map so that one loop checks both kinds; a gcid equal to some
        // other resource's cid is no clash. The map keeps the index of the first owner for the
        // message, such as "resources[2].gcid is also the gcid of resources[0]".
        const struct {
            const char *name;
            const std::string &value;
            std::map<std::string, size_t> &seen;
        } ids[] = {{"gcid", res.gcid, gcids}, {"cid", res.cid, cids}};
        for (const auto &id : ids) {
            // A resource may lack one of its ids, and two resources without a cid must not count
            // as sharing one.
            if (id.value.empty()) continue;
            const auto first = id.seen.emplace(id.value, i);
            if (!first.second) {
                if (error)
                    *error = where + "." + id.name + " is also the " + id.name + " of resources[" +
                             std::to_string(first.first->second) + "]";
                return std::nullopt;
            }
        }
        data.resources.push_back(std::move(res));
    }
    return data;
}

std::optional<DataSet> DataSetFromText(const std::string &text, std::string *error) {
    DuplicateFinder finder;
    json doc;
    try {
        // Returning true keeps every value in the document; the callback is there only to let the
        // finder watch.
        doc = json::parse(text, [&finder](int, json::parse_event_t event, json &parsed) {
            finder.See(event, parsed);
            return true;
        });
    } catch (const json::exception &e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 7: ..."
        std::string what = e.what();
        const size_t tag = what.find("] ");
        if (tag != std::string::npos) what.erase(0, tag + 2);
        if (error) *error = "not valid JSON: " + Printable(what, 200);
        return std::nullopt;
    }
    // The parsed document holds a single value per member name, so a repeat can no longer be seen
    // in it and must be caught from the parser's events.
    if (!finder.First().empty()) {
        if (error) *error = finder.First() + " is given twice";
        return std::nullopt;
    }
    return DataSetFromJson(doc, error);
}

std::optional<DataSet> LoadDataSet(const std::string &path, std::string *error) {
    const std::string name = Printable(path, 200);
    auto fail = [&](const std::string &why) -> std::optional<DataSet> {
        if (error) *error = name + ": " + why;
        return std::nullopt;
    };
    // Non-blocking, so that a FIFO cannot hold the start-up; it is refused
    // below like anything else that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    std::string text;
    std::string problem;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        problem = std::string("cannot read: ") + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        problem = "is a directory, not a state file";
    } else if (!S_ISREG(st.st_mode)) {
        problem = "is not a regular file";
    } else if (st.st_size > kMaxStateFileBytes) {
        problem = "is larger than 64 MiB";
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is tried again. Any other error sets problem and then
            // leaves the loop by the next test, as does the end of the file with 0.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) problem = std::string("cannot read: ") + std::strerror(errno);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
            // The size is tested again while reading because the file may have grown since fstat.
            if (text.size() > static_cast<size_t>(kMaxStateFileBytes)) {
                problem = "is larger than 64 MiB";
                break;
            }
        }
    }
    ::close(fd);
    // Judged only after the descriptor is closed, so every outcome closes it. The error text was
    // already made from errno, which close could change.
    if (!problem.empty()) return fail(problem);
    std::string why;
    auto data = DataSetFromText(text, &why);
    if (!data) return fail(why);
    return data;
}

// Uses the member names that DataSetFromJson reads, in a fixed order because ordered_json keeps
// the order of insertion.
nlohmann::ordered_json DataSetToJson(const DataSet &data) {
    nlohmann::ordered_json doc;
    // Set explicitly so that a data set without accounts is written as an empty array; the other
    // lists are treated the same way.
    doc["accounts"] = nlohmann::ordered_json::array();
    for (const Account &a : data.accounts) {
        doc["accounts"].push_back({{"token", a.token},
                                   {"capacity", a.capacity},
                                   {"remain", a.remain},
                                   {"expired", a.expired},
                                   {"busy", a.busy}});
    }
    doc["resources"] = nlohmann::ordered_json::array();
    for (const Resource &r : data.resources) {
        nlohmann::ordered_json res = {{"name", r.name},
                                      {"gcid", r.gcid},
                                      {"cid", r.cid},
                                      {"size", r.size},
                                      {"vip_url", r.vipUrl},
                                      {"vip_cookie", r.vipCookie},
                                      {"verify_info", r.verifyInfo},
                                      {"vip_url_result", r.vipUrlResult},
                                      {"on_hub", r.onHub}};
        res["peers"] = nlohmann::ordered_json::array();
        for (const HubPeer &p : r.peers) {
            in_addr a{};
            a.s_addr = htonl(static_cast<uint32_t>(p.ip));
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &a, text, sizeof text);
            // An address that does not fit 32 bits is written as its number, since the text was
            // made from the low 32 bits and would name a different address.
            nlohmann::ordered_json ip =
                p.ip > 0xFFFFFFFFu ? nlohmann::ordered_json(p.ip) : nlohmann::ordered_json(text);
            res["peers"].push_back({{"peer_id", p.peerId},
                                    {"ip", ip},
                                    {"tcp_port", p.tcpPort},
                                    {"udp_port", p.udpPort},
                                    {"res_level", p.resLevel},
                                    {"res_use_level", p.resUseLevel},
                                    {"capability", p.capability},
                                    {"cdn_type", p.cdnType}});
        }
        res["servers"] = nlohmann::ordered_json::array();
        for (const HubServer &s : r.servers) {
            res["servers"].push_back({{"vip_url", s.vipUrl}, {"cookie", s.cookie}});
        }
        doc["resources"].push_back(res);
    }
    return doc;
}

// Passes the built-in text through the same checks as a loaded file, and returns an empty data set
// if they fail. Three accounts cover the refusals: nothing remaining, busy and expired. The
// 21474836480 bytes of big-archive.tar exceed the 10737418240 of every account, so a commit of
// that size is refused even for demo-token.
DataSet DefaultDataSet() {
    static const char *const kDefault = R"({
  "accounts": [
    {"token": "demo-token", "capacity": 10737418240, "remain": 10737418240},
    {"token": "exhausted-token", "capacity": 10737418240, "remain": 0},
    {"token": "busy-token", "capacity": 10737418240, "remain": 10737418240, "busy": true},
    {"token": "expired-token", "capacity": 10737418240, "remain": 10737418240, "expired": true}
  ],
  "resources": [
    {
      "name": "debian-live-12.iso",
      "gcid": "1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4",
      "cid": "7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B",
      "size": 3221225472,
      "vip_url": "http://vip1.example.net/dl/debian-live-12.iso",
      "vip_cookie": "vipsession=5d41402abc4b2a76",
      "verify_info": "VFY-1F0C5E3A-01",
      "peers": [
        {"peer_id": "PEERA00000000001", "ip": "10.0.0.11", "tcp_port": 8801, "udp_port": 8802,
         "res_level": 3, "res_use_level": 2, "capability": 5, "cdn_type": 1},
        {"peer_id": "PEERB00000000002", "ip": "10.0.0.12", "tcp_port": 8811, "udp_port": 8812,
         "res_level": 2, "res_use_level": 1, "capability": 1, "cdn_type": 2}
      ],
      "servers": [
        {"vip_url": "http://vip1.example.net/dl/debian-live-12.iso", "cookie": "vipsession=5d41402abc4b2a76"},
        {"vip_url": "http://vip2.example.net/dl/debian-live-12.iso", "cookie": ""}
      ]
    },
    {
      "name": "big-archive.tar",
      "gcid": "2A4C6E8001234567890ABCDEF0123456789ABCDE",
      "cid": "3B5D7F9112345678901BCDEF1234567890ABCDEF",
      "size": 21474836480,
      "vip_url": "http://vip1.example.net/dl/big-archive.tar",
      "vip_cookie": "vipsession=7e2b9c1d",
      "verify_info": "VFY-2A4C6E80-01",
      "peers": [
        {"peer_id": "PEERC00000000003", "ip": "10.0.0.13", "tcp_port": 8821, "udp_port": 8822,
         "res_level": 1, "res_use_level": 1, "capability": 1, "cdn_type": 1}
      ],
      "servers": [{"vip_url": "http://vip1.example.net/dl/big-archive.tar", "cookie": "vipsession=7e2b9c1d"}]
    },
    {
      "name": "flaky-mirror.bin",
      "gcid": "4C6E8A0C23456789012CDEF0123456789ABCDEF0",
      "cid": "5D7F9B1D3456789012DEF0123456789ABCDEF012",
      "size": 104857600,
      "vip_url": "http://vip3.example.net/dl/flaky-mirror.bin",
      "verify_info": "VFY-4C6E8A0C-01",
      "vip_url_result": 500,
      "peers": [
        {"peer_id": "PEERD00000000004", "ip": "10.0.0.14", "tcp_port": 8831, "udp_port": 8832,
         "res_level": 1, "res_use_level": 1, "capability": 1, "cdn_type": 1}
      ],
      "servers": [{"vip_url": "http://vip3.example.net/dl/flaky-mirror.bin", "cookie": ""}]
    }
  ]
})";
    std::string error;
    auto data = DataSetFromJson(nlohmann::json::parse(kDefault), &error);
    return data ? *data : DataSet{};
}

StateStore::StateStore(DataSet data, size_t maxCollects)
    : data_(std::move(data)), maxCollects_(maxCollects) {
    // The map holds the working copies whose remain Commit lowers; data_.accounts keeps the loaded
    // values. The loop must read data_, as data has been moved from.
    for (const Account &a : data_.accounts) accounts_[a.token] = a;
}

// Returns a copy taken under the lock, so a later Commit does not change what the caller holds.
std::optional<Account> StateStore::FindAccount(const std::string &token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(token);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

// Takes no lock, as data_ is not changed by any method here, and so Commit can call it while
// holding the mutex. The pointer leads into data_ and must not outlive the store. If the key's two
// ids name different resources, the earlier one in the data set is returned.
const Resource *StateStore::FindResource(const ResourceKey &key, bool hubOnly) const {
    for (const Resource &r : data_.resources) {
        if (hubOnly && !r.onHub) continue;
        if (SameResource(key, r.gcid, r.cid)) return &r;
    }
    return nullptr;
}

// The caller must hold mutex_. Commit already does, and locking the same std::mutex again would be
// undefined, hence the split from IsCommitted.
bool StateStore::IsCommittedLocked(const std::string &token, const ResourceKey &key) const {
    auto it = commits_.find(token);
    if (it == commits_.end()) return false;
    for (const ResourceKey &c : it->second) {
        if (SameResource(key, c.gcid, c.cid)) return true;
    }
    return false;
}

bool StateStore::IsCommitted(const std::string &token, const ResourceKey &key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsCommittedLocked(token, key);
}

// All or nothing: either every task is paid for and recorded or nothing changes. Testing and
// lowering remain under one lock keeps two simultaneous commits from spending the same bytes.
// sizes needs an entry for each task, and an unknown token gets the untouched default outcome.
CommitOutcome StateStore::Commit(const std::string &token, const std::vector<ResourceKey> &tasks,
                                 const std::vector<uint64_t> &sizes) {
    std::lock_guard<std::mutex> lock(mutex_);
    CommitOutcome out;
    auto account = accounts_.find(token);
    if (account == accounts_.end()) return out;
    // A size beyond the signed range cannot be paid by any account; clamp it
    // so that the sum stays meaningful.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1024);
    uint64_t total = 0;
    for (size_t i = 0; i < tasks.size(); ++i) {
        CommitLine line;
        // Null for a resource the data set does not have; that alone does not stop the commit, so
        // the caller has to look at it.
        line.resource = FindResource(tasks[i]);
        line.alreadyCommitted = IsCommittedLocked(token, tasks[i]);
        // Two tasks naming one resource are charged once.
        for (size_t j = 0; j < i && !line.alreadyCommitted; ++j) {
            line.alreadyCommitted = SameResource(tasks[i], tasks[j].gcid, tasks[j].cid);
        }
        line.needed = line.alreadyCommitted ? 0 : static_cast<int64_t>(std::min(sizes[i], kMax));
        total += static_cast<uint64_t>(line.needed);
        out.lines.push_back(line);
    }
    out.needed = static_cast<int64_t>(std::min(total, kMax));
    // The sign is tested before the cast, since a negative remain would turn into a huge unsigned
    // number. A total of 0 is accepted even when nothing remains, so an exhausted account can
    // repeat a commit.
    out.accepted =
        account->second.remain >= 0 && total <= static_cast<uint64_t>(account->second.remain);
    if (out.accepted) {
        account->second.remain -= out.needed;
        auto &list = commits_[token];
        for (size_t i = 0; i < tasks.size(); ++i) {
            // Only new resources are recorded, so repeating a commit does not lengthen the list.
            // IsCommittedLocked finds them here next time, which makes the repeat free.
            if (!out.lines[i].alreadyCommitted) list.push_back(tasks[i]);
        }
        // Bounded: an account that commits ever more free resources forgets
        // its oldest commits instead of growing without limit.
        if (list.size() > kMaxCommitsPerAccount) {
            list.erase(list.begin(),
                       list.begin() + static_cast<long>(list.size() - kMaxCommitsPerAccount));
        }
    }
    // Copied after the deduction, so an accepted outcome shows the new remain and a refused one
    // the unchanged one.
    out.account = account->second;
    return out;
}

void StateStore::AddCollect(CollectReport report) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter takes in every report, while the queue keeps only the newest maxCollects_: with
    // a limit of 2, three reports leave 2 stored and a count of 3.
    ++collectsReceived_;
    collects_.push_back(std::move(report));
    while (collects_.size() > maxCollects_) collects_.pop_front();
}

// A copy, oldest report first, which stays valid while further reports arrive.
std::vector<CollectReport> StateStore::Collects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<CollectReport>(collects_.begin(), collects_.end());
}

size_t StateStore::CollectsReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return collectsReceived_;
}

void StateStore::ClearCollects() {
    // Both are reset under one lock, so a report arriving meanwhile is either cleared and
    // uncounted or kept and counted.
    std::lock_guard<std::mutex> lock(mutex_);
    collects_.clear();
    collectsReceived_ = 0;
}

}  // namespace refserver
