// What the reference server knows and remembers: accounts keyed by access
// token, resources keyed by gcid and cid with their peers, servers and VIP
// URL, the resources each account has committed, and the collect reports
// received. The data set comes from a JSON file or the built-in default;
// accounts' remaining traffic, commits and reports change as requests come.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ShubFrame.h"

namespace refserver {

struct Account {
    std::string token;
    int64_t capacity = 0;
    int64_t remain = 0;
    bool expired = false;  // token refused with token error 2
    bool busy = false;     // flux queries and commits answered with 501
};

struct Resource {
    std::string name;
    std::string gcid;  // 40 upper-case hex digits, or empty
    std::string cid;   // likewise; at least one of the two is set
    uint64_t size = 0;
    std::string vipUrl;
    std::string vipCookie;
    std::string verifyInfo;
    int vipUrlResult = 0;  // non-zero: the VIP URL query answers with this result
    bool onHub = true;     // the CDN hub knows the resource
    std::vector<HubPeer> peers;
    std::vector<HubServer> servers;
};

struct DataSet {
    std::vector<Account> accounts;
    std::vector<Resource> resources;
};

// Reads a data set; unknown members, wrong types and values out of their
// range are errors, so that a typo in a state file does not pass silently.
// The error names the JSON path of the fault ("accounts[1].remain ...").
std::optional<DataSet> DataSetFromJson(const nlohmann::json &doc, std::string *error);
// The same from JSON text, which may also not give any member twice (a
// parsed document can no longer tell: the parser keeps the last).
std::optional<DataSet> DataSetFromText(const std::string &text, std::string *error);
// The same from a state file, which must be a regular file.
std::optional<DataSet> LoadDataSet(const std::string &path, std::string *error);
nlohmann::ordered_json DataSetToJson(const DataSet &data);
DataSet DefaultDataSet();

// A resource as a request names it: upper-case hex ids, either may be empty.
struct ResourceKey {
    std::string gcid;
    std::string cid;
};

struct CollectReport {
    int64_t time = 0;
    std::string tokenTag;  // redacted token
    std::string peerId;
    std::string url;
    std::string fileName;
    std::string gcid;
    std::string cid;
    uint64_t fileSize = 0;
    std::string referUrl;
    std::string cookies;
};

// Per task of a commit: what it costs and whether the service knows it.
struct CommitLine {
    int64_t needed = 0;
    bool alreadyCommitted = false;
    const Resource *resource = nullptr;
};

struct CommitOutcome {
    bool accepted = false;  // false: not enough traffic, nothing charged
    int64_t needed = 0;     // total of the lines
    Account account;        // figures after the commit
    std::vector<CommitLine> lines;
};

class StateStore {
public:
    explicit StateStore(DataSet data, size_t maxCollects = 1000);

    std::optional<Account> FindAccount(const std::string &token) const;
    // Resources never change after loading, so the pointer stays valid.
    const Resource *FindResource(const ResourceKey &key, bool hubOnly = false) const;

    // All tasks or none: charges the tasks not committed before.
    CommitOutcome Commit(const std::string &token, const std::vector<ResourceKey> &tasks,
                         const std::vector<uint64_t> &sizes);
    bool IsCommitted(const std::string &token, const ResourceKey &key) const;

    void AddCollect(CollectReport report);
    std::vector<CollectReport> Collects() const;
    size_t CollectsReceived() const;
    void ClearCollects();

private:
    bool IsCommittedLocked(const std::string &token, const ResourceKey &key) const;

    const DataSet data_;
    const size_t maxCollects_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::vector<ResourceKey>> commits_;
    std::deque<CollectReport> collects_;
    size_t collectsReceived_ = 0;
};

}  // namespace refserver
