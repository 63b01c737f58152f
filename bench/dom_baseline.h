// What a host team would write without the library to read the same
// replies: a minimal HTTP framing (status, Content-Length, Connection), a
// DOM parse with RapidJSON or nlohmann-json, and a walk that fills the
// library's own reply records (texts as malloc'd copies, arrays calloc'd),
// so that both sides produce the same fields. One walk, written once over a
// small adapter per DOM library.
#pragma once

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include "qd_codec.h"
#include "qdvip_types.h"

namespace baseline {

// ---- HTTP framing ----

struct Framed {
    // Stays 0 when Frame rejects the reply before reading the status line.
    int status = 0;
    // Becomes true when a Connection line begins with "keep-alive"; a reply without that line
    // leaves it false.
    bool keepAlive = false;
    // Points into the buffer given to Frame, with no copy and no terminator, so that buffer must
    // outlive this struct and reads must stop at length.
    const char *body = nullptr;
    size_t length = 0;
};

// Header up to the empty line; the status code after "HTTP/1.1 "; the
// Content-Length and Connection lines in any letter case. False when the
// reply is incomplete or malformed.
inline bool Frame(const char *data, size_t n, Framed *out) {
    // Finding the empty line first guarantees that the newline searches below succeed, so their
    // results need no null check.
    const char *end = static_cast<const char *>(memmem(data, n, "\r\n\r\n", 4));
    // Twelve bytes is the shortest prefix holding a three-digit status: nine for "HTTP/1.1 " and
    // three for the code.
    if (end == nullptr || n < 12 || std::memcmp(data, "HTTP/1.", 7) != 0) return false;
    out->status = std::atoi(data + 9);
    // -1 marks a missing Content-Length, which the check after the loop turns into a failure.
    long contentLength = -1;
    const char *line = static_cast<const char *>(std::memchr(data, '\n', n)) + 1;
    while (line < end) {
        // The range runs to end + 2 so that it takes in the newline of the last header line, the
        // first one of the "\r\n\r\n" that end points to.
        const char *next = static_cast<const char *>(std::memchr(line, '\n', end + 2 - line));
        if (strncasecmp(line, "content-length:", 15) == 0) {
            contentLength = std::strtol(line + 15, nullptr, 10);
        } else if (strncasecmp(line, "connection:", 11) == 0) {
            const char *v = line + 11;
            while (*v == ' ') ++v;
            out->keepAlive = strncasecmp(v, "keep-alive", 10) == 0;
        }
        // After the last header line this lands on end + 2, which ends the loop.
        line = next + 1;
    }
    const char *body = end + 4;
    // With n = 150 and a 100-byte header, 50 body bytes are present: Content-Length 60 fails as
    // incomplete, while 40 passes and the 10 bytes after it are left out of length.
    if (contentLength < 0 || static_cast<size_t>(contentLength) > n - (body - data)) return false;
    out->body = body;
    out->length = static_cast<size_t>(contentLength);
    // A complete reply with another status also returns false, but by now all fields of *out are
    // filled, so the caller can still look at the status.
    return out->status == 200;
}

// Body Base64 decoding for the channel reply (strict enough for a host).
inline bool BodyBase64Decode(const char *in, size_t n, std::string *out) {
    // Built once, on the first call, and shared by later ones. It maps a byte to its position in
    // the alphabet, 0 to 63, and every other byte to -1, which the sign checks below rely on.
    static const struct Table {
        signed char v[256];
        Table() {
            std::memset(v, -1, sizeof v);
            const char *a = QDVIP_BODY_ALPHABET;
            for (int i = 0; i < 64; ++i)
                v[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
        }
    } table;
    // Input comes in groups of four characters. Empty input passes with empty output, which
    // ReadChannel then rejects at the JSON parse.
    if (n % 4 != 0) return false;
    out->clear();
    out->reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        int a = table.v[static_cast<unsigned char>(in[i])],
            b = table.v[static_cast<unsigned char>(in[i + 1])];
        if (a < 0 || b < 0) return false;
        // Each group packs four 6-bit values into three bytes. Values 19, 22, 5, 46 give 19<<2 |
        // 22>>4 = 77, then (22&15)<<4 | 5>>2 = 97, then (5&3)<<6 | 46 = 110.
        out->push_back(static_cast<char>((a << 2) | (b >> 4)));
        // Padding in third place means the group carries one byte; in fourth place, below, two.
        if (in[i + 2] == '=') break;
        int c = table.v[static_cast<unsigned char>(in[i + 2])];
        if (c < 0) return false;
        out->push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
        if (in[i + 3] == '=') break;
        int d = table.v[static_cast<unsigned char>(in[i + 3])];
        if (d < 0) return false;
        out->push_back(static_cast<char>(((c & 3) << 6) | d));
    }
    return true;
}

// Takes the length from the DOM, so the source needs no terminator. The copy belongs to the reply
// record and is released by the matching Free function.
inline char *CopyText(const char *text, size_t n) {
    char *copy = static_cast<char *>(std::malloc(n + 1));
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// ---- DOM adapters ----

struct Rapid {
    using Value = rapidjson::Value;
    using Document = rapidjson::Document;
    // Both adapters accept nothing but an object at the top level, so a valid JSON array or number
    // counts as a failed parse.
    static bool Parse(Document &doc, const char *text, size_t n) {
        doc.Parse(text, n);
        return !doc.HasParseError() && doc.IsObject();
    }
    // The result points into the document and is valid as long as that lives. Null stands for a
    // missing key as well as for a parent that is not an object.
    static const Value *Member(const Value &object, const char *key) {
        if (!object.IsObject()) return nullptr;
        auto it = object.FindMember(key);
        return it == object.MemberEnd() ? nullptr : &it->value;
    }
    template <typename T>
    static void Int(const Value &object, const char *key, T *field) {
        const Value *v = Member(object, key);
        // A missing or non-integer value leaves *field as it was, which is why records must be
        // zeroed beforehand. The unsigned branch is reached for values above INT64_MAX, since
        // smaller ones already pass IsInt64.
        if (v != nullptr && v->IsInt64())
            *field = static_cast<T>(v->GetInt64());
        else if (v != nullptr && v->IsUint64())
            *field = static_cast<T>(v->GetUint64());
    }
    static void Text(const Value &object, const char *key, char **field) {
        const Value *v = Member(object, key);
        if (v != nullptr && v->IsString()) *field = CopyText(v->GetString(), v->GetStringLength());
    }
    // Ids are up to 16 raw bytes without a terminator. A shorter one leaves the tail of id
    // untouched, so the caller zeroes it first; a longer one is ignored.
    static void PeerId(const Value &object, unsigned char *id) {
        const Value *v = Member(object, "peer_id");
        if (v != nullptr && v->IsString() && v->GetStringLength() <= 16)
            std::memcpy(id, v->GetString(), v->GetStringLength());
    }
    // Calls fn for the value if it is an object, or for each object element.
    template <typename Fn>
    static void EachObject(const Value *v, Fn fn) {
        if (v == nullptr) return;
        if (v->IsObject())
            fn(*v);
        else if (v->IsArray())
            for (const Value &e : v->GetArray())
                if (e.IsObject()) fn(e);
    }
    // Counts through EachObject, so an array sized by this number has exactly one slot per object
    // a later walk visits. For [{}, 3, {}] both see two.
    static size_t CountObjects(const Value *v) {
        size_t n = 0;
        EachObject(v, [&](const Value &) { ++n; });
        return n;
    }
};

// Offers the same static functions as Rapid, so the Read templates compile with either; here one
// type serves as both value and document.
struct Nlohmann {
    using Value = nlohmann::json;
    using Document = nlohmann::json;
    static bool Parse(Document &doc, const char *text, size_t n) {
        // The false argument turns exceptions off: bad input yields a discarded value, which is
        // not an object and so fails the next check.
        doc = nlohmann::json::parse(text, text + n, nullptr, false);
        return doc.is_object();
    }
    static const Value *Member(const Value &object, const char *key) {
        if (!object.is_object()) return nullptr;
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    template <typename T>
    static void Int(const Value &object, const char *key, T *field) {
        const Value *v = Member(object, key);
        if (v == nullptr) return;
        // Unsigned must be tested first, because is_number_integer is true for unsigned numbers
        // too and would send values above INT64_MAX through int64_t.
        if (v->is_number_unsigned())
            *field = static_cast<T>(v->get<uint64_t>());
        else if (v->is_number_integer())
            *field = static_cast<T>(v->get<int64_t>());
    }
    static void Text(const Value &object, const char *key, char **field) {
        const Value *v = Member(object, key);
        if (v != nullptr && v->is_string()) {
            const std::string &s = v->get_ref<const std::string &>();
            *field = CopyText(s.data(), s.size());
        }
    }
    static void PeerId(const Value &object, unsigned char *id) {
        const Value *v = Member(object, "peer_id");
        if (v != nullptr && v->is_string()) {
            const std::string &s = v->get_ref<const std::string &>();
            if (s.size() <= 16) std::memcpy(id, s.data(), s.size());
        }
    }
    template <typename Fn>
    static void EachObject(const Value *v, Fn fn) {
        if (v == nullptr) return;
        if (v->is_object())
            fn(*v);
        else if (v->is_array())
            for (const Value &e : *v)
                if (e.is_object()) fn(e);
    }
    static size_t CountObjects(const Value *v) {
        size_t n = 0;
        EachObject(v, [&](const Value &) { ++n; });
        return n;
    }
};

// ---- Filling the records ----

template <typename A>
bool ReadAccelerate(const char *text, size_t n, QDVIP_COMMIT_ACCELERATE_RESPONSE *r) {
    // Expects a zeroed record: absent keys leave their fields alone and lTaskCount is used as the
    // running index. The document dies on return, so every text kept in the record is a copy.
    typename A::Document doc;
    if (!A::Parse(doc, text, n)) return false;
    A::Int(doc, "result", &r->lResult);
    A::Int(doc, "token_error", &r->lTokenError);
    A::Text(doc, "message", &r->pszMessage);
    A::Int(doc, "capacity", &r->llCapacity);
    A::Int(doc, "remain", &r->llRemain);
    A::Int(doc, "needed", &r->llNeeded);
    const auto *tasks = A::Member(doc, "mtfa");
    // The first pass counts and the second fills, so the array is allocated once at its final
    // size; with no task objects pTasks stays null.
    size_t count = A::CountObjects(tasks);
    if (count > 0) {
        r->pTasks =
            static_cast<AccelerateTaskEntry *>(std::calloc(count, sizeof(AccelerateTaskEntry)));
        A::EachObject(tasks, [&](const typename A::Value &task) {
            // Zeroed by calloc, so a task without "desc" keeps a null pointer that FreeAccelerate
            // can pass to free.
            AccelerateTaskEntry &e = r->pTasks[r->lTaskCount++];
            A::Text(task, "desc", &e.pszDesc);
            A::Int(task, "needed", &e.llNeeded);
            // Sub-entries write into the task's own entry, so the last one holding a key wins: a
            // task with needed 100 and subs with 40 and then none ends at 40.
            A::EachObject(A::Member(task, "stfa"), [&](const typename A::Value &sub) {
                A::Int(sub, "code", &e.wCode);
                A::Int(sub, "exist", &e.byExist);
                A::Int(sub, "needed", &e.llNeeded);
            });
        });
    }
    return true;
}

// Releases what the record owns, not the record itself. The pointers are not cleared, so it may
// run once per filled record.
inline void FreeAccelerate(QDVIP_COMMIT_ACCELERATE_RESPONSE *r) {
    std::free(r->pszMessage);
    for (int32_t i = 0; i < r->lTaskCount; ++i) std::free(r->pTasks[i].pszDesc);
    std::free(r->pTasks);
}

// Flat reply without arrays: a failed parse returns before r is touched, and a missing text leaves
// its pointer null in a zeroed record.
template <typename A>
bool ReadVipServer(const char *text, size_t n, QDVIP_QUERY_VIP_SERVER_RESPONSE *r) {
    typename A::Document doc;
    if (!A::Parse(doc, text, n)) return false;
    A::Int(doc, "result", &r->lResult);
    A::Text(doc, "message", &r->pszMessage);
    A::Int(doc, "token_error", &r->lTokenError);
    A::Text(doc, "url", &r->pszVipUrl);
    A::Text(doc, "cookie", &r->pszCookie);
    return true;
}

inline void FreeVipServer(QDVIP_QUERY_VIP_SERVER_RESPONSE *r) {
    std::free(r->pszMessage);
    std::free(r->pszVipUrl);
    std::free(r->pszCookie);
}

// The collect acknowledgement: parsed and checked, nothing kept.
template <typename A>
bool ReadCollect(const char *text, size_t n, int32_t *result) {
    typename A::Document doc;
    if (!A::Parse(doc, text, n)) return false;
    // A reply without an integer "result" still returns true and leaves *result at the caller's
    // value.
    A::Int(doc, "result", result);
    return true;
}

template <typename A>
bool ReadChannel(const char *wrapped, size_t n,
                 QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r) {
    // The body is Base64 text around the JSON, so it is unwrapped before the parse; a failure in
    // either step leaves r untouched.
    std::string plain;
    if (!BodyBase64Decode(wrapped, n, &plain)) return false;
    typename A::Document doc;
    if (!A::Parse(doc, plain.data(), plain.size())) return false;
    using V = typename A::Value;
    A::Int(doc, "result", &r->lResult);
    A::Int(doc, "token_error", &r->lTokenError);
    A::Text(doc, "message", &r->pszMessage);
    A::Int(doc, "capacity", &r->llCapacity);
    A::Int(doc, "remain", &r->llRemain);
    A::Int(doc, "needed", &r->llNeeded);
    A::EachObject(A::Member(doc, "mtsca"), [&](const V &task) {
        // The same field is written at document, task and sub level, in that order, so the deepest
        // and latest value present is the one that stays.
        A::Int(task, "needed", &r->llNeeded);
        A::EachObject(A::Member(task, "stsca"), [&](const V &sub) {
            A::Int(sub, "code", &r->wCode);
            A::Int(sub, "needed", &r->llNeeded);
            A::EachObject(A::Member(sub, "cdn"), [&](const V &cdn) {
                A::Text(cdn, "verify_info", &r->pszVerifyInfo);
                const V *peers = A::Member(cdn, "peerlist");
                // Peers of all cdn objects are gathered in one array, which grows by each list's
                // count. With 20 held and 5 to add it is resized to 25 and the new ones take slots
                // 20 to 24. An empty list skips the realloc, which must not be asked for zero
                // bytes.
                if (size_t add = A::CountObjects(peers)) {
                    r->pPeers = static_cast<VipPeerEntry *>(
                        std::realloc(r->pPeers, (r->lPeerCount + add) * sizeof(VipPeerEntry)));
                    A::EachObject(peers, [&](const V &p) {
                        VipPeerEntry &e = r->pPeers[r->lPeerCount++];
                        // realloc leaves the added slots uninitialised, and the adapters skip
                        // missing keys and the tail of a short id, so the slot is cleared first.
                        std::memset(&e, 0, sizeof e);
                        A::PeerId(p, e.abPeerId);
                        A::Int(p, "peer_ip", &e.ullPeerIp);
                        A::Int(p, "tcp_port", &e.usTcpPort);
                        A::Int(p, "udp_port", &e.usUdpPort);
                        A::Int(p, "res_level", &e.ulResLevel);
                        A::Int(p, "res_use_level", &e.ulResUseLevel);
                        A::Int(p, "capability", &e.ulCapability);
                        A::Int(p, "cdn_type", &e.ulCdnType);
                    });
                }
                const V *servers = A::Member(cdn, "serverlist");
                if (size_t add = A::CountObjects(servers)) {
                    r->pServers = static_cast<VipServerEntry *>(std::realloc(
                        r->pServers, (r->lServerCount + add) * sizeof(VipServerEntry)));
                    A::EachObject(servers, [&](const V &s) {
                        VipServerEntry &e = r->pServers[r->lServerCount++];
                        // Clears the new slot so that a missing url or cookie is a null pointer
                        // when FreeChannel frees it.
                        e = VipServerEntry{};
                        A::Text(s, "vip_url", &e.pszVipUrl);
                        A::Text(s, "cookie", &e.pszCookie);
                    });
                }
            });
        });
    });
    return true;
}

inline void FreeChannel(QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *r) {
    std::free(r->pszMessage);
    std::free(r->pszVerifyInfo);
    // Peer entries hold their data inline, so one free is enough; server entries own two texts
    // each, which must go before their array.
    std::free(r->pPeers);
    for (int32_t i = 0; i < r->lServerCount; ++i) {
        std::free(r->pServers[i].pszVipUrl);
        std::free(r->pServers[i].pszCookie);
    }
    std::free(r->pServers);
}

}  // namespace baseline
