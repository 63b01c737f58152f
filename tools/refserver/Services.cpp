// Service behaviour of the VIP server and the CDN hub (see Services.h).
// Replies hold only strings, integers, objects and arrays of objects: the
// library's reader refuses true, false, null and fractions.
#include "Services.h"

#include <limits>
#include <optional>

#include "WireText.h"

namespace refserver {
namespace {

// Builds the JSON replies of the VIP server and the answers of the CDN hub from the StateStore,
// and measures a data set's replies against the library's limits. HandleVipRequest settles the
// account first and then hands the request to one function per command. Only SubmitFlux and
// CommitCollect change the store; the others read it. The reply builders for the channel and the
// VIP URL are also called by ResourceLimitProblem, so a change to either reply changes what is
// measured. Handlers that call tasks.front() count on ParseVipRequest having stored exactly one
// task.
ojson Reply(int result, const std::string &message, int tokenError = kTokenOk) {
    return ojson{{"result", result}, {"message", message}, {"token_error", tokenError}};
}

// The ids are upper-case hex, or empty for one of the two. HandleHubQuery brings its keys to the
// same form.
ResourceKey KeyOf(const TaskFields &task) { return {task.gcid, task.cid}; }

// The account of a token, or the refusal that answers the request.
std::optional<ojson> CheckAccount(const StateStore &state, const std::string &token, Account &out) {
    // out is written only on success. A returned value is the finished reply, and nullopt means go
    // on.
    auto account = state.FindAccount(token);
    if (!account) return Reply(kVipTokenRefused, "unknown access token", kTokenUnknown);
    if (account->expired) return Reply(kVipTokenRefused, "access token expired", kTokenExpired);
    out = *account;
    return std::nullopt;
}

void AddFigures(ojson &reply, const Account &account, int64_t needed) {
    reply["capacity"] = account.capacity;
    reply["remain"] = account.remain;
    reply["needed"] = needed;
}

ojson QueryFlux(const Account &account) {
    // A busy account gets the bare reply, without the traffic figures.
    if (account.busy) return Reply(kVipServiceBusy, "accelerate service busy, try later");
    ojson reply = Reply(kVipOk, "ok");
    AddFigures(reply, account, 0);
    // The flux query carries no tasks, so the list is present but empty.
    reply["mtfa"] = ojson::array();
    return reply;
}

ojson SubmitFlux(StateStore &state, const Account &account, const VipRequest &request) {
    if (account.busy) return Reply(kVipServiceBusy, "accelerate service busy, try later");
    std::vector<ResourceKey> keys;
    std::vector<uint64_t> sizes;
    for (const TaskFields &t : request.tasks) {
        keys.push_back(KeyOf(t));
        sizes.push_back(t.fileSize);
    }
    // keys and sizes run in parallel: entry i of both belongs to task i of the request.
    const CommitOutcome outcome = state.Commit(request.accessToken, keys, sizes);
    ojson reply =
        outcome.accepted
            ? Reply(kVipOk, "accelerate accepted")
            : Reply(kVipQuotaExhausted,
                    "not enough traffic left: " + std::to_string(outcome.needed) +
                        " bytes needed, " + std::to_string(outcome.account.remain) + " remain");
    // The figures come from the outcome, not from the account parameter, which was copied before
    // the commit.
    AddFigures(reply, outcome.account, outcome.needed);
    reply["mtfa"] = ojson::array();
    for (const CommitLine &line : outcome.lines) {
        // A refused commit does not mark each line as refused. If one line needs 0 bytes and
        // another 500, the first still gets code 0 and the second gets 402.
        const bool refused = !outcome.accepted && line.needed > 0;
        const int code = refused ? kVipQuotaExhausted : kVipOk;
        const std::string desc = refused                 ? "not enough traffic"
                                 : line.alreadyCommitted ? "committed before"
                                                         : "accepted";
        ojson sub = {{"code", code},
                     {"desc", desc},
                     {"exist", line.resource ? 1 : 0},
                     {"needed", line.needed}};
        reply["mtfa"].push_back(
            ojson{{"desc", line.resource ? line.resource->name : std::string("unknown resource")},
                  {"needed", line.needed},
                  {"stfa", sub}});
    }
    return reply;
}

// The channel's answer for a resource (null: unknown) once the quota allows it.
ojson ChannelAnswer(const Resource *res, const Account &account, int64_t needed);

ojson VipUrlAnswer(const Resource &res) {
    ojson reply = Reply(kVipOk, "ok");
    reply["url"] = res.vipUrl;
    reply["cookie"] = res.vipCookie;
    return reply;
}

ojson GetVipUrl(const StateStore &state, const VipRequest &request) {
    const TaskFields &task = request.tasks.front();
    const Resource *res = state.FindResource(KeyOf(task));
    // Tested before the commitment, so a resource set up to fail answers with its own result code
    // even to an account that never committed it.
    if (res && res->vipUrlResult != 0) {
        return Reply(res->vipUrlResult, "VIP server for this resource unavailable");
    }
    if (!state.IsCommitted(request.accessToken, KeyOf(task))) {
        return Reply(kVipNotAccelerated, "resource not accelerated for this account");
    }
    // Reached only for a committed key. It covers both a resource the store does not know and one
    // without a URL, and it guards the dereference below.
    if (!res || res->vipUrl.empty())
        return Reply(kVipNoServer, "no VIP server holds this resource");
    return VipUrlAnswer(*res);
}

ojson PeerJson(const HubPeer &p) {
    return ojson{{"peer_id", p.peerId},        {"peer_ip", p.ip},
                 {"tcp_port", p.tcpPort},      {"udp_port", p.udpPort},
                 {"res_level", p.resLevel},    {"res_use_level", p.resUseLevel},
                 {"capability", p.capability}, {"cdn_type", p.cdnType}};
}

ojson EnterChannel(const StateStore &state, const Account &account, const VipRequest &request) {
    const TaskFields &task = request.tasks.front();
    const Resource *res = state.FindResource(KeyOf(task));
    const bool committed = state.IsCommitted(request.accessToken, KeyOf(task));
    // A committed resource costs nothing more, so it passes even when the remaining traffic is 0.
    // Otherwise the file size sent by the client counts: 300 needed against 200 left is refused,
    // 300 against 300 is not. Nothing is deducted here, as the store is const.
    const int64_t needed =
        committed ? 0 : static_cast<int64_t>(task.fileSize & 0x7FFFFFFFFFFFFFFFull);
    if (needed > account.remain) {
        ojson reply = Reply(kVipQuotaExhausted, "not enough traffic left for the channel");
        AddFigures(reply, account, needed);
        return reply;
    }
    return ChannelAnswer(res, account, needed);
}

// An unknown resource still gets an overall result of 0. It shows in the inner code, in "exist",
// and in the absence of "cdn".
ojson ChannelAnswer(const Resource *res, const Account &account, int64_t needed) {
    ojson sub = {{"code", res ? kResourceKnown : kResourceUnknown},
                 {"desc", res ? "resource on the channel" : "resource unknown"},
                 {"exist", res ? 1 : 0},
                 {"needed", needed}};
    if (res) {
        ojson cdn;
        cdn["peerlist"] = ojson::array();
        for (const HubPeer &p : res->peers) cdn["peerlist"].push_back(PeerJson(p));
        cdn["verify_info"] = res->verifyInfo;
        cdn["serverlist"] = ojson::array();
        for (const HubServer &s : res->servers) {
            cdn["serverlist"].push_back(ojson{{"vip_url", s.vipUrl}, {"cookie", s.cookie}});
        }
        sub["cdn"] = cdn;
    }
    ojson reply = Reply(kVipOk, "ok");
    AddFigures(reply, account, needed);
    // "mtsca" is a single object, unlike the "mtfa" list of the flux replies, because the request
    // carries exactly one task.
    reply["mtsca"] = ojson{{"desc", res ? res->name : std::string("unknown resource")},
                           {"needed", needed},
                           {"stsca", sub}};
    return reply;
}

ojson CommitCollect(StateStore &state, const VipRequest &request, int64_t now,
                    const std::string &tokenTag) {
    // The report is recorded whether or not the store knows the resource. It carries tokenTag in
    // place of the access token.
    const TaskFields &task = request.tasks.front();
    CollectReport report;
    report.time = now;
    report.tokenTag = tokenTag;
    report.peerId = request.peerId;
    report.url = task.url;
    report.fileName = task.fileName;
    report.gcid = task.gcid;
    report.cid = task.cid;
    report.fileSize = task.fileSize;
    report.referUrl = task.referUrl;
    report.cookies = task.cookies;
    state.AddCollect(std::move(report));
    return Reply(kVipOk, "report recorded");
}

}  // namespace

// token_error stays at kTokenOk, since such a refusal is not about the token.
ojson RefusalReply(const Refusal &refusal) { return Reply(refusal.code, refusal.message); }

ojson HandleVipRequest(StateStore &state, const VipRequest &request, int64_t now,
                       const std::string &tokenTag) {
    Account account;
    // Runs for each command, so an unknown or expired token is answered before any state is read
    // for the task or changed.
    if (auto refused = CheckAccount(state, request.accessToken, account)) return *refused;
    switch (request.command) {
        case VipCommand::kQueryFlux:
            return QueryFlux(account);
        case VipCommand::kSubmitFlux:
            return SubmitFlux(state, account, request);
        case VipCommand::kGetVipUrl:
            return GetVipUrl(state, request);
        case VipCommand::kUseSpeedupChannel:
            return EnterChannel(state, account, request);
        case VipCommand::kCommitCollect:
            return CommitCollect(state, request, now, tokenTag);
    }
    // Reached only if command holds a value outside the enumerators; each of those returns from
    // the switch.
    return RefusalReply({kVipUnknownService, "unknown service"});
}

std::vector<HubResourceAnswer> HandleHubQuery(const StateStore &state, const HubQuery &query) {
    std::vector<HubResourceAnswer> answers;
    for (const HubResourceQuery &q : query.resources) {
        HubResourceAnswer answer;
        // Each id that is present is turned into upper-case hex to match the stored form, and an
        // absent one stays an empty string.
        const ResourceKey key{q.gcid.empty() ? std::string() : HexUpper(q.gcid),
                              q.cid.empty() ? std::string() : HexUpper(q.cid)};
        // A query without any id is not looked up and counts as unmatched.
        const Resource *res =
            (key.gcid.empty() && key.cid.empty()) ? nullptr : state.FindResource(key, true);
        if (res) {
            answer.code = kResourceKnown;
            answer.peers = res->peers;
            answer.servers = res->servers;
        }
        // Pushed for unmatched queries too, so that answers[i] always belongs to
        // query.resources[i].
        answers.push_back(std::move(answer));
    }
    return answers;
}

namespace {

// What the library takes in one reply: a body of at most 1 MiB, at most 4096
// peers and 4096 servers, and a hub server's URL or cookie of at most 65536
// bytes. A resource past them would be served a reply the library refuses.
constexpr size_t kLibraryMaxBody = 1024 * 1024;
constexpr size_t kLibraryMaxEntries = 4096;
constexpr size_t kLibraryMaxHubText = 65536;

std::string Dumped(const ojson &j) {
    // Compact output with non-ASCII text left as it is. Bytes that are not valid UTF-8 are
    // replaced with U+FFFD; the default handler would throw instead.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::optional<std::string> ResourceLimitProblem(const Resource &res) {
    const auto entries = [](size_t n, const char *what) -> std::optional<std::string> {
        // The limit applies to peers and servers separately, and exactly 4096 of either still
        // passes.
        if (n <= kLibraryMaxEntries) return std::nullopt;
        return "has " + std::to_string(n) + " " + what +
               ": the library refuses a reply with more " + "than " +
               std::to_string(kLibraryMaxEntries);
    };
    if (auto p = entries(res.peers.size(), "peers")) return p;
    if (auto p = entries(res.servers.size(), "servers")) return p;
    const auto body = [](size_t n, const char *reply) -> std::optional<std::string> {
        if (n <= kLibraryMaxBody) return std::nullopt;
        return std::string("would get a ") + reply + " of " + std::to_string(n) +
               " bytes: the library refuses a reply body above " + std::to_string(kLibraryMaxBody) +
               " bytes";
    };
    // The widest figures an account can have.
    Account widest;
    // Each figure then takes 19 digits, and "needed" appears three times in the channel reply, so
    // the measured size leaves room for large accounts.
    widest.capacity = widest.remain = std::numeric_limits<int64_t>::max();
    // Built directly rather than through EnterChannel, which would need a request and a committed
    // or affordable resource.
    const ojson channel = ChannelAnswer(&res, widest, widest.remain);
    // The size is taken after encoding. Base64 makes 4 characters of 3 bytes, so about 768 KiB of
    // JSON already fills the 1 MiB limit.
    if (auto p = body(BodyBase64Encode(Dumped(channel)).size(), "channel reply")) return p;
    if (auto p = body(Dumped(VipUrlAnswer(res)).size(), "VIP server query reply")) return p;
    // The remaining limits concern the hub reply alone.
    if (!res.onHub) return std::nullopt;
    for (size_t i = 0; i < res.servers.size(); ++i) {
        const HubServer &s = res.servers[i];
        // The pairs hold pointers, so long texts are measured without being copied.
        for (const auto &text :
             {std::make_pair("vip_url", &s.vipUrl), std::make_pair("cookie", &s.cookie)}) {
            if (text.second->size() <= kLibraryMaxHubText) continue;
            return "servers[" + std::to_string(i) + "]." + text.first + " has " +
                   std::to_string(text.second->size()) +
                   " bytes: the library refuses a hub reply with a URL or cookie above " +
                   std::to_string(kLibraryMaxHubText) + " bytes";
        }
    }
    HubResourceAnswer answer;
    answer.code = kResourceKnown;
    answer.peers = res.peers;
    answer.servers = res.servers;
    // The frame is built in full with this one answer, so the size includes whatever the encoding
    // adds.
    if (auto p = body(EncodeReplyFrame(0, 0, kHubOk, {answer}).size(), "hub reply")) return p;
    return std::nullopt;
}

}  // namespace

// Stops at the first resource with a problem and puts its zero-based index in front, as in
// "resources[2] has 5000 peers: ...". nullopt means that no resource exceeded a limit.
std::optional<std::string> ReplyLimitProblem(const DataSet &data) {
    for (size_t i = 0; i < data.resources.size(); ++i) {
        if (auto problem = ResourceLimitProblem(data.resources[i]))
            return "resources[" + std::to_string(i) + "] " + *problem;
    }
    return std::nullopt;
}

}  // namespace refserver
