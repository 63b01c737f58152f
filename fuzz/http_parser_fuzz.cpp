// The HTTP package parser (both kinds, from the package API's factories)
// fed a received byte stream in pieces of varying size.
//
// Input: byte 0 picks the parser kind (bit 0: HTTP or Shub) and the
// expected reply type (the rest, modulo the six reply types); byte 1 gives
// k = 1 + byte % 8 and the next k bytes the piece sizes, used in turn (0:
// all that is left). The rest is the stream. The top five bits of byte 1,
// when not 0, name the allocation attempt that fails.
//
// Without a failing allocation the same stream is also pushed whole into a
// second parser, and again into the first after a reset: the packages
// popped (their records' digests), the final result, the HTTP status and
// the keep-alive flag must not depend on how the stream was cut.
#include <vector>

#include "fuzz_support.h"

namespace {

struct Outcome {
    std::vector<uint64_t> packages;
    int32_t result = 0;
    int32_t status = 0;
    int32_t keep_alive = 0;
    bool operator==(const Outcome &o) const {
        return packages == o.packages && result == o.result && status == o.status &&
               keep_alive == o.keep_alive;
    }
};

struct Run {
    Run(void *p, bool s, QDVIP_COMMAND_TYPE t, const uint8_t *bytes)
        : parser(p), shub(s), type(t), stream(bytes) {}
    void *parser;
    bool shub;
    QDVIP_COMMAND_TYPE type;
    const uint8_t *stream;
    size_t pushed = 0;  // bytes of the stream pushed so far
    Outcome outcome;
};

HttpPackageParser *Parser(const Run &run) { return static_cast<HttpPackageParser *>(run.parser); }

// The buffer's bookkeeping, and what it holds: while the parser is not
// failed, the buffered bytes are the last bytes of the stream, unchanged
// (the check looks at the newest of them to stay cheap).
void CheckBuffer(const Run &run) {
    const HttpPackageParser *p = Parser(run);
    FUZZ_CHECK(p->lDataLength >= 0 && p->lDataOffset >= 0);
    FUZZ_CHECK(p->lBufferSize >= 0 && p->lBufferSize <= QDVIP_PARSER_MAX_BUFFER);
    FUZZ_CHECK(static_cast<int64_t>(p->lDataOffset) + p->lDataLength <= p->lBufferSize);
    FUZZ_CHECK(p->lDataLength == 0 || p->pbBuffer != nullptr);
    FUZZ_CHECK(QDVIP_IsKeepAlive(run.parser) == 0 || QDVIP_IsKeepAlive(run.parser) == 1);
    FUZZ_CHECK(p->pfnIsHaveData(const_cast<HttpPackageParser *>(p)) == (p->lDataLength > 0));
    if (p->lState < 0) return;
    FUZZ_CHECK(p->lState <= 3);
    FUZZ_CHECK(static_cast<size_t>(p->lDataLength) <= run.pushed);
    size_t tail = p->lDataLength < 64 ? static_cast<size_t>(p->lDataLength) : 64;
    if (tail == 0) return;
    FUZZ_CHECK(std::memcmp(p->pbBuffer + p->lDataOffset + p->lDataLength - tail,
                           run.stream + run.pushed - tail, tail) == 0);
}

// Pops while the parser says it has a package; pop returns one exactly
// then. Popping may find the next reply among the buffered bytes, so this
// loops (each package consumes a header, so it ends).
void Drain(Run *run) {
    for (;;) {
        int32_t has = QDVIP_IsHavePackage(run->parser);
        FUZZ_CHECK(has == 0 || has == 1);
        const int32_t frame = Parser(*run)->lContentLength;  // popping may read the next header
        void *package = QDVIP_PopPackage(run->parser);
        FUZZ_CHECK((package != nullptr) == (has == 1));
        if (package == nullptr) break;
        QDVIP_COMMAND_TYPE type = run->type;
        if (run->shub) {
            // The frame names its own command and the expected type is
            // ignored; the Shub factory makes only the reply kind.
            type = QDVIP_GetCommandType(package);
            FUZZ_CHECK(type == QDVIP_CMD_QUERY_VIP_CDN_RESPONSE);
        }
        run->outcome.packages.push_back(qdfuzz::WalkReply(package, type, frame));
        FUZZ_CHECK(QDVIP_PackageRelease(package) == 0);
        CheckBuffer(*run);
    }
}

// Pushes one piece; a failure is sticky until reset. A reply completed
// before the failure (in the same push, when the bytes behind it could not
// be buffered) stays poppable.
bool Push(Run *run, size_t n) {
    int32_t r =
        QDVIP_PushPackageData(run->parser, run->stream + run->pushed, static_cast<int32_t>(n));
    run->pushed += n;
    FUZZ_CHECK(r <= 0);
    if (r < 0) {
        FUZZ_CHECK(Parser(*run)->lState == r);
        const unsigned char byte = 0;
        FUZZ_CHECK(QDVIP_PushPackageData(run->parser, &byte, 1) == r);
        run->outcome.result = r;
        Drain(run);
        FUZZ_CHECK(QDVIP_PushPackageData(run->parser, &byte, 1) == r);
        return false;
    }
    CheckBuffer(*run);
    Drain(run);
    return true;
}

// The end of a run: a push of no bytes reports a failure met while popping.
void Finish(Run *run) {
    if (run->outcome.result == 0) {
        int32_t r = QDVIP_PushPackageData(run->parser, nullptr, 0);
        FUZZ_CHECK(r <= 0);
        run->outcome.result = r;
        if (r == 0) Drain(run);
    }
    run->outcome.status = QDVIP_GetHttpResponseValue(run->parser);
    run->outcome.keep_alive = QDVIP_IsKeepAlive(run->parser);
}

// Pushes the stream in pieces of the given sizes, in turn, until it is all
// pushed or a push fails.
void PushInPieces(Run *run, const uint8_t *pieces, int k, size_t length) {
    for (int i = 0; run->pushed < length; i = (i + 1) % k) {
        size_t n = pieces[i] == 0 ? length - run->pushed : pieces[i];
        if (n > length - run->pushed) n = length - run->pushed;
        if (!Push(run, n)) break;
    }
}

void *NewParser(bool shub, QDVIP_COMMAND_TYPE type) {
    void *parser = shub ? QDVIP_CreateShubPackageParser() : QDVIP_CreateHttpPackageParser();
    FUZZ_CHECK(parser != nullptr);
    QDVIP_PackageParserSetExpectCommandType(parser, type);
    return parser;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qdfuzz::WarmScratchBuffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qdfuzz::Input in(data, size);
    const uint8_t select = in.U8();
    const bool shub = (select & 1) != 0;
    const QDVIP_COMMAND_TYPE type = qdfuzz::kReplyTypes[(select >> 1) % qdfuzz::kReplyTypeCount];
    const uint8_t split = in.U8();
    const int k = 1 + split % 8;
    const int failing = split >> 3;
    uint8_t pieces[8];
    for (int i = 0; i < k; ++i) pieces[i] = in.U8();
    const uint8_t *stream = in.rest();
    const size_t length = in.left();

    qdfuzz::LeakCheck leaks;
    if (failing != 0) {
        // The parser itself is not made under injection: it is the push
        // path's failures that matter.
        Run cut{NewParser(shub, type), shub, type, stream};
        qd_alloc_fail_at(static_cast<uint64_t>(failing), 0);
        PushInPieces(&cut, pieces, k, length);
        Finish(&cut);
        qd_alloc_fail_at(0, 0);
        QDVIP_DestroyPackageParser(cut.parser);
        qdfuzz::WarmScratchBuffers();
        leaks.Verify();
        return 0;
    }
    {
        Run cut{NewParser(shub, type), shub, type, stream};
        PushInPieces(&cut, pieces, k, length);
        Finish(&cut);

        Run whole{NewParser(shub, type), shub, type, stream};
        Push(&whole, length);
        Finish(&whole);
        FUZZ_CHECK(cut.outcome == whole.outcome);

        // A reset parser behaves as a new one.
        QDVIP_ResetPackageParser(cut.parser);
        Run again{cut.parser, shub, type, stream};
        Push(&again, length);
        Finish(&again);
        FUZZ_CHECK(again.outcome == whole.outcome);

        QDVIP_DestroyPackageParser(cut.parser);
        QDVIP_DestroyPackageParser(whole.parser);
    }
    leaks.Verify();
    return 0;
}
