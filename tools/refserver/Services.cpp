// Service behaviour of the VIP server and the CDN hub (see Services.h).
// Replies hold only strings, integers, objects and arrays of objects: the
// library's reader refuses true, false, null and fractions.
#include "Services.h"

#include "WireText.h"

namespace refserver {
namespace {

ojson Reply(int result, const std::string &message, int tokenError = kTokenOk) {
    return ojson{{"result", result}, {"message", message}, {"token_error", tokenError}};
}

ResourceKey KeyOf(const TaskFields &task) { return {task.gcid, task.cid}; }

// The account of a token, or the refusal that answers the request.
std::optional<ojson> CheckAccount(const StateStore &state, const std::string &token, Account &out) {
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
    if (account.busy) return Reply(kVipServiceBusy, "accelerate service busy, try later");
    ojson reply = Reply(kVipOk, "ok");
    AddFigures(reply, account, 0);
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
    const CommitOutcome outcome = state.Commit(request.accessToken, keys, sizes);
    ojson reply =
        outcome.accepted
            ? Reply(kVipOk, "accelerate accepted")
            : Reply(kVipQuotaExhausted,
                    "not enough traffic left: " + std::to_string(outcome.needed) +
                        " bytes needed, " + std::to_string(outcome.account.remain) + " remain");
    AddFigures(reply, outcome.account, outcome.needed);
    reply["mtfa"] = ojson::array();
    for (const CommitLine &line : outcome.lines) {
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

ojson GetVipUrl(const StateStore &state, const VipRequest &request) {
    const TaskFields &task = request.tasks.front();
    const Resource *res = state.FindResource(KeyOf(task));
    if (res && res->vipUrlResult != 0) {
        return Reply(res->vipUrlResult, "VIP server for this resource unavailable");
    }
    if (!state.IsCommitted(request.accessToken, KeyOf(task))) {
        return Reply(kVipNotAccelerated, "resource not accelerated for this account");
    }
    if (!res || res->vipUrl.empty())
        return Reply(kVipNoServer, "no VIP server holds this resource");
    ojson reply = Reply(kVipOk, "ok");
    reply["url"] = res->vipUrl;
    reply["cookie"] = res->vipCookie;
    return reply;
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
    const int64_t needed =
        committed ? 0 : static_cast<int64_t>(task.fileSize & 0x7FFFFFFFFFFFFFFFull);
    if (needed > account.remain) {
        ojson reply = Reply(kVipQuotaExhausted, "not enough traffic left for the channel");
        AddFigures(reply, account, needed);
        return reply;
    }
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
    reply["mtsca"] = ojson{{"desc", res ? res->name : std::string("unknown resource")},
                           {"needed", needed},
                           {"stsca", sub}};
    return reply;
}

ojson CommitCollect(StateStore &state, const VipRequest &request, int64_t now,
                    const std::string &tokenTag) {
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

ojson RefusalReply(const Refusal &refusal) { return Reply(refusal.code, refusal.message); }

ojson HandleVipRequest(StateStore &state, const VipRequest &request, int64_t now,
                       const std::string &tokenTag) {
    Account account;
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
    return RefusalReply({kVipUnknownService, "unknown service"});
}

std::vector<HubResourceAnswer> HandleHubQuery(const StateStore &state, const HubQuery &query) {
    std::vector<HubResourceAnswer> answers;
    for (const HubResourceQuery &q : query.resources) {
        HubResourceAnswer answer;
        const ResourceKey key{q.gcid.empty() ? std::string() : HexUpper(q.gcid),
                              q.cid.empty() ? std::string() : HexUpper(q.cid)};
        const Resource *res =
            (key.gcid.empty() && key.cid.empty()) ? nullptr : state.FindResource(key, true);
        if (res) {
            answer.code = kResourceKnown;
            answer.peers = res->peers;
            answer.servers = res->servers;
        }
        answers.push_back(std::move(answer));
    }
    return answers;
}

}  // namespace refserver
