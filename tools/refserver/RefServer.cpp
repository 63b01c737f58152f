// The two servers' routes and what happens to a request on each (see
// RefServer.h): fault first, then the byte-exact header check, then the body
// (unwrapped for the channel), then the service; every refusal is an answer
// with a code and a message, never a crash.
#include "RefServer.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ctime>
#include <iostream>

#include "HttpCheck.h"
#include "RequestSchema.h"
#include "Services.h"
#include "ShubFrame.h"
#include "WireText.h"

namespace refserver {
namespace {

// Start hands this to both servers as their body limit, and the 413 text prints the same constant,
// so the message says 1048576 bytes and keeps in step with the limit enforced.
constexpr size_t kMaxPayload = 1024 * 1024;
constexpr size_t kKeepAliveMaxCount = 100000;
constexpr time_t kKeepAliveSeconds = 10;

// Compact JSON with non-ASCII text left unescaped. The replace handler turns invalid UTF-8 into
// the replacement character; the default handler would throw, and a reply that quotes bad bytes
// from a request could not be sent.
std::string Dump(const ojson &j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Adds one piece to the current request's log note, separated by a space, so successive calls
// build up text such as "fault=delay:50ms result=0". Does nothing on a thread that has no current
// connection.
void Note(const std::string &text) {
    if (auto *c = HttpServer::Current()) {
        if (!c->note.empty()) c->note += ' ';
        c->note += text;
    }
}

std::string RawRequest() {
    auto *c = HttpServer::Current();
    return c ? c->raw : std::string();
}

bool IsLoopback(const std::string &addr) {
    return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

void SetJson(httplib::Response &res, const ojson &body, int status = 200) {
    res.status = status;
    res.set_content(Dump(body), "application/json");
}

// What is wrong with a request the HTTP layer refused with this status.
std::string HttpRefusalText(const httplib::Request &req, int status) {
    // A reason recorded before routing is more exact than anything derived from the status, so it
    // wins over the texts below.
    if (const auto *c = HttpServer::Current()) {
        if (!c->refusal.empty()) return c->refusal;
    }
    switch (status) {
        case 404:
            return "no such service: " + Printable(req.method) + " " + Printable(req.path);
        case 413:
            return "body longer than the limit of " + std::to_string(kMaxPayload) + " bytes";
        case 414:
            // The number is plain text here, not taken from a constant, so a change of the
            // library's request line limit has to be repeated in this message.
            return "request line longer than the limit of 8192 bytes";
        case 400:
            return "malformed HTTP request line, header or body";
        default:
            return "refused with HTTP status " + std::to_string(status);
    }
}

}  // namespace

// state_ is built from config_.data, not from the moved-from parameter; this works because config_
// is declared before state_. The result of Add is not used here, since a constructor has no error
// to return; Start rejects a list longer than kMaxFaultRules.
RefServer::RefServer(RefServerConfig config) : config_(std::move(config)), state_(config_.data) {
    for (const FaultRule &f : config_.faults) faults_.Add(f);
}

// Also correct for a server that never started: Stop skips null servers and threads that are not
// joinable. A thread still joinable at destruction would terminate the process.
RefServer::~RefServer() { Stop(); }

void LogToStderr(const std::string &line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cerr << line << '\n' << std::flush;
}

int64_t RefServer::Now() const {
    return config_.clock ? config_.clock() : static_cast<int64_t>(std::time(nullptr));
}

// Waits on the condition variable instead of sleeping, so that Stop can cut a long injected delay
// short. The predicate handles spurious wakeups and a Stop that came before the wait began.
void RefServer::SleepMs(int ms) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// The target is the request path on the VIP server and "hub" on the hub. A delay combines with the
// other actions, and close takes precedence over status. With delayMs 200 and status 503 the peer
// gets a 503 after 200 ms; with delayMs 200 alone the result is false, and the caller serves the
// request normally, only later.
bool RefServer::ApplyFault(const std::string &target, httplib::Response &res, bool keepAlive) {
    auto fault = faults_.Take(target);
    if (!fault) return false;
    if (fault->delayMs > 0) {
        Note("fault=delay:" + std::to_string(fault->delayMs) + "ms");
        SleepMs(fault->delayMs);
    }
    if (fault->close) {
        Note("fault=close");
        HttpServer::AbortCurrent();
        res.status = 500;  // never sent: the connection is gone
        return true;
    }
    if (fault->status != 0) {
        Note("fault=status:" + std::to_string(fault->status));
        res.status = fault->status;
        res.set_content("injected fault\n", "text/plain");
        if (keepAlive) res.set_header("Connection", "Keep-Alive");
        return true;
    }
    return false;
}

void RefServer::SetUpLogging(HttpServer &server, const char *name) {
    auto log = config_.log;
    if (!log) return;
    const std::string prefix = std::string("qd-refserver: ") + name + " ";
    server.set_logger([log, prefix](const httplib::Request &req, const httplib::Response &res) {
        auto *c = HttpServer::Current();
        if (c) c->logged = true;
        const std::string outcome = c && c->aborted ? "no reply" : std::to_string(res.status);
        // A request whose head the HTTP layer refused has no address yet.
        const bool known = !req.remote_addr.empty() || c == nullptr;
        const std::string ip = known ? req.remote_addr : c->peerIp;
        const int port = known ? req.remote_port : c->peerPort;
        std::string line = prefix + HttpServer::MethodOf(req, c) + " " +
                           HttpServer::TargetOf(req, c) + " from " + ip + ":" +
                           std::to_string(port) + " -> " + outcome;
        if (c && !c->note.empty()) line += " " + c->note;
        log(line);
    });
    server.SetUnansweredLogger([log, prefix](const HttpServer::Connection &c) {
        log(prefix + "request dropped without reply " + c.note);
    });
}

void RefServer::SetUpVip() {
    vip_.reset(new HttpServer);
    HttpServer &vip = *vip_;
    for (VipCommand command : AllCommands()) {
        vip.Post(PathOf(command), [this, command](const httplib::Request &req,
                                                  httplib::Response &res) {
            auto *conn = HttpServer::Current();
            const bool keepAlive = !(conn && conn->closeAfterReply);
            if (ApplyFault(req.path, res, keepAlive)) return;
            const bool wrapped = command == VipCommand::kUseSpeedupChannel;
            ojson reply;
            std::string tokenTag;
            if (auto bad =
                    CheckRequestHeader(HeaderForm::kVip, RawRequest(), req.path, req.body.size())) {
                reply = RefusalReply({kVipBadHeader, *bad});
            } else {
                std::optional<std::string> plain = wrapped ? BodyBase64Decode(req.body) : req.body;
                if (!plain) {
                    reply = RefusalReply(
                        {kVipBadWrapping, "body is not text in the body Base64 alphabet"});
                } else {
                    SchemaOptions options;
                    options.now = Now();
                    options.maxSkewSeconds = config_.maxClockSkewSeconds;
                    auto parsed = ParseVipRequest(command, *plain, options);
                    if (auto *refusal = std::get_if<Refusal>(&parsed)) {
                        reply = RefusalReply(*refusal);
                    } else {
                        const VipRequest &request = std::get<VipRequest>(parsed);
                        tokenTag = tokenTagger_.Tag(request.accessToken);
                        reply = HandleVipRequest(state_, request, options.now, tokenTag);
                    }
                }
            }
            if (!tokenTag.empty()) Note("token=" + tokenTag);
            Note("result=" + std::to_string(reply.value("result", 0)));
            if (reply.value("result", 0) >= kVipUnknownService) {
                Note("refused=\"" + Printable(reply.value("message", std::string()), 160) + "\"");
            }
            const std::string body = Dump(reply);
            res.status = 200;
            if (wrapped)
                res.set_content(BodyBase64Encode(body), "text/plain");
            else
                res.set_content(body, "application/json");
            if (keepAlive) res.set_header("Connection", "Keep-Alive");
        });
    }

    // Control endpoints, for tests and scripts on this machine only.
    auto control = [](std::function<ojson(const httplib::Request &, int &)> fn) {
        return [fn](const httplib::Request &req, httplib::Response &res) {
            if (!IsLoopback(req.remote_addr)) {
                SetJson(res,
                        {{"result", 403}, {"message", "control endpoints answer loopback only"}},
                        403);
                return;
            }
            int status = 200;
            ojson body = fn(req, status);
            SetJson(res, body, status);
        };
    };
    auto faultList = [this] {
        ojson list = ojson::array();
        for (const FaultRule &f : faults_.List()) list.push_back(FaultToJson(f));
        return ojson{{"result", 0}, {"faults", list}};
    };
    vip.Post("/_control/fault",
             control([this, faultList](const httplib::Request &req, int &status) {
                 std::string error;
                 const nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, false);
                 auto rule = FaultFromJson(doc, &error);
                 if (!rule) {
                     status = 400;
                     return ojson{{"result", kVipBadValue}, {"message", error}};
                 }
                 if (!faults_.Add(*rule)) {
                     status = 409;
                     return ojson{
                         {"result", kVipBadValue},
                         {"message", "the fault table is full (" + std::to_string(kMaxFaultRules) +
                                         " rules); DELETE /_control/fault clears it"}};
                 }
                 return faultList();
             }));
    vip.Get("/_control/fault",
            control([faultList](const httplib::Request &, int &) { return faultList(); }));
    vip.Delete("/_control/fault", control([this, faultList](const httplib::Request &, int &) {
                   faults_.Clear();
                   return faultList();
               }));
    vip.Get("/_control/collects", control([this](const httplib::Request &, int &) {
                ojson list = ojson::array();
                for (const CollectReport &c : state_.Collects()) {
                    list.push_back(
                        {{"time", c.time},
                         {"token", c.tokenTag},
                         {"peerid", c.peerId},
                         {"url", c.url},
                         {"name", c.fileName},
                         {"gcid", c.gcid},
                         {"cid", c.cid},
                         {"filesize", c.fileSize},
                         {"refer_url", c.referUrl},
                         {"cookies",
                          config_.showCollectCookies ? c.cookies : MaskCookieValues(c.cookies)}});
                }
                return ojson{
                    {"result", 0}, {"received", state_.CollectsReceived()}, {"collects", list}};
            }));
    vip.Delete("/_control/collects", control([this](const httplib::Request &, int &) {
                   state_.ClearCollects();
                   return ojson{{"result", 0}, {"received", 0}, {"collects", ojson::array()}};
               }));

    // Anything else: an HTTP error with a JSON body that says why.
    vip.SetErrorHandler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            int result = res.status == 404 ? kVipUnknownService : kVipBadHeader;
            std::string message = HttpRefusalText(req, res.status);
            if (res.status == 404 && CommandForPath(req.path)) {
                res.status = 405;
                message = "method " + Printable(req.method) + " not allowed, POST expected";
            }
            SetJson(res, {{"result", result}, {"message", message}}, res.status);
            return httplib::Server::HandlerResponse::Handled;
        }));
    SetUpLogging(vip, "vip");
}

void RefServer::SetUpHub() {
    hub_.reset(new HttpServer);
    HttpServer &hub = *hub_;
    hub.Post("/", [this](const httplib::Request &req, httplib::Response &res) {
        if (ApplyFault("hub", res, false)) return;
        const std::string &frame = req.body;
        auto refuse = [&](const Refusal &r) {
            Note("result=" + std::to_string(r.code) + " refused=\"" + Printable(r.message, 160) +
                 "\"");
            res.set_header("X-Refserver-Message", Printable(r.message, 160));
            if (frame.size() < 8) {
                res.status = 400;
                res.set_content("refused: " + r.message + "\n", "text/plain");
                return;
            }
            const auto *p = reinterpret_cast<const unsigned char *>(frame.data());
            res.set_content(EncodeReplyFrame(GetU32(p + 4), 0, static_cast<uint16_t>(r.code), {}),
                            "application/octet-stream");
        };
        if (auto bad =
                CheckRequestHeader(HeaderForm::kShub, RawRequest(), req.path, frame.size())) {
            return refuse({kHubBadHttp, *bad});
        }
        auto decoded = DecodeQueryFrame(frame);
        if (auto *refusal = std::get_if<Refusal>(&decoded)) return refuse(*refusal);
        const HubQuery &query = std::get<HubQuery>(decoded);
        const auto answers = HandleHubQuery(state_, query);
        size_t known = 0;
        for (const auto &a : answers) known += a.code == kResourceKnown;
        Note("result=0 resources=" + std::to_string(answers.size()) +
             " known=" + std::to_string(known));
        res.set_content(
            EncodeReplyFrame(query.header.sequence, query.header.clientVersion, kHubOk, answers),
            "application/octet-stream");
    });
    hub.SetErrorHandler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            res.set_content(HttpRefusalText(req, res.status) + "\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }));
    SetUpLogging(hub, "hub");
}

bool RefServer::Start(std::string *error) {
    auto fail = [error](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    if (config_.faults.size() > kMaxFaultRules) {
        return fail("at most " + std::to_string(kMaxFaultRules) + " fault rules are kept, " +
                    std::to_string(config_.faults.size()) + " given");
    }
    if (auto problem = ReplyLimitProblem(config_.data)) return fail("the data set's " + *problem);
    for (int port : {config_.vipPort, config_.hubPort}) {
        if (port < 0 || port > 65535)
            return fail("port " + std::to_string(port) + " is not 0 to 65535");
    }
    if (config_.vipPort != 0 && config_.vipPort == config_.hubPort) {
        return fail("the VIP server and the CDN hub cannot share port " +
                    std::to_string(config_.vipPort) + "; give each its own");
    }
    // Replies are sent with MSG_NOSIGNAL; this also covers any other write
    // to a socket the peer has closed.
    ::signal(SIGPIPE, SIG_IGN);
    SetUpVip();
    SetUpHub();
    for (HttpServer *s : {vip_.get(), hub_.get()}) {
        s->set_keep_alive_max_count(kKeepAliveMaxCount);
        s->set_keep_alive_timeout(kKeepAliveSeconds);
        s->set_tcp_nodelay(true);
        s->set_payload_max_length(kMaxPayload);
        s->set_read_timeout(5);
        s->set_write_timeout(5);
        s->SetFirstRequestTime(config_.firstRequestTime);
    }
    auto bind = [&](HttpServer &s, int port, const char *which, int &bound) {
        std::string why;
        bound = s.Bind(config_.listenAddress, port, &why);
        if (bound > 0) return true;
        fail("cannot listen on " + Printable(config_.listenAddress) +
             (port == 0 ? std::string(", any port,") : " port " + std::to_string(port)) +
             " for the " + which + ": " + why);
        return false;
    };
    if (!bind(*vip_, config_.vipPort, "VIP server", vipPort_) ||
        !bind(*hub_, config_.hubPort, "CDN hub", hubPort_)) {
        vip_->CloseUnserved();
        hub_->CloseUnserved();
        vip_.reset();
        hub_.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = false;
    }
    auto ended = std::make_shared<std::atomic<int>>(0);
    vipThread_ = std::thread([this, ended] {
        vip_->listen_after_bind();
        ++*ended;
    });
    hubThread_ = std::thread([this, ended] {
        hub_->listen_after_bind();
        ++*ended;
    });
    // stop() only reaches a server that is already listening, so Start
    // returns once both are (or one has given up).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((!vip_->is_running() || !hub_->is_running()) && *ended == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!vip_->is_running() || !hub_->is_running()) {
        if (error) *error = "the servers did not start listening";
        Stop();
        return false;
    }
    return true;
}

// The order matters: delayed handlers are woken first, then both servers are told to stop, then
// the threads are joined, and only then are the servers destroyed, as the threads use them until
// they end. A second call finds nothing left to do.
void RefServer::Stop() {
    {
        // Setting the flag under the mutex keeps SleepMs from testing it just before the change
        // and then missing the notification.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    // Both servers are told to stop before either thread is joined, so they shut down side by
    // side. The pointers are null if Start never succeeded.
    for (auto *pair : {&vip_, &hub_}) {
        if (*pair) (*pair)->stop();
    }
    if (vipThread_.joinable()) vipThread_.join();
    if (hubThread_.joinable()) hubThread_.join();
    vip_.reset();
    hub_.reset();
}

}  // namespace refserver
