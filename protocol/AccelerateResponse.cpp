// Replies to commit accelerate and query high speed flux (one record kind),
// and the acknowledgement of commit collect task, which stores nothing.
#include <stddef.h>

#include "platform/qd_mem.h"
#include "protocol/ReplyReader.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_protocol.h"

namespace {

// stBase has to stay the first member: decode, destroy and the getter cast the bare package
// pointer to this struct, and destroy passes the same pointer on as a BaseHttpPackage. stRecord
// lies inside the package's own memory and is not released separately.
struct AccelerateResponsePackage {
    BaseHttpPackage stBase;
    QDVIP_COMMIT_ACCELERATE_RESPONSE stRecord;
};

using Record = QDVIP_COMMIT_ACCELERATE_RESPONSE;

Record *RecordOf(void *context) { return ReplyReader_Record<Record>(context); }

// Needs at least one task: a count of 1 gives index 0, but 0 would give index -1. The handlers
// that call it are reached through TopTask, which appends an entry before it parses into it.
AccelerateTaskEntry *LastTask(void *context) {
    Record *record = RecordOf(context);
    return &record->pTasks[record->lTaskCount - 1];
}

// ---- Sub-task table: inside "stfa" ----
int SubTaskCode(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastTask(context)->wCode);
}
int SubTaskExist(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastTask(context)->byExist);
}
int TaskNeeded(const char *text, int length, void *context) {
    return ReplyReader_ReadIntegerInto(text, length, &LastTask(context)->llNeeded);
}

// A sub-task has no entry of its own; its numbers go into the task that holds it. After sub-tasks
// with code 0 and then 5, the task keeps 5. "desc" is dropped here so that it cannot replace the
// task's own text.
constexpr qd_json_value_parser kSubTaskTable[] = {
    {"code", SubTaskCode},
    {"desc", ReplyReader_DropText},
    {"exist", SubTaskExist},
    {"needed", TaskNeeded},
};

// ---- Task table: one "mtfa" element ----
int TaskDesc(const char *text, int length, void *context) {
    return ReplyReader_ReadText(text, length, &LastTask(context)->pszDesc, context);
}
int TaskSubTask(const char *text, int length, void *context) {
    return qd_json_parse_table<kSubTaskTable>(text, length, context);
}

// "needed" has the same handler here as in a sub-task, so the value read later stays.
constexpr qd_json_value_parser kTaskTable[] = {
    {"desc", TaskDesc},
    {"needed", TaskNeeded},
    {"stfa", TaskSubTask},
};

// ---- Top level ----
int TopTask(const char *text, int length, void *context) {
    Record *record = RecordOf(context);
    void *tasks = record->pTasks;
    if (ReplyReader_AppendEntry(&tasks, &record->lTaskCount, sizeof(AccelerateTaskEntry),
                                context) == nullptr)
        return -1;
    // Stored before the element is parsed, because LastTask finds the new entry through
    // record->pTasks and the append may have changed the array's address.
    record->pTasks = static_cast<AccelerateTaskEntry *>(tasks);
    return qd_json_parse_table<kTaskTable>(text, length, context);
}

constexpr qd_json_value_parser kTopTable[] = {
    {"capacity", ReplyReader_IntegerMember<Record, &Record::llCapacity>},
    {"message", ReplyReader_TextMember<Record, &Record::pszMessage>},
    {"mtfa", TopTask},
    {"needed", ReplyReader_IntegerMember<Record, &Record::llNeeded>},
    {"remain", ReplyReader_IntegerMember<Record, &Record::llRemain>},
    {"result", ReplyReader_IntegerMember<Record, &Record::lResult>},
    {"token_error", ReplyReader_IntegerMember<Record, &Record::lTokenError>},
};

int32_t DecodeAccelerate(BasePackage *package, const unsigned char *data, int32_t length) {
    Record *record = &reinterpret_cast<AccelerateResponsePackage *>(package)->stRecord;
    return ReplyReader_Decode<kTopTable>(record, reinterpret_cast<const char *>(data), length);
}

// Texts go before the array that holds their pointers, and both before the package that holds the
// record. The loop also covers tasks that came without a "desc", so pszDesc must be fit for
// qd_free from the moment an entry is appended.
int32_t DestroyAccelerate(BasePackage *package) {
    Record *record = &reinterpret_cast<AccelerateResponsePackage *>(package)->stRecord;
    qd_free(record->pszMessage);
    for (int32_t i = 0; i < record->lTaskCount; ++i) qd_free(record->pTasks[i].pszDesc);
    qd_free(record->pTasks);
    return ReplyReader_DestroyPackage(reinterpret_cast<BaseHttpPackage *>(package));
}

// ---- Collect-task acknowledgement: read and dropped ----
constexpr qd_json_value_parser kCollectTable[] = {
    {"message", ReplyReader_DropText},
    {"result", ReplyReader_DropInteger},
    {"token_error", ReplyReader_DropInteger},
};

int32_t DecodeCollect(BasePackage *, const unsigned char *data, int32_t length) {
    // The null record is enough because the handlers in kCollectTable only drop values; a handler
    // that stores something would need a real record here.
    return ReplyReader_Decode<kCollectTable>(nullptr, reinterpret_cast<const char *>(data), length);
}

int32_t DestroyCollect(BasePackage *package) {
    return ReplyReader_DestroyPackage(reinterpret_cast<BaseHttpPackage *>(package));
}

constexpr PackageKind kAccelerateKind =
    PackageKind_Http(sizeof(AccelerateResponsePackage), DestroyAccelerate,
                     ReplyReader_EncodeNoHeader, ReplyReader_EncodeNoBody, DecodeAccelerate);
// Sized for the bare base, with no record behind it, so the record getters below must not be used
// on a package of this kind.
constexpr PackageKind kCollectKind =
    PackageKind_Http(sizeof(BaseHttpPackage), DestroyCollect, ReplyReader_EncodeNoHeader,
                     ReplyReader_EncodeNoBody, DecodeCollect);

}  // namespace

extern "C" {

BasePackage *ProtocolHttpCommitAccelerateResponse_Create(const char *pszHost, void *) {
    return PackageKind_Create(&kAccelerateKind, pszHost);
}

BasePackage *ProtocolHttpCommitCollectTaskResponse_Create(const char *pszHost) {
    return PackageKind_Create(&kCollectKind, pszHost);
}

// Gives a pointer into the package, not a copy: it is valid until the package is destroyed, and
// the caller must not free it or its texts. The cast is unchecked, so the package must be of
// kAccelerateKind.
QDVIP_COMMIT_ACCELERATE_RESPONSE *QDVIP_GetCommitAccelerateResponsePackage(void *pPackage) {
    return &static_cast<AccelerateResponsePackage *>(pPackage)->stRecord;
}

QDVIP_COMMIT_ACCELERATE_RESPONSE *QDVIP_GetQueryVipHighSpeedFluxResponsePackage(void *pPackage) {
    return QDVIP_GetCommitAccelerateResponsePackage(pPackage);
}

}  // extern "C"
