// Reply to enter high speed channel immediately. It arrives in the body
// alphabet's Base64 form; unwrapped, it is JSON whose nested "mtsca",
// "stsca" and "cdn" objects hold a verification text and the peers and
// servers that serve the task, gathered here into one list each.
#include <string.h>

#include "platform/qd_mem.h"
#include "protocol/ReplyReader.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_protocol.h"

namespace {

// stBase must remain the first member, since the package pointer is cast to this struct and, in
// Destroy, to BaseHttpPackage. The record's lists and texts are separate blocks that Destroy
// releases.
struct ChannelResponsePackage {
    BaseHttpPackage stBase;
    QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE stRecord;
};

using Record = QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE;

Record *RecordOf(void *context) { return ReplyReader_Record<Record>(context); }
// Usable only once CdnPeer has appended a peer; with a count of 0 the index would be -1. Each peer
// handler asks again instead of keeping the pointer, as a later append may move the array.
VipPeerEntry *LastPeer(void *context) {
    Record *record = RecordOf(context);
    return &record->pPeers[record->lPeerCount - 1];
}
// The same rule as for LastPeer: CdnServer must have appended an entry first. With three servers
// in the list this gives index 2, the one being parsed.
VipServerEntry *LastServer(void *context) {
    Record *record = RecordOf(context);
    return &record->pServers[record->lServerCount - 1];
}

// ---- Peer ----
int PeerCapability(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastPeer(context)->ulCapability);
}
int PeerCdnType(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastPeer(context)->ulCdnType);
}
int PeerId(const char *text, int length, void *context) {
    // At most 16 characters, kept without a terminator and zero-padded.
    char area[17];
    // Clearing the whole area provides the zero padding: an identifier of 5 characters leaves
    // bytes 5 to 15 zero, and no stray stack bytes reach the record.
    memset(area, 0, sizeof(area));
    // The 17th byte leaves room for a terminator while the text is read; only the first 16 bytes
    // are copied on.
    int capacity = static_cast<int>(sizeof(area));
    int used = qd_json_read_string(text, length, area, &capacity);
    // The capacity is passed by pointer and can come back changed, so it is tested along with the
    // return value. If either is negative, abPeerId is left untouched and the handler reports
    // failure.
    if (used < 0 || capacity < 0) return -1;
    memcpy(LastPeer(context)->abPeerId, area, 16);
    return used;
}
int PeerIp(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastPeer(context)->ullPeerIp);
}
int PeerResLevel(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastPeer(context)->ulResLevel);
}
int PeerResUseLevel(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastPeer(context)->ulResUseLevel);
}
int PeerTcpPort(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastPeer(context)->usTcpPort);
}
int PeerUdpPort(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastPeer(context)->usUdpPort);
}

// These handlers write into the last peer of the list, so this table may only be parsed from
// CdnPeer, after its append.
constexpr qd_json_value_parser kPeerTable[] = {
    {"capability", PeerCapability},
    {"cdn_type", PeerCdnType},
    {"peer_id", PeerId},
    {"peer_ip", PeerIp},
    {"res_level", PeerResLevel},
    {"res_use_level", PeerResUseLevel},
    {"tcp_port", PeerTcpPort},
    {"udp_port", PeerUdpPort},
};

// ---- Server ----
int ServerCookie(const char *text, int length, void *context) {
    return ReplyReader_ReadText(text, length, &LastServer(context)->pszCookie, context);
}
int ServerUrl(const char *text, int length, void *context) {
    return ReplyReader_ReadText(text, length, &LastServer(context)->pszVipUrl, context);
}

// Both texts belong to the server entry and are freed one by one in Destroy; a further text member
// added here needs its own release there.
constexpr qd_json_value_parser kServerTable[] = {
    {"cookie", ServerCookie},
    {"vip_url", ServerUrl},
};

// ---- cdn ----
int CdnPeer(const char *text, int length, void *context) {
    Record *record = RecordOf(context);
    void *peers = record->pPeers;
    if (ReplyReader_AppendEntry(&peers, &record->lPeerCount, sizeof(VipPeerEntry), context) ==
        nullptr)
        return -1;
    // The array pointer is stored before parsing starts, since the peer handlers reach their entry
    // through the record. The local void pointer is there because the append works on untyped
    // arrays.
    record->pPeers = static_cast<VipPeerEntry *>(peers);
    return qd_json_parse_table<kPeerTable>(text, length, context);
}
int CdnServer(const char *text, int length, void *context) {
    Record *record = RecordOf(context);
    void *servers = record->pServers;
    if (ReplyReader_AppendEntry(&servers, &record->lServerCount, sizeof(VipServerEntry), context) ==
        nullptr)
        return -1;
    // As with the peers, the record must know the array before kServerTable is parsed, or
    // LastServer would look in the old one.
    record->pServers = static_cast<VipServerEntry *>(servers);
    return qd_json_parse_table<kServerTable>(text, length, context);
}

// Peers and servers are appended to lists of the whole record, not of one "cdn" object: two
// objects with 2 and 3 peers give one list of 5, in the order of the reply. "verify_info" has a
// single place in the record.
constexpr qd_json_value_parser kCdnTable[] = {
    {"peerlist", CdnPeer},
    {"serverlist", CdnServer},
    {"verify_info", ReplyReader_TextMember<Record, &Record::pszVerifyInfo>},
};

// ---- Sub-task: inside "stsca" ----
int SubTaskCdn(const char *text, int length, void *context) {
    return qd_json_parse_table<kCdnTable>(text, length, context);
}
// "needed" at the top level, in a task and in a sub-task: whichever comes
// last stays.
constexpr auto Needed = ReplyReader_IntegerMember<Record, &Record::llNeeded>;

// The record has one wCode for the whole reply, so with several sub-tasks the code read last
// stays.
constexpr qd_json_value_parser kSubTaskTable[] = {
    {"cdn", SubTaskCdn},
    {"code", ReplyReader_IntegerMember<Record, &Record::wCode>},
    {"desc", ReplyReader_DropText},
    {"exist", ReplyReader_DropInteger},
    {"needed", Needed},
};

// ---- Task: inside "mtsca" ----
int TaskSubTask(const char *text, int length, void *context) {
    return qd_json_parse_table<kSubTaskTable>(text, length, context);
}

constexpr qd_json_value_parser kTaskTable[] = {
    {"desc", ReplyReader_DropText},
    {"needed", Needed},
    {"stsca", TaskSubTask},
};

// ---- Top level ----
int TopTask(const char *text, int length, void *context) {
    // Unlike the accelerate reply, no entry is appended per task; the record keeps no trace of
    // which task a peer or server came from.
    return qd_json_parse_table<kTaskTable>(text, length, context);
}

constexpr qd_json_value_parser kTopTable[] = {
    {"capacity", ReplyReader_IntegerMember<Record, &Record::llCapacity>},
    {"message", ReplyReader_TextMember<Record, &Record::pszMessage>},
    {"mtsca", TopTask},
    {"needed", Needed},
    {"remain", ReplyReader_IntegerMember<Record, &Record::llRemain>},
    {"result", ReplyReader_IntegerMember<Record, &Record::lResult>},
    {"token_error", ReplyReader_IntegerMember<Record, &Record::lTokenError>},
};

// The body is unwrapped into a work area and parsed from there: the bytes
// handed to decode belong to the caller (often its receive buffer) and are
// left as they are.
int32_t Decode(BasePackage *package, const unsigned char *data, int32_t length) {
    Record *record = &reinterpret_cast<ChannelResponsePackage *>(package)->stRecord;
    // Rejects empty and negative lengths before the cast to size_t, which would turn a negative
    // one into a huge allocation.
    if (length < 1) return -1;
    // The input length is enough for the output, because Base64 shrinks when decoded: 8 characters
    // give at most 6 bytes.
    unsigned char *plain = static_cast<unsigned char *>(qd_calloc(1, static_cast<size_t>(length)));
    if (plain == nullptr) return PACKAGE_DECODE_NO_MEMORY;
    int plainLength = DeBase64(data, length, plain, length);
    // Stays -1 when the unwrapping fails; otherwise the reader's own result replaces it. Running
    // out of memory for the work area has its own code above, so callers can tell it from a
    // malformed body.
    int32_t result = -1;
    if (plainLength >= 0)
        result = ReplyReader_Decode<kTopTable>(record, reinterpret_cast<const char *>(plain),
                                               plainLength);
    // Freed whether or not parsing succeeded, so nothing in the record may point into the work
    // area.
    qd_free(plain);
    return result;
}

int32_t Destroy(BasePackage *package) {
    Record *record = &reinterpret_cast<ChannelResponsePackage *>(package)->stRecord;
    qd_free(record->pszMessage);
    qd_free(record->pszVerifyInfo);
    qd_free(record->pPeers);
    // Peers hold no texts and go as one block, but each server owns two, which must be released
    // while the array still exists. The loop takes in servers that lacked a "cookie" or "vip_url",
    // so both pointers must be fit for qd_free once an entry is appended.
    for (int32_t i = 0; i < record->lServerCount; ++i) {
        qd_free(record->pServers[i].pszVipUrl);
        qd_free(record->pServers[i].pszCookie);
    }
    qd_free(record->pServers);
    return ReplyReader_DestroyPackage(reinterpret_cast<BaseHttpPackage *>(package));
}

// The size covers the record as well as the base. A reply is only received, so both encode
// operations are the reader's empty ones.
constexpr PackageKind kKind =
    PackageKind_Http(sizeof(ChannelResponsePackage), Destroy, ReplyReader_EncodeNoHeader,
                     ReplyReader_EncodeNoBody, Decode);

}  // namespace

extern "C" {

// The second argument is ignored. The package starts without reply data; Decode fills the record
// later.
BasePackage *ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(const char *pszHost,
                                                                       void *) {
    return PackageKind_Create(&kKind, pszHost);
}

// The record is part of the package, so the pointer and the lists in it last only until the
// package is destroyed. Pass only a package made by the create function above, as its kind is not
// checked.
QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *
QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(void *pPackage) {
    return &static_cast<ChannelResponsePackage *>(pPackage)->stRecord;
}

}  // extern "C"
