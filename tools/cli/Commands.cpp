// The subcommands on the exported query client calls, the way a host uses
// them: identity setters, ConnectVipHub, one querying task, the service call,
// the result record's destroy function, DisconnectVipHub. Each result record
// becomes a Report; a failed call becomes one line that says what its code
// means (QDQVR_StrError), and the exit status follows the code.
#include "Commands.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "CallWatch.h"
#include "Progress.h"
#include "Report.h"
#include "Trace.h"
#include "qdqvr.h"

#ifndef QDCLI_VERSION
#define QDCLI_VERSION "unknown"
#endif

namespace qdcli {

int ExitStatusForCode(int32_t code) {
    if (code == QDQVR_OK) return kExitOk;
    // A task text too long for its field (the URL): a usage error of the
    // text given.
    if (code == QDQVR_E_TOO_LONG) return kExitUsage;
    if (code >= 1 && code <= 255) return code;
    return kExitOtherCode;
}

struct CommandContext {
    CommandContext(const Invocation &i, const Settings &s, const CommandInfo &c, std::ostream &o,
                   std::ostream &e)
        : inv(i), settings(s), info(c), out(o), err(e) {}

    const Invocation &inv;
    const Settings &settings;
    const CommandInfo &info;
    std::ostream &out;
    std::ostream &err;
    ServerAddress vip;
    ServerAddress hub;
    bool haveVip = false;
    bool haveHub = false;
    void *task = nullptr;
    int32_t connected = 0;
    std::unique_ptr<TracePrinter> trace;  // -v
    std::unique_ptr<CallWatch> watch;     // the trace handler, with or without -v
    // The command's deadline, shared by its calls: vip-server's query gets
    // what its commit left.
    uint32_t deadlineMs = QDQVR_DEFAULT_CALL_TIMEOUT_MS;
    bool calling = false;
    uint32_t callBudgetMs = 0;  // the deadline the last call was given
    bool lastCallRan = false;   // false: refused before it began (a signal came first)
    std::chrono::steady_clock::time_point firstCall;

    std::string Prefix() const { return std::string("qdvip ") + info.name + ": "; }
    // "VIP server 127.0.0.1:40121"
    std::string ServerName(Server s) const {
        const ServerAddress &a = s == Server::Hub ? hub : vip;
        return std::string(s == Server::Hub ? "CDN hub " : "VIP server ") + a.host + ":" +
               std::to_string(a.port);
    }
    // Not with -v: the trace's lines and the spinner's would mix.
    bool Progress() const { return !inv.noProgress && !inv.verbose && StderrIsTerminal(); }
};

namespace {

constexpr size_t kMaxLongText = 1023;  // url, partner id
constexpr size_t kMaxFileName = 127;
constexpr size_t kMaxVersion = 63;

int Usage(CommandContext &ctx, const std::string &message, const std::string &argument) {
    return UsageFailure(ctx.inv.json, ctx.info.name, ctx.Prefix(), {message, argument}, ctx.out,
                        ctx.err);
}

void Emit(CommandContext &ctx, Report &report, int status) {
    if (ctx.inv.json) {
        report.Top();
        report.AddJson("exit_status", Value::Int(status));
        report.WriteJson(ctx.out);
    } else {
        report.WriteText(ctx.out);
    }
}

Value HttpStatusValue(int32_t status) { return status < 0 ? Value::Null() : Value::Int(status); }

// The codes after which the library has stored the system error number.
bool StoresErrorNo(int32_t code) {
    return code == QDQVR_E_CONNECT || code == QDQVR_E_RESOLVE ||
           (code >= QDQVR_E_SOCKET && code <= QDQVR_E_CLOSED);
}

// After these codes a commit's request was sent and no answer arrived: the
// server may have taken it.
bool CommitMayHaveArrived(int32_t code) {
    return code == QDQVR_E_RECEIVE || code == QDQVR_E_CLOSED || code == QDQVR_E_CANCELLED;
}

int CancelledStatus() { return 128 + (CancelSignal() != 0 ? CancelSignal() : SIGINT); }

constexpr char kCouldNotTake[] =
    "a reply it could not take (its length is past the library's limit)";

// Why the library refused a reply (code 7), as its trace showed the reply:
// a status other than 200, a body that did not decode as the reply expected,
// or a header it would not take (a length past its limit); "" when the trace
// showed no reply.
std::string RefusalCause(const CommandContext &ctx) {
    if (!ctx.watch) return "";
    const ReplySeen &r = ctx.watch->Command();
    if (r.status >= 0 && r.status != 200) return "HTTP status " + std::to_string(r.status);
    if (r.complete) return "a reply it could not decode";
    if (r.status == 200) return kCouldNotTake;
    return "";
}

// A failed call: one line on standard error that explains the code, and for
// scripts the same as JSON on standard output. commit: the call was a
// commit accelerate, which charges the account. done: what the command did
// before the failing step (vip-server's commit), printed first.
int Fail(CommandContext &ctx, int32_t code, int32_t httpStatus, const std::string &step,
         Server server, bool commit = false, Report *done = nullptr) {
    // Cancelled by a signal: the status a shell expects of it, and one word.
    const bool cancelled = code == QDQVR_E_CANCELLED;
    const int status = cancelled ? CancelledStatus() : ExitStatusForCode(code);
    // The parser keeps the last status it read: a step that got no reply of
    // its own has none.
    if (ctx.lastCallRan && ctx.watch && ctx.watch->Command().status < 0) httpStatus = -1;
    const std::string cause = code == QDQVR_E_REPLY ? RefusalCause(ctx) : "";
    std::string line = ctx.Prefix();
    if (!step.empty()) line += step + " ";
    if (cancelled) {
        line += "cancelled";
        server = Server::None;
        httpStatus = -1;
    } else if (!cause.empty() && (httpStatus == 200 || ctx.watch->Command().status == 200)) {
        // A status of 200 that came with a reply the library would not
        // take: the cause, not the code's "status not 200".
        line += "failed with result code " + std::to_string(code) +
                ": the server's reply was refused: " + cause;
    } else {
        line += "failed with result code " + std::to_string(code) + ": " + QDQVR_StrError(code);
    }
    std::string details;
    if (server != Server::None) details = ctx.ServerName(server);
    if (httpStatus > 0)
        details += (details.empty() ? "" : "; ") + ("HTTP status " + std::to_string(httpStatus));
    const int32_t errorNo = QDQVR_GetErrorNo();
    if (StoresErrorNo(code) && errorNo != 0) {
        details += (details.empty() ? "" : "; ") +
                   ("system error " + std::to_string(errorNo) + ": " + std::strerror(errorNo));
    }
    if (!details.empty()) line += " (" + details + ")";
    const bool uncertain = commit && ctx.lastCallRan && CommitMayHaveArrived(code);
    if (uncertain) {
        // A resend is told only when the trace counted a second attempt (a
        // deadline or a cancel may end the call after its first).
        const bool resent = ctx.watch && ctx.watch->Attempts() > 1;
        line += !resent ? "; the commit may have reached the server (it charges a resource once)"
                        : "; the commit may have reached the server (the library sent it a "
                          "second time, on a fresh connection; the server charges a resource "
                          "once)";
        line += ": see qdvip flux";
    }
    if (done != nullptr && !ctx.inv.json) {
        done->WriteText(ctx.out);
        ctx.out.flush();
    }
    WriteLine(ctx.err, line);
    if (ctx.inv.json) {
        Report own;
        Report &report = done != nullptr ? *done : own;
        if (done == nullptr) report.AddJson("command", Value::Text(ctx.info.name));
        if (!step.empty()) report.AddJson("step", Value::Text(step));
        report.AddJson("code", Value::Int(code));
        report.AddJson("code_text", Value::Text(QDQVR_StrError(code)));
        if (!cause.empty()) report.AddJson("cause", Value::Text(cause));
        report.AddJson("http_status", HttpStatusValue(httpStatus));
        if (StoresErrorNo(code) && errorNo != 0) {
            report.AddJson("system_error", Value::Int(errorNo));
            report.AddJson("system_error_text", Value::Text(std::strerror(errorNo)));
        }
        if (uncertain) report.AddJson("commit_may_have_reached_server", Value::Bool(true));
        Emit(ctx, report, status);
    }
    return status;
}

// A server refusal: the reply is data, so it is printed; one line on
// standard error says that the server refused and why.
void ExplainRefusal(CommandContext &ctx, const std::string &step, const char *server,
                    int64_t result, const int32_t *tokenError, const char *message,
                    const std::string &note, const std::string &tail = "") {
    // After the printed reply, also when both streams go to one place.
    ctx.out.flush();
    std::string line = ctx.Prefix();
    if (!step.empty()) line += step + ": ";
    line += std::string("refused by ") + server + ": result " + std::to_string(result);
    if (!note.empty()) line += " " + note;
    if (tokenError != nullptr) line += ", token error " + std::to_string(*tokenError);
    if (message != nullptr && *message != '\0') line += ": " + Printable(message);
    if (!tail.empty()) line += " (" + tail + ")";
    WriteLine(ctx.err, line);
}

void Head(Report &report, CommandContext &ctx, int32_t httpStatus) {
    report.AddJson("command", Value::Text(ctx.info.name));
    report.AddJson("code", Value::Int(QDQVR_OK));
    report.AddJson("code_text", Value::Text(QDQVR_StrError(QDQVR_OK)));
    report.Add("http_status", "http status", HttpStatusValue(httpStatus));
}

std::string ResultNote(int64_t result, const std::string &mapped) {
    if (result == 0) return "accepted";
    return mapped.empty() ? "refused" : "refused " + mapped;
}

// The library maps a few of the server's result codes for some replies
// (GetServerErrorCode); say so where it did. The server's code is found by
// asking the library, not by repeating its mapping here: the codes it maps
// are the server's three-digit, HTTP-like ones.
std::string MappedNote(QDVIP_COMMAND_TYPE reply, int64_t result) {
    if (reply == QDVIP_CMD_NONE) return "";
    for (uint32_t code = 100; code < 1000; ++code) {
        if (code != result && GetServerErrorCode(code, reply) == result)
            return "(the server's " + std::to_string(code) + ", as the library maps it)";
    }
    return "";
}

void AddBytes(Report &report, const std::string &key, const std::string &label, int64_t bytes) {
    const std::string human = HumanBytes(bytes);
    report.Add(key, label, Value::Int(bytes), bytes >= 1024 ? "(" + human + ")" : "");
}

// ---- peers and servers ----

void AddPeers(Report &report, const VipPeerEntry *peers, int32_t count, const std::string &empty) {
    report.Table("peers", "peers",
                 {{"peer_id", "PEER ID"},
                  {"peer_id_hex", "", true},
                  {"address", "ADDRESS"},
                  {"ip", "", true},
                  {"tcp_port", "TCP"},
                  {"udp_port", "UDP"},
                  {"res_level", "RES LEVEL"},
                  {"res_use_level", "USE LEVEL"},
                  {"capability", "CAPABILITY"},
                  {"cdn_type", "CDN TYPE"}},
                 empty);
    for (int32_t i = 0; peers != nullptr && i < count; ++i) {
        const VipPeerEntry &p = peers[i];
        report.Row({Value::Text(PeerIdShown(p.abPeerId)), Value::Text(HexText(p.abPeerId, 16)),
                    Value::Text(PeerAddress(p.ullPeerIp)), Value::UInt(p.ullPeerIp),
                    Value::UInt(p.usTcpPort), Value::UInt(p.usUdpPort), Value::UInt(p.ulResLevel),
                    Value::UInt(p.ulResUseLevel), Value::UInt(p.ulCapability),
                    Value::UInt(p.ulCdnType)});
    }
}

void AddServers(Report &report, const VipServerEntry *servers, int32_t count) {
    report.Table("servers", "servers", {{"vip_url", "VIP URL"}, {"cookie", "COOKIE"}});
    for (int32_t i = 0; servers != nullptr && i < count; ++i)
        report.Row({Value::OptText(servers[i].pszVipUrl), Value::OptText(servers[i].pszCookie)});
}

// ---- setting up the library ----

bool ParseSize(const std::string &text, uint64_t *size) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *size = v;
    return true;
}

// "2", "0.5", "1.25": 0.001 to 4294967.295 seconds with at most three
// decimals, as milliseconds that fit the library's 32 bits (0 would mean
// the library's default).
constexpr char kSecondsRule[] = "0.001 to 4294967.295 seconds with at most three decimals";

bool ParseSeconds(const std::string &text, uint32_t *ms) {
    uint64_t whole = 0, fraction = 0;
    size_t i = 0, digits = 0, decimals = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 8; ++i, ++digits)
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    if (digits == 0) return false;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && decimals < 3; ++i)
            fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0'), ++decimals;
        if (decimals == 0) return false;
        for (size_t k = decimals; k < 3; ++k) fraction *= 10;
    }
    const uint64_t total = whole * 1000 + fraction;
    if (i != text.size() || total == 0 || total > UINT32_MAX) return false;
    *ms = static_cast<uint32_t>(total);
    return true;
}

// Checks every setting the command uses, then hands the identity to the
// library, registers the servers and creates the task. -1 when all is
// ready, else the exit status (the reason is printed).
int SetUp(CommandContext &ctx) {
    const Settings &s = ctx.settings;
    const bool needVip = ctx.info.server == Server::Vip;
    const bool needHub = ctx.info.server == Server::Hub;
    std::string error;
    if (needVip && !s.vip.set)
        return Usage(ctx,
                     "no VIP server: give --vip HOST:PORT, QDVIP_VIP or vip in the config file",
                     "--vip");
    if (needHub && !s.hub.set)
        return Usage(ctx, "no CDN hub: give --hub HOST:PORT, QDVIP_HUB or hub in the config file",
                     "--hub");
    // The hub calls' collect report goes to the VIP server, when it is given.
    if (s.vip.set && (needVip || needHub)) {
        if (!ParseServerAddress(s.vip.value, &ctx.vip, &error))
            return Usage(ctx, "VIP server (" + s.vip.source + "): " + error, s.vip.argument);
        ctx.haveVip = true;
    }
    if (needHub) {
        if (!ParseServerAddress(s.hub.value, &ctx.hub, &error))
            return Usage(ctx, "CDN hub (" + s.hub.source + "): " + error, s.hub.argument);
        ctx.haveHub = true;
    }

    unsigned char peerId[16];
    if (s.peerId.set && !ParsePeerId(s.peerId.value, peerId, &error))
        return Usage(ctx, "peer id (" + s.peerId.source + "): " + error, s.peerId.argument);
    if (s.clientVersion.set && s.clientVersion.value.size() > kMaxVersion)
        return Usage(ctx, "client version (" + s.clientVersion.source + ") is longer than 63 bytes",
                     s.clientVersion.argument);
    if (s.partnerId.set && s.partnerId.value.size() > kMaxLongText)
        return Usage(ctx, "partner id (" + s.partnerId.source + ") is longer than 1023 bytes",
                     s.partnerId.argument);

    const TaskInput &t = ctx.inv.task;
    unsigned char cid[20] = {0}, gcid[20] = {0};
    uint64_t size = 0;
    if (t.cid && !DecodeHex(*t.cid, cid, 20))
        return Usage(ctx, "--cid takes 40 hex digits", "--cid");
    if (t.gcid && !DecodeHex(*t.gcid, gcid, 20))
        return Usage(ctx, "--gcid takes 40 hex digits", "--gcid");
    if (t.size && !ParseSize(*t.size, &size))
        return Usage(ctx, "--size takes a file size in bytes (a decimal number)", "--size");
    const struct {
        const char *name;
        const std::optional<std::string> &value;
        size_t max;
    } texts[] = {{"--url", t.url, kMaxLongText}, {"--file-name", t.fileName, kMaxFileName}};
    for (const auto &text : texts) {
        if (text.value && text.value->size() > text.max)
            return Usage(
                ctx,
                std::string(text.name) + " is longer than " + std::to_string(text.max) + " bytes",
                text.name);
    }

    // Without either the server cannot tell which resource is meant: the VIP
    // server refuses the request, the hub names no peer.
    if (ctx.info.Has(kTakesTask) && !t.gcid && !t.cid)
        return Usage(ctx, "a task needs --gcid or --cid (the resource's id)", "--gcid");

    uint32_t connectMs = 0;
    if (ctx.inv.timeout && !ParseSeconds(*ctx.inv.timeout, &ctx.deadlineMs))
        return Usage(ctx, "--timeout takes " + std::string(kSecondsRule) + ", e.g. 30 or 2.5",
                     "--timeout");
    if (ctx.inv.connectTimeout && !ParseSeconds(*ctx.inv.connectTimeout, &connectMs))
        return Usage(ctx,
                     "--connect-timeout takes " + std::string(kSecondsRule) + ", e.g. 5 or 0.5",
                     "--connect-timeout");
    QDQVR_SetConnectTimeout(connectMs);  // 0: the library's default
    // The trace tells what became of a reply and of a collect report; with
    // -v it is also printed.
    if (ctx.inv.verbose) ctx.trace.reset(new TracePrinter(ctx.err));
    ctx.watch.reset(new CallWatch(ctx.trace.get()));
    QDQVR_SetTraceHandler(&CallWatch::Handler, ctx.watch.get());

    int32_t rc = QDQVR_OK;
    if (s.clientVersion.set) rc = QDQVR_SetCorvaneVersion(s.clientVersion.value.c_str());
    if (rc == QDQVR_OK && s.peerId.set) rc = QDQVR_SetPeerId(peerId);
    if (rc == QDQVR_OK && s.partnerId.set) rc = QDQVR_SetPartnerId(s.partnerId.value.c_str());
    if (rc == QDQVR_OK && s.token.set) rc = QDQVR_SetUserAccessToken(s.token.value.c_str());
    if (rc != QDQVR_OK) return Fail(ctx, rc, -1, "setting the identity", Server::None);

    const QDQVR_SERVER_ADDRESS hubAddress = {ctx.hub.host.c_str(), ctx.hub.port};
    const QDQVR_SERVER_ADDRESS vipAddress = {ctx.vip.host.c_str(), ctx.vip.port};
    rc = QDQVR_ConnectVipHub(ctx.haveHub ? &hubAddress : nullptr,
                             ctx.haveVip ? &vipAddress : nullptr, &ctx.connected);
    if (rc != QDQVR_OK) return Fail(ctx, rc, -1, "registering the servers", Server::None);

    if (ctx.info.Has(kTakesTask)) {
        auto text = [](const std::optional<std::string> &v) { return v ? v->c_str() : nullptr; };
        rc = QDQVR_CreateQueryingTask(0, text(t.url), text(t.fileName), cid, t.cid ? 1 : 0, gcid,
                                      t.gcid ? 1 : 0, size, text(t.referUrl), text(t.cookies),
                                      &ctx.task);
        if (rc != QDQVR_OK) return Fail(ctx, rc, -1, "creating the task", Server::None);
    }
    return -1;
}

void TearDown(CommandContext &ctx) {
    if (ctx.trace) ctx.trace->Flush();
    if (ctx.watch) {
        QDQVR_SetTraceHandler(nullptr, nullptr);
        ctx.watch.reset();
        ctx.trace.reset();
    }
    if (ctx.task != nullptr) QDQVR_DestoryQueryingTask(ctx.task);
    ctx.task = nullptr;
    if (ctx.connected != 0) QDQVR_DisconnectVipHub(ctx.connected);
    ctx.connected = 0;
    // The library keeps its copy of the token until another replaces it, and
    // clears its buffer behind a shorter one: this overwrites it.
    if (ctx.settings.token.set) QDQVR_SetUserAccessToken("-");
}

// A blocking library call, with the waiting indicator while it runs, within
// what is left of the command's deadline; not begun once a signal asked to
// cancel (the library cancels only a call in progress).
int32_t Blocking(CommandContext &ctx, Server server, const std::function<int32_t()> &call) {
    ctx.lastCallRan = false;
    if (CancelSignal() != 0) return QDQVR_E_CANCELLED;
    ctx.lastCallRan = true;
    const auto now = std::chrono::steady_clock::now();
    if (!ctx.calling) ctx.firstCall = now;
    ctx.calling = true;
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(now - ctx.firstCall);
    const uint64_t usedMs = static_cast<uint64_t>(used.count());
    // At least 1 ms: 0 would restore the library's default.
    ctx.callBudgetMs = usedMs < ctx.deadlineMs ? static_cast<uint32_t>(ctx.deadlineMs - usedMs) : 1;
    QDQVR_SetCallTimeout(ctx.callBudgetMs);
    WaitIndicator indicator("the " + ctx.ServerName(server), ctx.Progress());
    // A collect report inside the call waits on the VIP server.
    if (ctx.watch)
        ctx.watch->Begin(&indicator, ctx.haveVip ? "the " + ctx.ServerName(Server::Vip) : "");
    // The library saves errno after a transport failure; a value left from
    // before the call (isatty's, say) must not pass for the failure's.
    errno = 0;
    const int32_t rc = call();
    if (ctx.watch) ctx.watch->CallOver();
    return rc;
}

// ---- the commands ----

int Flux(CommandContext &ctx) {
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *r = nullptr;
    int32_t http = -1;
    const int32_t rc =
        Blocking(ctx, Server::Vip, [&] { return QDQVR_QueryVipHighSpeedFlux(&r, &http); });
    if (rc != QDQVR_OK || r == nullptr) return Fail(ctx, rc, http, "", Server::Vip);
    const std::string mapped = MappedNote(ctx.info.mappedReply, r->lResult);
    Report report;
    Head(report, ctx, http);
    report.Add("result", "result", Value::Int(r->lResult), ResultNote(r->lResult, mapped));
    report.Add("token_error", "token error", Value::Int(r->lTokenError));
    report.Add("message", "message", Value::OptText(r->pszMessage));
    AddBytes(report, "capacity", "capacity", r->llCapacity);
    AddBytes(report, "remain", "remain", r->llRemain);
    const int status = r->lResult == 0 ? kExitOk : kExitRefused;
    Emit(ctx, report, status);
    if (status != kExitOk)
        ExplainRefusal(ctx, "", "the VIP server", r->lResult, &r->lTokenError, r->pszMessage,
                       mapped);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(r);
    return status;
}

// Adds a commit accelerate result; true when the server accepted it.
bool AddCommit(Report &report, const QDQVR_ACCELERATE_PAY_STATUS &r, const std::string &mapped) {
    report.Add("result", "result", Value::Int(r.lResult), ResultNote(r.lResult, mapped));
    report.Add("token_error", "token error", Value::Int(r.lTokenError));
    report.Add("message", "message", Value::OptText(r.pszMessage));
    AddBytes(report, "capacity", "capacity", r.llCapacity);
    AddBytes(report, "remain", "remain", r.llRemain);
    AddBytes(report, "needed", "needed", r.llNeeded);
    report.Add("task_code", "task code", Value::UInt(r.ulTaskCode));
    report.Add("task_exists", "task exists", Value::Bool(r.byTaskExist != 0));
    AddBytes(report, "task_needed", "task needed", r.llTaskNeeded);
    report.Add("task_desc", "task desc", Value::OptText(r.pszTaskDesc));
    return r.lResult == 0;
}

int Accelerate(CommandContext &ctx) {
    QDQVR_ACCELERATE_PAY_STATUS *r = nullptr;
    int32_t http = -1;
    const int32_t rc =
        Blocking(ctx, Server::Vip, [&] { return QDQVR_CommitAccelerate(ctx.task, &r, &http); });
    if (rc != QDQVR_OK || r == nullptr) return Fail(ctx, rc, http, "", Server::Vip, true);
    const std::string mapped = MappedNote(ctx.info.mappedReply, r->lResult);
    Report report;
    Head(report, ctx, http);
    const int status = AddCommit(report, *r, mapped) ? kExitOk : kExitRefused;
    Emit(ctx, report, status);
    if (status != kExitOk)
        ExplainRefusal(ctx, "", "the VIP server", r->lResult, &r->lTokenError, r->pszMessage,
                       mapped);
    QDQVR_DestroyAcceleratePayStatus(r);
    return status;
}

// Whether the command's deadline leaves time for another call: a query
// given less than this could get no answer over a real network in time.
constexpr uint64_t kMinCallMs = 50;
bool TimeLeft(const CommandContext &ctx) {
    if (!ctx.calling) return true;
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - ctx.firstCall);
    return static_cast<uint64_t>(used.count()) + kMinCallMs <= ctx.deadlineMs;
}

// vip-server's query after an accepted commit that used up the time-out:
// not sent, since it could only fail; the commit is printed with the reason.
int QueryNotSent(CommandContext &ctx, Report &report, const std::string &step) {
    const char *why = "not sent: the commit left less than 50 ms of the time-out";
    if (ctx.inv.json) {
        report.AddJson("step", Value::Text(step));
        report.AddJson("code", Value::Null());
        report.AddJson("code_text", Value::Text(why));
        report.AddJson("http_status", Value::Null());
        Emit(ctx, report, QDQVR_E_RECEIVE);
    } else {
        report.WriteText(ctx.out);
    }
    ctx.out.flush();
    WriteLine(ctx.err, ctx.Prefix() + step + " " + why);
    return QDQVR_E_RECEIVE;
}

int VipServer(CommandContext &ctx) {
    Report report;
    report.AddJson("command", Value::Text(ctx.info.name));
    const std::string step = ctx.inv.noCommit ? "" : "query VIP server";
    if (!ctx.inv.noCommit) {
        QDQVR_ACCELERATE_PAY_STATUS *c = nullptr;
        int32_t http = -1;
        const int32_t rc =
            Blocking(ctx, Server::Vip, [&] { return QDQVR_CommitAccelerate(ctx.task, &c, &http); });
        if (rc != QDQVR_OK || c == nullptr)
            return Fail(ctx, rc, http, "commit accelerate", Server::Vip, true);
        const std::string mapped = MappedNote(QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, c->lResult);
        report.Group("commit", "commit accelerate");
        report.Add("code", "code", Value::Int(rc));
        report.Add("http_status", "http status", HttpStatusValue(http));
        const bool accepted = AddCommit(report, *c, mapped);
        if (!accepted) {
            // As every other outcome: the step, its code and its status.
            report.Top();
            report.AddJson("step", Value::Text("commit accelerate"));
            report.AddJson("code", Value::Int(rc));
            report.AddJson("code_text", Value::Text(QDQVR_StrError(rc)));
            report.AddJson("http_status", HttpStatusValue(http));
            Emit(ctx, report, kExitRefused);
            ExplainRefusal(ctx, "commit accelerate", "the VIP server", c->lResult, &c->lTokenError,
                           c->pszMessage, mapped, "so no VIP server query");
            QDQVR_DestroyAcceleratePayStatus(c);
            return kExitRefused;
        }
        QDQVR_DestroyAcceleratePayStatus(c);
        report.Top();
        // The commit is charged: whatever the query meets, it is printed.
        if (!TimeLeft(ctx)) return QueryNotSent(ctx, report, step);
    }
    QDQVR_QUERY_VIP_SERVER_RESULT *r = nullptr;
    int32_t http = -1;
    const int32_t rc = Blocking(
        ctx, Server::Vip, [&] { return QDQVR_QueryAccelerateVipServer(ctx.task, &r, &http); });
    if (rc != QDQVR_OK || r == nullptr)
        return Fail(ctx, rc, http, step, Server::Vip, false, ctx.inv.noCommit ? nullptr : &report);
    const std::string mapped = MappedNote(ctx.info.mappedReply, r->lResult);
    report.AddJson("code", Value::Int(rc));
    report.AddJson("code_text", Value::Text(QDQVR_StrError(rc)));
    report.Add("http_status", "http status", HttpStatusValue(http));
    report.Add("result", "result", Value::Int(r->lResult), ResultNote(r->lResult, mapped));
    report.Add("token_error", "token error", Value::Int(r->lTokenError));
    report.Add("message", "message", Value::OptText(r->pszMessage));
    report.Add("vip_url", "VIP URL", Value::OptText(r->pszVipUrl));
    report.Add("cookie", "cookie", Value::OptText(r->pszCookie));
    const int status = r->lResult == 0 ? kExitOk : kExitRefused;
    Emit(ctx, report, status);
    if (status != kExitOk)
        ExplainRefusal(ctx, "", "the VIP server", r->lResult, &r->lTokenError, r->pszMessage,
                       mapped);
    QDQVR_DestoryQueryVipServerResult(r);
    return status;
}

// For the hub calls: what the library lacks to report a resource without
// peers to the VIP server (it then skips the report), or "" when it has all.
std::string CollectReportMissing(const CommandContext &ctx) {
    const Settings &s = ctx.settings;
    if (!ctx.haveVip) return "no VIP server given";
    // "no peer id and access token for the VIP server": the ones missing.
    std::string missing;
    const struct {
        bool set;
        const char *name;
    } parts[] = {
        {s.peerId.set, "peer id"}, {s.partnerId.set, "partner id"}, {s.token.set, "access token"}};
    size_t count = 0, left = 0;
    for (const auto &p : parts) left += !p.set;
    for (const auto &p : parts) {
        if (p.set) continue;
        ++count;
        if (count > 1) missing += count == left ? " and " : ", ";
        missing += p.name;
    }
    return missing.empty() ? "" : "no " + missing + " for the VIP server";
}

// What became of the collect report the library makes by itself (the
// call's result does not say): known from the trace of the call. The
// report's request went out or not (its connect failing, or the time-out or
// a cancel coming first); its reply's status line and body tell whether the
// VIP server accepted it.
struct CollectOutcome {
    const char *key;     // collect_report_outcome
    std::string detail;  // what the outcome rests on, for both outputs
    std::string note;    // the sentence for a person
    bool accepted = false;
    bool cancelled = false;
};

CollectOutcome Outcome(const char *key, std::string detail, std::string note) {
    CollectOutcome o;
    o.key = key;
    o.detail = std::move(detail);
    o.note = std::move(note);
    o.accepted = std::string(key) == "accepted";
    o.cancelled = std::string(key) == "cancelled";
    return o;
}

CollectOutcome SeenCollectReport(const CommandContext &ctx, bool needed, const char *notNeeded) {
    if (!needed) return Outcome("not_needed", "", notNeeded);
    const std::string missing = CollectReportMissing(ctx);
    if (!missing.empty()) return Outcome("not_made", missing, missing + ": no collect report");
    const CallWatch &w = *ctx.watch;
    const ReportSeen &r = w.Report();
    const bool cancelled =
        CancelSignal() != 0 || (r.connectFailed && r.connectCode == QDQVR_E_CANCELLED);
    const bool timedOut = w.Ended() && w.ElapsedMs() >= ctx.callBudgetMs;
    const auto refused = [](const std::string &why) {
        return Outcome("refused", why,
                       "the VIP server refused the library's collect report: " + why);
    };
    const auto failed = [](const std::string &why) {
        return Outcome("failed", why, "the library's collect report failed: " + why);
    };
    const auto cut = [](const std::string &why) {
        return Outcome("cancelled", why, "the library's collect report was cancelled " + why);
    };
    if (r.sent) {
        if (r.reply.complete) {
            // As the library decodes it: what it would refuse with 7 is no
            // acceptance, and a decodable reply without a result is taken as
            // the collect command takes it.
            const CollectReply reply = ReadCollectReply(r.reply.body);
            if (!reply.decodes) return refused("a reply it could not decode");
            if (reply.haveResult && reply.result != 0)
                return refused("result " + std::to_string(reply.result));
            return Outcome("accepted", "",
                           "the library reported the resource to the VIP server, which "
                           "accepted the report");
        }
        if (r.reply.status >= 0 && r.reply.status != 200)
            return refused("HTTP status " + std::to_string(r.reply.status));
        if (r.reply.status == 200 && r.reply.tooLong) return refused(kCouldNotTake);
        if (cancelled) return cut("after it was sent");
        if (timedOut) return failed("cut by the time-out after it was sent");
        return failed("no complete reply (the connection closed or the receive failed)");
    }
    if (cancelled) return cut("before it was sent");
    if (timedOut) return failed("cut by the time-out before it was sent");
    if (r.connectFailed)
        return failed("result code " + std::to_string(r.connectCode) + ": " +
                      QDQVR_StrError(r.connectCode));
    return Outcome("not_made", "the library sent none", "no collect report: the library sent none");
}

void AddCollectOutcome(Report &report, const CollectOutcome &o) {
    report.AddJson("collect_report", Value::Bool(o.accepted));
    report.AddJson("collect_report_outcome", Value::Text(o.key));
    report.AddJson("collect_report_detail",
                   o.detail.empty() ? Value::Null() : Value::Text(o.detail));
}

// The status and the line after a report that a signal cut short.
int AfterCollect(CommandContext &ctx, const CollectOutcome &o, int status) {
    if (!o.cancelled) return status;
    ctx.out.flush();
    WriteLine(ctx.err, ctx.Prefix() + "collect report cancelled");
    return status;
}

int Channel(CommandContext &ctx) {
    QDQVR_QUERY_VIP_RESOURCE_RESULT *r = nullptr;
    int32_t http = -1;
    const int32_t rc = Blocking(ctx, Server::Vip, [&] {
        return QDQVR_EnterHighSpeedChannelImmediate(ctx.task, &r, &http);
    });
    if (rc != QDQVR_OK || r == nullptr) return Fail(ctx, rc, http, "", Server::Vip);
    Report report;
    Head(report, ctx, http);
    report.Add("result", "result", Value::Int(r->lResult), ResultNote(r->lResult, ""));
    report.Add("token_error", "token error", Value::Int(r->lTokenError));
    report.Add("task_code", "task code", Value::UInt(r->ulCode));
    report.Add("message", "message", Value::OptText(r->pszMessage));
    report.Add("verify_info", "verify info", Value::OptText(r->pszVerifyInfo));
    AddBytes(report, "capacity", "capacity", r->llCapacity);
    AddBytes(report, "remain", "remain", r->llRemain);
    AddBytes(report, "needed", "needed", r->llNeeded);
    // The library reports an accepted task without peers by itself, unless
    // it took a second attempt.
    const bool secondAttempt = ctx.watch->Attempts() > 1;
    const CollectOutcome collect =
        SeenCollectReport(ctx, r->lResult == 0 && r->lPeerCount == 0 && !secondAttempt,
                          r->lResult == 0 && secondAttempt
                              ? "no collect report: the library makes none after a second attempt"
                              : "");
    AddCollectOutcome(report, collect);
    AddPeers(report, r->pPeers, r->lPeerCount, collect.note);
    AddServers(report, r->pServers, r->lServerCount);
    const int status = collect.cancelled ? CancelledStatus()
                       : r->lResult == 0 ? kExitOk
                                         : kExitRefused;
    Emit(ctx, report, status);
    if (r->lResult != 0)
        ExplainRefusal(ctx, "", "the VIP server", r->lResult, &r->lTokenError, r->pszMessage, "");
    QDQVR_DestoryEnterHighSpeedChannelImmediateResult(r);
    return AfterCollect(ctx, collect, status);
}

int CdnPeers(CommandContext &ctx) {
    QDQVR_CDN_PEER_RESOURCE_INFO *r = nullptr;
    int32_t http = -1;
    const int32_t rc = Blocking(ctx, Server::Hub,
                                [&] { return QDQVR_QueryAccelerateCdnPeer(ctx.task, &r, &http); });
    if (rc != QDQVR_OK || r == nullptr) return Fail(ctx, rc, http, "", Server::Hub);
    Report report;
    Head(report, ctx, http);
    report.Add("result", "result", Value::Int(r->lResult), ResultNote(r->lResult, ""));
    const CollectOutcome collect = SeenCollectReport(ctx, r->lPeerCount == 0, "");
    AddCollectOutcome(report, collect);
    AddPeers(report, r->pPeers, r->lPeerCount, collect.note);
    const int status = collect.cancelled ? CancelledStatus()
                       : r->lResult == 0 ? kExitOk
                                         : kExitRefused;
    Emit(ctx, report, status);
    if (r->lResult != 0) ExplainRefusal(ctx, "", "the CDN hub", r->lResult, nullptr, nullptr, "");
    QDQVR_DestoryCdnPeerResourceInfo(r);
    return AfterCollect(ctx, collect, status);
}

int Exists(CommandContext &ctx) {
    int32_t exists = 0;
    int32_t http = -1;
    const int32_t rc = Blocking(
        ctx, Server::Hub, [&] { return QDQVR_AccelerateResourceExist(ctx.task, &exists, &http); });
    if (rc != QDQVR_OK) return Fail(ctx, rc, http, "", Server::Hub);
    Report report;
    Head(report, ctx, http);
    const CollectOutcome collect = SeenCollectReport(ctx, exists == 0, "");
    report.Add("exists", "exists", Value::Bool(exists != 0),
               exists != 0 ? "(the hub names a peer)" : "(" + collect.note + ")");
    AddCollectOutcome(report, collect);
    const int status = collect.cancelled ? CancelledStatus() : exists != 0 ? kExitOk : kExitAbsent;
    Emit(ctx, report, status);
    return AfterCollect(ctx, collect, status);
}

// The call gives no result record and no status: both come from the trace
// of its reply. The library returns 0 for any decodable reply, so a result
// other than 0 in it is the server's refusal.
int Collect(CommandContext &ctx) {
    const int32_t rc =
        Blocking(ctx, Server::Vip, [&] { return QDQVR_CommitCollectTask(ctx.task); });
    const ReplySeen &seen = ctx.watch->Command();
    if (rc != QDQVR_OK) return Fail(ctx, rc, seen.status, "", Server::Vip);
    const CollectReply reply = seen.complete ? ReadCollectReply(seen.body) : CollectReply();
    const bool haveResult = reply.haveResult;
    const int64_t result = reply.result;
    Report report;
    Head(report, ctx, seen.status);
    report.Add("sent", "report sent", Value::Bool(true),
               !haveResult   ? "(and answered by the VIP server)"
               : result == 0 ? "(and accepted by the VIP server)"
                             : "(and refused by the VIP server)");
    const int64_t tokenError = reply.tokenError;
    const bool haveTokenError =
        reply.haveTokenError && tokenError >= INT32_MIN && tokenError <= INT32_MAX;
    const std::string &message = reply.message;
    const bool haveMessage = reply.haveMessage;
    if (haveResult) {
        report.Add("result", "result", Value::Int(result), ResultNote(result, ""));
        if (haveTokenError) report.Add("token_error", "token error", Value::Int(tokenError));
        report.Add("message", "message", haveMessage ? Value::Text(message) : Value::Null());
    }
    const int status = haveResult && result != 0 ? kExitRefused : kExitOk;
    Emit(ctx, report, status);
    const int32_t tokenError32 = static_cast<int32_t>(tokenError);
    if (status != kExitOk)
        ExplainRefusal(ctx, "", "the VIP server", result, haveTokenError ? &tokenError32 : nullptr,
                       haveMessage ? message.c_str() : nullptr, "");
    return status;
}

int Version(CommandContext &ctx) {
    Report report;
    report.AddJson("command", Value::Text(ctx.info.name));
    report.Add("library_version", "library", Value::Text(QDQVR_GetVersion()), "(QDQVR_GetVersion)");
    report.Add("program_version", "qdvip", Value::Text(QDCLI_VERSION));
    Emit(ctx, report, kExitOk);
    return kExitOk;
}

int ShowSettings(CommandContext &ctx) {
    const Settings &s = ctx.settings;
    Report report;
    report.AddJson("command", Value::Text(ctx.info.name));
    auto add = [&](const char *key, const char *label, const Setting &setting,
                   const std::function<bool(std::string *)> &check) {
        std::string note = setting.set ? "(from " + setting.source + ")" : "(not set)";
        std::string error;
        if (setting.set && check && !check(&error)) note += " invalid: " + error;
        report.Add(key, label, setting.set ? Value::Text(setting.value) : Value::Null(), note);
        report.AddJson(std::string(key) + "_source",
                       setting.set ? Value::Text(setting.source) : Value::Null());
    };
    auto server = [](const Setting &setting) {
        return [&setting](std::string *error) {
            ServerAddress a;
            return ParseServerAddress(setting.value, &a, error);
        };
    };
    add("vip", "VIP server", s.vip, server(s.vip));
    add("hub", "CDN hub", s.hub, server(s.hub));
    add("client_version", "client version", s.clientVersion, nullptr);
    add("peer_id", "peer id", s.peerId, [&](std::string *error) {
        unsigned char id[16];
        return ParsePeerId(s.peerId.value, id, error);
    });
    add("partner_id", "partner id", s.partnerId, nullptr);
    // The token: never its characters, in either output.
    report.Add("token", "access token",
               s.token.set ? Value::Text(MaskedToken(s.token.value)) : Value::Null(),
               s.token.set ? "(from " + s.token.source + ")" : "(not set)");
    report.AddJson("token_set", Value::Bool(s.token.set));
    report.AddJson("token_length", Value::Int(static_cast<int64_t>(s.token.value.size())));
    report.AddJson("token_source", s.token.set ? Value::Text(s.token.source) : Value::Null());
    report.Add("config_file", "config file",
               s.configFile.empty() ? Value::Null() : Value::Text(s.configFile));
    Emit(ctx, report, kExitOk);
    return kExitOk;
}

const CommandInfo kCommands[] = {
    {"version", "print the library's version",
     "Prints the version of the query client library (QDQVR_GetVersion) and of\n"
     "this program. Talks to no server.\n",
     kNoSettings, Server::None, QDVIP_CMD_NONE, Version},
    {"settings", "show the settings in effect and where each comes from",
     "Shows the server addresses and the identity that a service call would use,\n"
     "with the source of each value. The access token is shown masked: only its\n"
     "length. Talks to no server.\n",
     0, Server::None, QDVIP_CMD_NONE, ShowSettings},
    {"flux", "the user's accelerated traffic: capacity and what is left",
     "Queries the VIP server for the user's high speed traffic figures\n"
     "(QDQVR_QueryVipHighSpeedFlux). Needs the VIP server, the peer id, the\n"
     "partner id and the access token.\n",
     0, Server::Vip, QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE, Flux},
    {"accelerate", "commit a task for acceleration (charges its size)",
     "Commits the task for acceleration (QDQVR_CommitAccelerate): the service\n"
     "charges the user's remaining traffic by the file size and answers with the\n"
     "figures after the charge and the task's own answer.\n",
     kTakesTask, Server::Vip, QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, Accelerate},
    {"vip-server", "commit a task, then ask for its VIP URL and cookie",
     "Asks the VIP server for the VIP URL and cookie of the task\n"
     "(QDQVR_QueryAccelerateVipServer). The library answers only for a task on\n"
     "which a commit accelerate succeeded, so this first commits the task\n"
     "(QDQVR_CommitAccelerate, which charges it unless committed before) and\n"
     "asks only when the server accepted the commit. --no-commit skips the\n"
     "commit; the library then refuses with result code 8.\n",
     kTakesTask | kNoCommitOption, Server::Vip, QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE, VipServer},
    {"channel", "enter the high speed channel: peers, servers, verification",
     "Enters the high speed channel for the task at once\n"
     "(QDQVR_EnterHighSpeedChannelImmediate): the user's figures, the\n"
     "verification text, and the peers and servers that serve the task. When the\n"
     "server accepts but names no peer, the library reports the resource to the\n"
     "VIP server (a collect report) before it returns.\n",
     kTakesTask, Server::Vip, QDVIP_CMD_NONE, Channel},
    {"cdn-peers", "ask the CDN hub which peers hold the task's resource",
     "Asks the CDN hub for the peers of the task's resource\n"
     "(QDQVR_QueryAccelerateCdnPeer). Needs the hub, the peer id and the client\n"
     "version. When the hub names no peer, the library reports the resource to\n"
     "the VIP server (a collect report): give the VIP server and the full\n"
     "identity for that report to be made.\n",
     kTakesTask, Server::Hub, QDVIP_CMD_NONE, CdnPeers},
    {"exists", "whether the CDN hub names any peer for the resource",
     "Asks the CDN hub whether any peer holds the task's resource\n"
     "(QDQVR_AccelerateResourceExist) and prints yes or no; exit status 0 for\n"
     "yes, 10 for no. Like cdn-peers, a resource without peers is reported to\n"
     "the VIP server when it is given.\n",
     kTakesTask, Server::Hub, QDVIP_CMD_NONE, Exists},
    {"collect", "report a resource the service does not hold yet",
     "Sends a commit collect task report for the task to the VIP server\n"
     "(QDQVR_CommitCollectTask): the resource, its URL, the referring page and\n"
     "the cookies. One attempt; the reply's result says whether the server took\n"
     "the report (exit status 9 when it refused it).\n",
     kTakesTask, Server::Vip, QDVIP_CMD_NONE, Collect},
};

}  // namespace

CommandList AllCommands() { return {kCommands, sizeof kCommands / sizeof kCommands[0]}; }

int UsageFailure(bool json, const std::string &command, const std::string &prefix,
                 const UsageError &error, std::ostream &out, std::ostream &err, const char *hint) {
    WriteLine(err, prefix + error.text);
    if (hint != nullptr) err << hint << "\n";
    if (json) {
        Report report;
        report.AddJson("command", command.empty() ? Value::Null() : Value::Text(command));
        report.AddJson("error", Value::Text(error.text));
        report.AddJson("argument",
                       error.argument.empty() ? Value::Null() : Value::Text(error.argument));
        report.AddJson("exit_status", Value::Int(kExitUsage));
        report.WriteJson(out);
    }
    return kExitUsage;
}

int PrintHelp(bool json, const CommandInfo *command, std::ostream &out) {
    const std::string text = command != nullptr ? CommandHelp(*command) : ProgramHelp();
    if (!json) {
        out << text;
        return kExitOk;
    }
    Report report;
    report.AddJson("command", command != nullptr ? Value::Text(command->name) : Value::Null());
    report.AddJson("help", Value::Text(text));
    report.AddJson("exit_status", Value::Int(kExitOk));
    report.WriteJson(out);
    return kExitOk;
}

int RunCommand(const Invocation &inv, const Settings &settings, std::ostream &out,
               std::ostream &err) {
    const CommandInfo *info = FindCommand(inv.command);
    if (info == nullptr) {
        err << "qdvip: no subcommand (see qdvip --help)\n";
        return kExitUsage;
    }
    CommandContext ctx(inv, settings, *info, out, err);
    // No output shows the token, whatever a server echoes.
    struct Hidden {
        explicit Hidden(const std::string &token) { SetHiddenText(&token); }
        ~Hidden() { SetHiddenText(nullptr); }
    } hidden(settings.token.value);
    for (const std::string &warning : settings.warnings)
        WriteLine(err, "qdvip: warning: " + warning);
    if (info->server == Server::None) return info->run(ctx);

    int status = SetUp(ctx);
    if (status < 0) status = info->run(ctx);
    TearDown(ctx);
    return status;
}

}  // namespace qdcli
