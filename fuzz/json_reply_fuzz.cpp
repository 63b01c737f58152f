// qd_json_parse with each reply table, reached through the reply packages'
// decode operations, and with no table at all (every member stepped over
// by default_parser).
//
// Input: byte 0 picks the table (modulo 5: accelerate and flux, collect
// acknowledgement, VIP server, channel, none); the rest is the JSON text.
// The channel reply arrives Base64-wrapped, so its text is wrapped here
// first (EnBase64) and the fuzzer works on the JSON inside.
//
// With nlohmann-json at hand, an independent parser is the oracle too: when
// it reads the text as a document within the reader's subset (objects,
// arrays of non-arrays, integers, strings; see InSubset), its compact form,
// and the same with white space between its tokens, must be read whole with
// no table and with each table, and every record must hold what a model of
// its tables computes from the parsed document.
#include <vector>

#include "fuzz_support.h"

#if QD_HAVE_NLOHMANN
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#endif

namespace {

// A parse result: -1, or the characters up to and including the object's
// closing brace.
void CheckConsumed(int32_t used, const uint8_t *text, size_t size) {
    // A channel reply is held to the same bounds, measured on the JSON inside its Base64 wrapping.
    // Zero fails as well, since even an empty object takes two characters.
    FUZZ_CHECK(used == -1 || (used >= 1 && static_cast<size_t>(used) <= size));
    if (used > 0) FUZZ_CHECK(text[used - 1] == '}');
}

#if QD_HAVE_NLOHMANN
using json = nlohmann::ordered_json;

// What the reader makes of a text the compact form writes: the same bytes,
// \u escapes decoded, up to a NUL (which ends a text, \u0000 included).
std::string Decoded(const json &v) {
    const std::string &s = v.get_ref<const std::string &>();
    return s.substr(0, s.find('\0'));
}

// Member names are taken raw up to the next quotation mark, so only names
// written without any escape are in the subset.
bool PlainKey(const std::string &s) {
    // The loop reads unsigned bytes because a signed char would make a UTF-8 byte such as 0xC3
    // negative, hence below 0x20, and non-ASCII names would be refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\') return false;
    return true;
}

// The reader's subset: no floats, booleans or null, no array directly in
// an array, and well within the nesting limit of skipped objects.
bool InSubset(const json &v, int depth) {
    // The document itself is depth 0, and each member or array element lies one deeper, so arrays
    // use up depth as objects do. Anything at depth 31, even a plain number, puts the whole
    // document outside the subset.
    if (depth > 30) return false;
    switch (v.type()) {
        case json::value_t::object:
            // The walk uses iterators because a range-for over a json object gives the values
            // without their names.
            for (auto it = v.begin(); it != v.end(); ++it)
                if (!PlainKey(it.key()) || !InSubset(it.value(), depth + 1)) return false;
            return true;
        case json::value_t::array:
            // Only direct nesting is refused: [[1]] is out, while [{"a":[1]}] passes, because the
            // inner array belongs to an object.
            for (const json &e : v)
                if (e.is_array() || !InSubset(e, depth + 1)) return false;
            return true;
        case json::value_t::string:
        // The library stores parsed negative integers as number_integer and the others as
        // number_unsigned. An integer that fits neither 64-bit type, such as 18446744073709551616,
        // becomes a float and falls to the default case.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return true;
        default:
            return false;
    }
}

// A member's value parser runs once, or once per element of an array.
template <typename F>
bool Each(const json &v, F f) {
    // An empty array succeeds without running f, so the field keeps what it held before. The first
    // element that f refuses ends the walk and fails the member.
    if (!v.is_array()) return f(v);
    for (const json &e : v)
        if (!f(e)) return false;
    return true;
}

// An integer member keeps the low bits of its 64-bit value.
template <typename T>
bool Int(const json &v, T *field) {
    // is_number_integer also holds for unsigned values, so this one test admits both integer kinds
    // and turns away strings and objects.
    if (!v.is_number_integer()) return false;
    // Going through uint64_t gives both signs one bit pattern to cut down. In a uint16_t field
    // 70000 becomes 4464 and -1 becomes 65535; in an int32_t field 4294967295 becomes -1.
    uint64_t bits =
        v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
    *field = static_cast<T>(bits);
    return true;
}

// A failed call leaves the field alone. A successful one sets the optional even for an empty
// string, which keeps "member absent" and "member empty" apart for SameText.
bool Text(const json &v, std::optional<std::string> *field) {
    if (!v.is_string()) return false;
    *field = Decoded(v);
    return true;
}

// Array elements are written to the same field in turn, so the last one stays: [1,2,3] leaves 3,
// and [] leaves the earlier value.
template <typename T>
bool Ints(const json &v, T *field) {
    return Each(v, [&](const json &e) { return Int(e, field); });
}

// Elements overwrite one another as in Ints. An empty array leaves an unset optional unset, so the
// record must then hold a null pointer.
bool Texts(const json &v, std::optional<std::string> *field) {
    return Each(v, [&](const json &e) { return Text(e, field); });
}

// These two serve members whose type decides whether the parse succeeds but whose value no model
// keeps.
bool IsText(const json &v) { return v.is_string(); }
bool IsInt(const json &v) { return v.is_number_integer(); }

// The defaults are what the record must hold when a member is missing. One entry is filled from
// two levels: Task writes needed and desc, SubTask writes needed, exist and code.
struct TaskModel {
    int64_t needed = 0;
    uint8_t exist = 0;
    uint16_t code = 0;
    std::optional<std::string> desc;
};

struct AccelerateModel {
    int32_t result = 0, token_error = 0;
    std::optional<std::string> message;
    int64_t capacity = 0, remain = 0, needed = 0;
    std::vector<TaskModel> tasks;
};

// There is no record of its own for a subtask: it writes into the enclosing task's entry, so with
// several subtasks the later ones overwrite the earlier.
bool SubTask(const json &o, TaskModel *t) {
    if (!o.is_object()) return false;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        // A name without a branch leaves ok true, so an unknown member never fails the model,
        // whatever its value. The other object walkers rely on the same default.
        bool ok = true;
        if (k == "code")
            ok = Ints(v, &t->code);
        else if (k == "desc")
            ok = Each(v, IsText);
        else if (k == "exist")
            ok = Ints(v, &t->exist);
        else if (k == "needed")
            ok = Ints(v, &t->needed);
        if (!ok) return false;
    }
    return true;
}

bool Task(const json &o, TaskModel *t) {
    if (!o.is_object()) return false;
    // Members must be visited in text order, which ordered_json keeps, because needed has two
    // sources. {"needed":5,"stfa":{"needed":7}} ends with 7; with the two members swapped it ends
    // with 5.
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        bool ok = true;
        if (k == "desc")
            ok = Texts(v, &t->desc);
        else if (k == "needed")
            ok = Ints(v, &t->needed);
        else if (k == "stfa")
            ok = Each(v, [&](const json &e) { return SubTask(e, t); });
        if (!ok) return false;
    }
    return true;
}

// False means the decoder must report -1 for the whole reply. The model may then be half filled,
// and the caller compares it with the record only after true.
bool Accelerate(const json &doc, AccelerateModel *m) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        bool ok = true;
        if (k == "capacity")
            ok = Ints(v, &m->capacity);
        else if (k == "message")
            ok = Texts(v, &m->message);
        else if (k == "needed")
            ok = Ints(v, &m->needed);
        else if (k == "remain")
            ok = Ints(v, &m->remain);
        else if (k == "result")
            ok = Ints(v, &m->result);
        else if (k == "token_error")
            ok = Ints(v, &m->token_error);
        else if (k == "mtfa")
            ok = Each(v, [&](const json &e) {
                // One task beyond kMaxEntries fails the entire reply; the list is not cut short.
                // Since the count lives in the model, it runs on across all elements of the array.
                if (m->tasks.size() >= static_cast<size_t>(qdfuzz::kMaxEntries)) return false;
                // The entry is added before its object is read, so an empty object still counts as
                // a task with default values. Task does not grow the vector, so the pointer to the
                // new entry stays valid.
                m->tasks.emplace_back();
                return Task(e, &m->tasks.back());
            });
        if (!ok) return false;
    }
    return true;
}

bool SameText(const char *got, const std::optional<std::string> &want) {
    // An absent text must be a null pointer, not an empty string; a present but empty one must be
    // a non-null pointer to "".
    if (!want) return got == nullptr;
    return got != nullptr && *want == got;
}

void CheckAccelerate(const QDVIP_COMMIT_ACCELERATE_RESPONSE *r, const AccelerateModel &m) {
    FUZZ_CHECK(r->lResult == m.result && r->lTokenError == m.token_error);
    FUZZ_CHECK(SameText(r->pszMessage, m.message));
    FUZZ_CHECK(r->llCapacity == m.capacity && r->llRemain == m.remain && r->llNeeded == m.needed);
    // The counts are compared before the loop, which indexes pTasks by the model's size. With no
    // tasks, pTasks is not read at all.
    FUZZ_CHECK(r->lTaskCount == static_cast<int32_t>(m.tasks.size()));
    for (size_t i = 0; i < m.tasks.size(); ++i) {
        const AccelerateTaskEntry &t = r->pTasks[i];
        FUZZ_CHECK(t.llNeeded == m.tasks[i].needed && t.byExist == m.tasks[i].exist &&
                   t.wCode == m.tasks[i].code);
        FUZZ_CHECK(SameText(t.pszDesc, m.tasks[i].desc));
    }
}

struct VipServerModel {
    int32_t result = 0, token_error = 0;
    std::optional<std::string> message, url, cookie;
};

// Each member here is a plain text or integer, so the model only has to track the last value of
// each and whether every type fits.
bool VipServer(const json &doc, VipServerModel *m) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        bool ok = true;
        if (k == "cookie")
            ok = Texts(v, &m->cookie);
        else if (k == "message")
            ok = Texts(v, &m->message);
        else if (k == "result")
            ok = Ints(v, &m->result);
        else if (k == "token_error")
            ok = Ints(v, &m->token_error);
        else if (k == "url")
            ok = Texts(v, &m->url);
        if (!ok) return false;
    }
    return true;
}

// The id is a fixed block of 16 bytes with no room for a terminator when full, hence an array
// compared by memcmp and not a string.
struct PeerModel {
    unsigned char id[16] = {};
    uint64_t ip = 0;
    uint16_t tcp = 0, udp = 0;
    uint32_t res_level = 0, res_use_level = 0, capability = 0, cdn_type = 0;
};

struct ServerModel {
    std::optional<std::string> url, cookie;
};

// The nested task, subtask and cdn objects are flattened into this one record. Scalars are
// overwritten by whichever level comes later in the text, while peers and servers pile up across
// all cdn objects.
struct ChannelModel {
    int32_t result = 0, token_error = 0;
    uint16_t code = 0;
    std::optional<std::string> message, verify_info;
    int64_t capacity = 0, remain = 0, needed = 0;
    std::vector<PeerModel> peers;
    std::vector<ServerModel> servers;
};

// A peer id of at most 16 characters, zero-padded.
bool PeerId(const json &v, PeerModel *p) {
    if (!v.is_string()) return false;
    const std::string id = Decoded(v);
    if (id.size() > 16) return false;
    // Clearing first matters when peer_id is an array: after "0123456789abcdef", an element "ab"
    // must leave two letters and 14 zero bytes, not the tail of the earlier id.
    std::memset(p->id, 0, sizeof p->id);
    std::memcpy(p->id, id.data(), id.size());
    return true;
}

// Ports are cut to 16 bits like other narrow fields, so a tcp_port of 65616 is expected as 80 and
// is no error.
bool Peer(const json &o, PeerModel *p) {
    if (!o.is_object()) return false;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        bool ok = true;
        if (k == "capability")
            ok = Ints(v, &p->capability);
        else if (k == "cdn_type")
            ok = Ints(v, &p->cdn_type);
        else if (k == "peer_id")
            ok = Each(v, [&](const json &e) { return PeerId(e, p); });
        else if (k == "peer_ip")
            ok = Ints(v, &p->ip);
        else if (k == "res_level")
            ok = Ints(v, &p->res_level);
        else if (k == "res_use_level")
            ok = Ints(v, &p->res_use_level);
        else if (k == "tcp_port")
            ok = Ints(v, &p->tcp);
        else if (k == "udp_port")
            ok = Ints(v, &p->udp);
        if (!ok) return false;
    }
    return true;
}

bool Server(const json &o, ServerModel *s) {
    if (!o.is_object()) return false;
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool ok = true;
        if (it.key() == "cookie")
            ok = Texts(it.value(), &s->cookie);
        else if (it.key() == "vip_url")
            ok = Texts(it.value(), &s->url);
        if (!ok) return false;
    }
    return true;
}

bool Cdn(const json &o, ChannelModel *m) {
    if (!o.is_object()) return false;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        bool ok = true;
        if (k == "peerlist")
            ok = Each(v, [&](const json &e) {
                // The limit covers the peers of the whole reply, since every cdn object appends to
                // the same list. Servers are counted separately in the same way.
                if (m->peers.size() >= static_cast<size_t>(qdfuzz::kMaxEntries)) return false;
                m->peers.emplace_back();
                return Peer(e, &m->peers.back());
            });
        else if (k == "verify_info")
            ok = Texts(v, &m->verify_info);
        else if (k == "serverlist")
            ok = Each(v, [&](const json &e) {
                if (m->servers.size() >= static_cast<size_t>(qdfuzz::kMaxEntries)) return false;
                m->servers.emplace_back();
                return Server(e, &m->servers.back());
            });
        if (!ok) return false;
    }
    return true;
}

// Only cdn, code and needed reach the record. A desc or exist of the wrong type still makes the
// parse fail, though its value is dropped.
bool ChannelSubTask(const json &o, ChannelModel *m) {
    if (!o.is_object()) return false;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        bool ok = true;
        if (k == "cdn")
            ok = Each(v, [&](const json &e) { return Cdn(e, m); });
        else if (k == "code")
            ok = Ints(v, &m->code);
        else if (k == "desc")
            ok = Each(v, IsText);
        else if (k == "exist")
            ok = Each(v, IsInt);
        else if (k == "needed")
            ok = Ints(v, &m->needed);
        if (!ok) return false;
    }
    return true;
}

// The top level, tasks and subtasks all write the same needed.
// {"needed":1,"mtsca":{"needed":2,"stsca":{"needed":3}}} therefore ends with 3.
bool ChannelTask(const json &o, ChannelModel *m) {
    if (!o.is_object()) return false;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        bool ok = true;
        if (k == "desc")
            ok = Each(v, IsText);
        else if (k == "needed")
            ok = Ints(v, &m->needed);
        else if (k == "stsca")
            ok = Each(v, [&](const json &e) { return ChannelSubTask(e, m); });
        if (!ok) return false;
    }
    return true;
}

bool Channel(const json &doc, ChannelModel *m) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        bool ok = true;
        if (k == "capacity")
            ok = Ints(v, &m->capacity);
        else if (k == "message")
            ok = Texts(v, &m->message);
        else if (k == "mtsca")
            ok = Each(v, [&](const json &e) { return ChannelTask(e, m); });
        else if (k == "needed")
            ok = Ints(v, &m->needed);
        else if (k == "remain")
            ok = Ints(v, &m->remain);
        else if (k == "result")
            ok = Ints(v, &m->result);
        else if (k == "token_error")
            ok = Ints(v, &m->token_error);
        if (!ok) return false;
    }
    return true;
}

void CheckChannel(const QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r,
                  const ChannelModel &m) {
    FUZZ_CHECK(r->lResult == m.result && r->lTokenError == m.token_error && r->wCode == m.code);
    FUZZ_CHECK(SameText(r->pszMessage, m.message) && SameText(r->pszVerifyInfo, m.verify_info));
    FUZZ_CHECK(r->llCapacity == m.capacity && r->llRemain == m.remain && r->llNeeded == m.needed);
    FUZZ_CHECK(r->lPeerCount == static_cast<int32_t>(m.peers.size()));
    for (size_t i = 0; i < m.peers.size(); ++i) {
        const VipPeerEntry &p = r->pPeers[i];
        const PeerModel &q = m.peers[i];
        // All 16 id bytes are compared, so the zero padding behind a short id is checked too.
        FUZZ_CHECK(std::memcmp(p.abPeerId, q.id, 16) == 0 && p.ullPeerIp == q.ip &&
                   p.usTcpPort == q.tcp && p.usUdpPort == q.udp && p.ulResLevel == q.res_level &&
                   p.ulResUseLevel == q.res_use_level && p.ulCapability == q.capability &&
                   p.ulCdnType == q.cdn_type);
    }
    FUZZ_CHECK(r->lServerCount == static_cast<int32_t>(m.servers.size()));
    for (size_t i = 0; i < m.servers.size(); ++i) {
        FUZZ_CHECK(SameText(r->pServers[i].pszVipUrl, m.servers[i].url) &&
                   SameText(r->pServers[i].pszCookie, m.servers[i].cookie));
    }
}

// No values are kept for this reply: the model only predicts whether the decoder accepts the
// member types.
bool Collect(const json &doc) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string &k = it.key();
        bool ok = true;
        if (k == "message")
            ok = Each(it.value(), IsText);
        else if (k == "result" || k == "token_error")
            ok = Each(it.value(), IsInt);
        if (!ok) return false;
    }
    return true;
}

// Runs of JSON white space (space, tab, line feed, carriage return), up to
// three characters, from a generator seeded by the input.
struct Runs {
    uint32_t state;
    uint32_t Next() {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    }
    std::string Run() {
        std::string run(Next() % 4, ' ');
        for (char &c : run) c = " \t\n\r"[Next() % 4];
        return run;
    }
};

// The document with a run of white space between every two tokens, as a
// pretty-printing server or proxy may write it; scalars as the compact form
// writes them.
std::string Spaced(const json &v, Runs *runs, bool ascii) {
    if (!v.is_object() && !v.is_array())
        return v.dump(-1, ' ', ascii, json::error_handler_t::replace);
    const bool object = v.is_object();
    std::string out(1, object ? '{' : '[');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        out += runs->Run();
        if (!first) out += "," + runs->Run();
        first = false;
        if (object)
            out += json(it.key()).dump(-1, ' ', ascii, json::error_handler_t::replace) +
                   runs->Run() + ":" + runs->Run();
        out += Spaced(*it, runs, ascii);
    }
    return out + runs->Run() + (object ? "}" : "]");
}

// One form of the document: read whole with no table and with each table
// (the characters up to and including its closing brace), every record as
// the model computes it from the parsed document.
void CheckForm(int table, const json &doc, const std::string &text) {
    const int size = static_cast<int>(text.size());
    const int end = static_cast<int>(text.rfind('}')) + 1;
    FUZZ_CHECK(qd_json_parse(nullptr, 0, text.data(), size, nullptr) == end);

    static constexpr QDVIP_COMMAND_TYPE kTypes[] = {
        QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE,
        QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE, QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE};
    if (table > 3) return;
    BasePackage *package = qdfuzz::CreateReply(kTypes[table]);
    FUZZ_CHECK(package != nullptr);
    std::vector<uint8_t> body(text.begin(), text.end());
    if (table == 3) {
        std::vector<uint8_t> wrapped(4 * ((body.size() + 2) / 3) + 1);
        int n = EnBase64(body.data(), static_cast<int>(body.size()), wrapped.data(),
                         static_cast<int>(wrapped.size()));
        FUZZ_CHECK(n > 0);
        wrapped.resize(static_cast<size_t>(n));
        body.swap(wrapped);
    }
    const int32_t used = qdfuzz::Decode(package, body.data(), body.size());
    if (table == 3) {
        ChannelModel m;
        bool ok = Channel(doc, &m);
        FUZZ_CHECK(used == (ok ? end : -1));
        if (ok) CheckChannel(QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(package), m);
    } else if (table == 0) {
        AccelerateModel m;
        bool ok = Accelerate(doc, &m);
        FUZZ_CHECK(used == (ok ? end : -1));
        if (ok) CheckAccelerate(QDVIP_GetCommitAccelerateResponsePackage(package), m);
    } else if (table == 1) {
        FUZZ_CHECK(used == (Collect(doc) ? end : -1));
    } else {
        VipServerModel m;
        bool ok = VipServer(doc, &m);
        FUZZ_CHECK(used == (ok ? end : -1));
        if (ok) {
            const QDVIP_QUERY_VIP_SERVER_RESPONSE *r =
                QDVIP_GetQueryVipServerResponsePackage(package);
            FUZZ_CHECK(r->lResult == m.result && r->lTokenError == m.token_error);
            FUZZ_CHECK(SameText(r->pszMessage, m.message) && SameText(r->pszVipUrl, m.url) &&
                       SameText(r->pszCookie, m.cookie));
        }
    }
    FUZZ_CHECK(QDVIP_PackageRelease(package) == 0);
}

// The oracle: a document in the subset, in its compact form and with white
// space between its tokens (and around the whole), is read whole, and the
// table-driven records match the models.
void CheckAgainstOracle(int table, const uint8_t *text, size_t length) {
    json doc = json::parse(text, text + length, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !InSubset(doc, 0)) return;
    // Texts as they are, or with every non-ASCII character as a \u escape
    // (surrogate pairs beyond the BMP), as servers write either.
    const bool ascii = (length & 1) != 0;
    CheckForm(table, doc, doc.dump(-1, ' ', ascii, json::error_handler_t::replace));
    Runs runs{static_cast<uint32_t>(length) * 2654435761u ^ (length > 0 ? text[0] : 0u)};
    const std::string before = runs.Run();
    const std::string spaced = Spaced(doc, &runs, ascii);
    CheckForm(table, doc, before + spaced + runs.Run());
}
#endif

}  // namespace

// libFuzzer calls this once before the first input, which puts the warm-up outside the span of
// every LeakCheck.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qdfuzz::WarmScratchBuffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qdfuzz::Input in(data, size);
    // The table byte must be taken before rest() and left(), so that both describe the JSON alone.
    // A first byte of 7 selects table 2, the VIP server.
    const int table = in.U8() % 5;
    const uint8_t *text = in.rest();
    const size_t length = in.left();

    // This stands before any package is created and is verified after the last release, so the
    // oracle's allocations are covered as well.
    qdfuzz::LeakCheck leaks;
    if (table == 4) {
        int used = qd_json_parse(nullptr, 0, reinterpret_cast<const char *>(text),
                                 static_cast<int>(length), nullptr);
        CheckConsumed(used, text, length);
    } else {
        static constexpr QDVIP_COMMAND_TYPE kTypes[] = {
            QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE,
            QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE,
            QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE};
        const QDVIP_COMMAND_TYPE type = kTypes[table];
        BasePackage *package = qdfuzz::CreateReply(type);
        FUZZ_CHECK(package != nullptr);
        int32_t used;
        if (type == QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE) {
            // Exactly the wrapped length, so the decoder's reads are bounded
            // by ASan too.
            const size_t wrapped = 4 * ((length + 2) / 3);
            // The spare byte also keeps the buffer non-empty when there is no text: wrapped is
            // then 0 and the vector still has one element.
            std::vector<uint8_t> body(wrapped + 1);
            int n = EnBase64(text, static_cast<int>(length), body.data(),
                             static_cast<int>(body.size()));
            // The encoder answers -1 for empty input. Setting n to 0 lets the length check below
            // hold and hands the decoder an empty body.
            if (length == 0) {
                FUZZ_CHECK(n == -1);
                n = 0;
            }
            // Padding makes the wrapped length depend on the input length alone, so any other
            // count from the encoder is an error.
            FUZZ_CHECK(n == static_cast<int>(wrapped));
            std::vector<uint8_t> exact(body.begin(), body.begin() + n);
            used = qdfuzz::Decode(package, exact.data(), exact.size());
        } else {
            used = qdfuzz::Decode(package, text, length);
        }
        CheckConsumed(used, text, length);
        // The reply is walked even when decoding returned -1, so a partly filled record must be
        // readable too. This has to happen before the release.
        qdfuzz::WalkReply(package, type, 0);
        FUZZ_CHECK(QDVIP_PackageRelease(package) == 0);
    }
#if QD_HAVE_NLOHMANN
    CheckAgainstOracle(table, text, length);
#endif
    leaks.Verify();
    return 0;
}
