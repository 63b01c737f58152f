// Commit accelerate, query high speed flux and commit collect task against
// a scripted VIP server: what each call sends, how the reply is copied into
// the caller's record, the server result mapping, the identity checks that
// stop a call before anything happens, the second attempt, and allocation
// failures while copying.
#include <string>

#include "client_fixture.h"

#if defined(QD_HAVE_NLOHMANN)

namespace clienttest {
namespace {

// The numbers differ from field to field so that a copy from the wrong place shows. "needed"
// appears three times: 30 at the top, 5 in the mtfa entry and 7 in that entry's stfa. The tests
// expect llNeeded 30 and llTaskNeeded 7, so a 5 in either means the wrong level was read. Tests
// that need another shape change a copy of this body.
json AccelerateBody(int result) {
    return {{"result", result},
            {"token_error", 2},
            {"message", "fine"},
            {"capacity", 100},
            {"remain", 50},
            {"needed", 30},
            {"mtfa", json::array({{{"desc", "task one"},
                                   {"needed", 5},
                                   {"stfa", {{"code", 300}, {"exist", 1}, {"needed", 7}}}}})}};
}

// The default keeps the connection alive, so this reply can stand anywhere in a script that serves
// several calls over one connection.
std::string CollectReply(const char *connection = "Keep-Alive") {
    return JsonReply({{"result", 0}, {"message", "ok"}, {"token_error", 0}}, connection);
}

using HttpServiceCallsTest = ClientTest;

TEST_F(HttpServiceCallsTest, CommitAccelerateSendsTheTaskAndCopiesTheReply) {
    // The outer braces list connections, the inner ones the steps on one connection: here a single
    // connection that answers a single request.
    ScriptServer vip({{ServerStep::Answer(JsonReply(AccelerateBody(0)))}});
    Connect(&vip);
    QueryingTask *task = Task();
    QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
    int32_t status = 0;
    ASSERT_EQ(QDQVR_CommitAccelerate(task, &result, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result->lResult, 0);
    EXPECT_EQ(result->lTokenError, 2);
    EXPECT_STREQ(result->pszMessage, "fine");
    EXPECT_EQ(result->llCapacity, 100);
    EXPECT_EQ(result->llRemain, 50);
    EXPECT_EQ(result->llNeeded, 30);
    EXPECT_EQ(result->wReserved, 0);
    // From the stfa object, not the 5 that its mtfa entry carries under the same name.
    EXPECT_EQ(result->llTaskNeeded, 7);
    EXPECT_EQ(result->byTaskExist, 1);
    EXPECT_EQ(result->ulTaskCode, 300u);
    EXPECT_STREQ(result->pszTaskDesc, "task one");
    EXPECT_EQ(task->bAccelerateCommitted, 1);
    EXPECT_EQ(QDQVR_DestroyAcceleratePayStatus(result), 0);

    // An ASSERT, because the next line indexes the first request and must not run on an empty
    // list.
    ASSERT_EQ(vip.requestCount(), 1);
    const ServerRequest request = vip.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/high_speed_channel/submit_flux");
    EXPECT_EQ(request.Header("Host"), "127.0.0.1");
    EXPECT_EQ(request.Header("Connection"), "Keep-Alive");
    json body = RequestJson(request);
    ASSERT_TRUE(body.is_object()) << request.body;
    EXPECT_EQ(body["access_token"], "token-xyz");
    EXPECT_EQ(body["partner_id"], "partner-1");
    // The peer id travels as its 16 raw bytes, while gcid and cid below travel as hex text. The
    // length is given explicitly, so the comparison does not depend on a terminating zero.
    EXPECT_EQ(body["peerid"], std::string(reinterpret_cast<const char *>(kPeerId), 16));
    ASSERT_EQ(body["mta"].size(), 1u);
    EXPECT_EQ(body["mta"][0]["url"], "http://example.test/a/file.bin");
    EXPECT_EQ(body["mta"][0]["sta"][0]["gcid"], Hex(kGcid, 20));
    EXPECT_EQ(body["mta"][0]["sta"][0]["cid"], Hex(kCid, 20));
    EXPECT_EQ(body["mta"][0]["sta"][0]["filesize"], 1048576);
    // Only the length of the check value is tested here, not its content.
    EXPECT_EQ(body["check"].get<std::string>().size(), 32u);
}

// The server's result as the record shows it, and whether the task counts
// as committed afterwards.
TEST_F(HttpServiceCallsTest, CommitAccelerateServerResults) {
    struct Case {
        json body;
        int32_t lResult;
        uint8_t committed;
    };
    json noTasks = AccelerateBody(0);
    noTasks.erase("mtfa");
    // Only a result of 0 marks the task as committed, with or without a task list in the reply.
    // 501 reaches the record as 106, while 7 and 500 pass through unchanged.
    const Case cases[] = {{AccelerateBody(501), 106, 0},
                          {AccelerateBody(7), 7, 0},
                          {AccelerateBody(500), 500, 0},
                          {noTasks, 0, 1}};
    for (const Case &c : cases) {
        ScriptServer vip({{ServerStep::Answer(JsonReply(c.body))}});
        Connect(&vip);
        QueryingTask *task = Task();
        QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
        // The call returns 0 in every case: a result the server refuses with is reported in the
        // record's lResult, and the return code speaks for the exchange itself.
        ASSERT_EQ(QDQVR_CommitAccelerate(task, &result, nullptr), 0);
        EXPECT_EQ(result->lResult, c.lResult);
        EXPECT_EQ(task->bAccelerateCommitted, c.committed) << c.body.dump();
        // Without mtfa there is no task entry to copy from, so the record's task fields must read
        // as zero and null rather than hold leftovers.
        if (!c.body.contains("mtfa")) {
            EXPECT_EQ(result->llTaskNeeded, 0);
            EXPECT_EQ(result->byTaskExist, 0);
            EXPECT_EQ(result->ulTaskCode, 0u);
            EXPECT_EQ(result->pszTaskDesc, nullptr);
        }
        QDQVR_DestroyAcceleratePayStatus(result);
        // The next round brings a server of its own, so the connection kept alive to this one is
        // ended before it goes away.
        QDQVR_DisconnectVipHub(1);
    }
}

TEST_F(HttpServiceCallsTest, QueryFluxSendsNoTaskAndMapsOnly501) {
    // "needed" and "mtfa" are not among the fields checked in the flux record; the call must
    // succeed and fill the others with them present.
    json body = {{"result", 500},
                 {"token_error", 1},
                 {"message", "m"},
                 {"capacity", 8},
                 {"remain", 3},
                 {"needed", 99},
                 {"mtfa", json::array({{{"desc", "x"}}})}};
    json body501 = body;
    body501["result"] = 501;
    // Both replies are scripted on one connection, so the second query has to arrive on the
    // connection the first one left open.
    ScriptServer vip(
        {{ServerStep::Answer(JsonReply(body)), ServerStep::Answer(JsonReply(body501))}});
    Connect(&vip);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *result = nullptr;
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, nullptr), 0);
    EXPECT_EQ(result->lResult, 500);
    EXPECT_EQ(result->lTokenError, 1);
    EXPECT_STREQ(result->pszMessage, "m");
    EXPECT_EQ(result->llCapacity, 8);
    EXPECT_EQ(result->llRemain, 3);
    // Freed before the pointer is used again; the second query overwrites it.
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);
    ASSERT_EQ(QDQVR_QueryVipHighSpeedFlux(&result, nullptr), 0);
    EXPECT_EQ(result->lResult, 106);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(result);

    ASSERT_EQ(vip.requestCount(), 2);
    EXPECT_EQ(vip.requests()[0].path, "/high_speed_channel/query_flux");
    json sent = RequestJson(vip.requests()[0]);
    // Both checks are needed: a missing key or a null would also count as empty, so is_array
    // proves that the request really carries an empty list.
    EXPECT_TRUE(sent["mta"].is_array());
    EXPECT_TRUE(sent["mta"].empty());
}

TEST_F(HttpServiceCallsTest, CommitCollectTaskReportsTheWholeTaskOnce) {
    // The first connection serves the commit that succeeds, the second takes a request and closes
    // without a reply.
    ScriptServer vip({{ServerStep::Answer(CollectReply())}, {ServerStep::CloseAfterRequest()}});
    Connect(&vip);
    QueryingTask *task = Task();
    EXPECT_EQ(QDQVR_CommitCollectTask(task), 0);
    ASSERT_EQ(vip.requestCount(), 1);
    const ServerRequest request = vip.requests()[0];
    EXPECT_EQ(request.path, "/high_speed_channel/commit_collect_resource");
    json body = RequestJson(request);
    EXPECT_EQ(body["mt"]["url"], "http://example.test/a/file.bin");
    // This request holds one task object under "mt", where the accelerate request has an array
    // under "mta".
    EXPECT_EQ(body["mt"]["refer_url"], "http://example.test/");
    EXPECT_EQ(body["mt"]["cookies"], "sid=1");
    EXPECT_EQ(body["mt"]["sta"][0]["gcid"], Hex(kGcid, 20));

    // No second attempt: a server that drops the connection gives 108.
    QDQVR_DisconnectVipHub(1);
    // After the disconnect the next commit must open a new connection and so meets the second
    // script. On the connection kept alive it would find a script with no steps left.
    Connect(&vip);
    EXPECT_EQ(QDQVR_CommitCollectTask(task), QDQVR_E_CLOSED);
    vip.Stop();
    // Two requests for two commits: the failed one was sent once.
    EXPECT_EQ(vip.requestCount(), 2);
}

TEST_F(HttpServiceCallsTest, MissingArguments) {
    // No connection is scripted because none may come. Connect alone does not open one either, or
    // accepted() could not be 0 at the end.
    ScriptServer vip({});
    Connect(&vip);
    QueryingTask *task = Task();
    QDQVR_ACCELERATE_PAY_STATUS *pay = nullptr;
    EXPECT_EQ(QDQVR_CommitAccelerate(nullptr, &pay, nullptr), 1);
    EXPECT_EQ(QDQVR_CommitAccelerate(task, nullptr, nullptr), 1);
    EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(nullptr, nullptr), 1);
    EXPECT_EQ(QDQVR_CommitCollectTask(nullptr), 1);
    vip.Stop();
    EXPECT_EQ(vip.accepted(), 0);
}

// An incomplete identity stops every call before any package, connection
// or output; the client version alone is not needed.
TEST_F(HttpServiceCallsTest, IdentityChecksStopTheCallsBeforeAnything) {
    // The three replies are for the calls made once the identity is complete; the refused calls
    // before them must not use any up.
    ScriptServer vip(
        {{ServerStep::Answer(JsonReply(AccelerateBody(0))),
          ServerStep::Answer(JsonReply(AccelerateBody(0))), ServerStep::Answer(CollectReply())}});
    Connect(&vip);
    QueryingTask *task = Task();
    struct Case {
        uint32_t flags;
        int32_t code;
    };
    // The flags show the order of the checks. Without bit 2 the code is 4 (flags 0 and 1); then
    // without bit 4 it is 6 (flags 3 and 11); then without bit 8 it is 3 (flags 7). Flags 3 lack
    // both 4 and 8 and still give 6, so bit 4 is looked at before bit 8.
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 6}, Case{7, 3}, Case{11, 6}}) {
        g_ulEnvFlag = c.flags;
        // Only the address of this record matters: a call that touched its output would replace
        // the pointer. The status of 77 serves the same purpose.
        QDQVR_ACCELERATE_PAY_STATUS paySentinel;
        QDQVR_ACCELERATE_PAY_STATUS *pay = &paySentinel;
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT fluxSentinel;
        QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = &fluxSentinel;
        int32_t status = 77;
        EXPECT_EQ(QDQVR_CommitAccelerate(task, &pay, &status), c.code) << c.flags;
        EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(&flux, &status), c.code) << c.flags;
        EXPECT_EQ(QDQVR_CommitCollectTask(task), c.code) << c.flags;
        EXPECT_EQ(pay, &paySentinel);
        EXPECT_EQ(flux, &fluxSentinel);
        EXPECT_EQ(status, 77);
    }
    EXPECT_EQ(vip.accepted(), 0);

    // 14 is 2 + 4 + 8, so the bit left out is 1.
    g_ulEnvFlag = 14;  // everything but the client version
    QDQVR_ACCELERATE_PAY_STATUS *pay = nullptr;
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = nullptr;
    EXPECT_EQ(QDQVR_CommitAccelerate(task, &pay, nullptr), 0);
    EXPECT_EQ(QDQVR_QueryVipHighSpeedFlux(&flux, nullptr), 0);
    EXPECT_EQ(QDQVR_CommitCollectTask(task), 0);
    QDQVR_DestroyAcceleratePayStatus(pay);
    QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
    EXPECT_EQ(vip.requestCount(), 3);
}

TEST_F(HttpServiceCallsTest, SecondAttemptAfterAClosedConnectionSucceeds) {
    // The first connection closes on the request without answering; the second attempt connects
    // again and gets the reply. The caller sees only the outcome of that attempt, but the server
    // has received the request twice.
    ScriptServer vip(
        {{ServerStep::CloseAfterRequest()}, {ServerStep::Answer(JsonReply(AccelerateBody(0)))}});
    Connect(&vip);
    QueryingTask *task = Task();
    QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
    int32_t status = 0;
    ASSERT_EQ(QDQVR_CommitAccelerate(task, &result, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result->llRemain, 50);
    QDQVR_DestroyAcceleratePayStatus(result);
    EXPECT_EQ(vip.requestCount(), 2);
}

TEST_F(HttpServiceCallsTest, StatusOfARefusedReplyAndNoSecondAttempt) {
    ScriptServer vip({{ServerStep::Answer(HttpReply(503, "{}"))}});
    Connect(&vip);
    QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
    int32_t status = 0;
    // Unlike a closed connection, a complete reply with a refusing status ends the call at once.
    // The HTTP status is still handed out, although no record is.
    EXPECT_EQ(QDQVR_CommitAccelerate(Task(), &result, &status), QDQVR_E_REPLY);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(result, nullptr);
    vip.Stop();
    EXPECT_EQ(vip.requestCount(), 1);
}

// Null texts go out as empty texts; a URL longer than its field goes out
// cut to 1023 bytes.
TEST_F(HttpServiceCallsTest, TaskTextsAsTheyReachTheRequest) {
    ScriptServer vip({{ServerStep::Answer(JsonReply(AccelerateBody(0))),
                       ServerStep::Answer(JsonReply(AccelerateBody(0)))}});
    Connect(&vip);
    void *empty = nullptr;
    ASSERT_EQ(QDQVR_CreateQueryingTask(0, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, nullptr,
                                       nullptr, &empty),
              0);
    // The test does not destroy this task itself; it goes into the fixture's list.
    tasks_.push_back(empty);
    // The longest URL a task holds (a longer one is refused at creation).
    const std::string longUrl = "http://example.test/" + std::string(1003, 'u');
    // The prefix is 20 bytes long, so with 1003 more the URL has exactly 1023 bytes and must
    // arrive whole.
    QueryingTask *longTask = Task(longUrl.c_str());
    // The cast gives both list elements the type void *, without which the braced list has no
    // common type.
    for (void *task : {empty, static_cast<void *>(longTask)}) {
        QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
        ASSERT_EQ(QDQVR_CommitAccelerate(task, &result, nullptr), 0);
        QDQVR_DestroyAcceleratePayStatus(result);
    }
    ASSERT_EQ(vip.requestCount(), 2);
    json first = RequestJson(vip.requests()[0]);
    // An empty text, not null: a JSON null would not compare equal to "".
    EXPECT_EQ(first["mta"][0]["url"], "");
    EXPECT_EQ(first["mta"][0]["name"], "");
    EXPECT_EQ(first["mta"][0]["sta"][0]["cid"], "");
    json second = RequestJson(vip.requests()[1]);
    EXPECT_EQ(second["mta"][0]["url"], longUrl);
}

// A server that pretty-prints its replies, or writes them as Python's
// json.dumps does, is read like one that writes them compact; and a URL
// holding control bytes reaches it as JSON that gives back the same bytes.
TEST_F(HttpServiceCallsTest, PrettyPrintedRepliesAndControlBytesInTexts) {
    const std::string python =
        R"({"result": 0, "token_error": 2, "message": "fine", "capacity": 100, "remain": 50, )"
        R"("needed": 30, "mtfa": [{"desc": "task one", "needed": 5, "stfa": {"code": 300, )"
        R"("exist": 1, "needed": 7}}]})";
    // The second body is indented by four spaces, the third by one tab per level with a line end
    // before and after it, so white space outside the object is covered too.
    const std::string bodies[] = {python, AccelerateBody(0).dump(4),
                                  "\r\n" + AccelerateBody(0).dump(1, '\t') + "\r\n"};
    // The space before the b is needed: a hex escape takes every hex digit that follows, so
    // "\x1fb" would be read as one escape.
    const std::string url = "http://example.test/a\x01\x1f b/file.bin";
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body);
        // HttpReply sends the text as written, which keeps the white space under test.
        ScriptServer vip({{ServerStep::Answer(HttpReply(200, body, "Keep-Alive"))}});
        Connect(&vip);
        QueryingTask *task = Task(url.c_str());
        QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
        ASSERT_EQ(QDQVR_CommitAccelerate(task, &result, nullptr), 0);
        EXPECT_EQ(result->lTokenError, 2);
        EXPECT_STREQ(result->pszMessage, "fine");
        EXPECT_EQ(result->llNeeded, 30);
        EXPECT_EQ(result->llTaskNeeded, 7);
        EXPECT_EQ(result->ulTaskCode, 300u);
        EXPECT_STREQ(result->pszTaskDesc, "task one");
        QDQVR_DestroyAcceleratePayStatus(result);
        ASSERT_EQ(vip.requestCount(), 1);
        json request = RequestJson(vip.requests()[0]);
        ASSERT_TRUE(request.is_object()) << vip.requests()[0].body;
        EXPECT_EQ(request["mta"][0]["url"], url);
        // The raw body is searched as well, since the parsed value no longer shows how the control
        // bytes were written.
        EXPECT_NE(vip.requests()[0].body.find("a\\u0001\\u001f b"), std::string::npos);
        QDQVR_DisconnectVipHub(1);
    }
}

TEST_F(HttpServiceCallsTest, ServerErrorCodeMapping) {
    struct Case {
        uint32_t code;
        QDVIP_COMMAND_TYPE type;
        int32_t mapped;
    };
    // Command type -2 turns 500 into -1 and leaves 501 alone; -4 and -6 turn 501 into 106 and
    // leave 500 alone; -10 and 1004 keep 501. Other codes keep their bits, so 0xFFFFFFFF comes out
    // as -1 in the signed result.
    const Case cases[] = {{500, -2, -1},    {501, -2, 501},       {501, -4, 106},  {501, -6, 106},
                          {500, -4, 500},   {500, -6, 500},       {501, -10, 501}, {0, -2, 0},
                          {501, 1004, 501}, {0xFFFFFFFFu, -4, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(GetServerErrorCode(c.code, c.type), c.mapped) << c.code << " " << c.type;
}

// Every allocation of a call failing in turn: a clean 2 (or 7 where the
// parser could not buffer), no leak, and the result pointer null, or left
// as it was when the request package could not be made.
TEST_F(HttpServiceCallsTest, AllocationFailuresInCommitAccelerate) {
    // The replies carry no Connection line, so every round connects anew and starts from the same
    // state. There must be at least as many scripts as rounds that reach the server, the warm-up
    // included.
    std::vector<qdtest::ConnectionScript> scripts(
        400, {ServerStep::Answer(JsonReply(AccelerateBody(0), nullptr))});
    ScriptServer vip(scripts);
    Connect(&vip);
    QueryingTask *task = Task();
    // Done before the loop, so that the buffer which outlives the call is neither one of the
    // failing allocations nor taken for a leak.
    QDQVR_ACCELERATE_PAY_STATUS *warm = nullptr;  // makes the parser's kept buffer
    ASSERT_EQ(QDQVR_CommitAccelerateImpl(task, &warm, nullptr), 0);
    QDQVR_DestroyAcceleratePayStatus(warm);
    QDQVR_ACCELERATE_PAY_STATUS sentinel;
    int untouched = 0;
    int failures = qdtest::ForEachAllocationFailure([&] {
        QDQVR_ACCELERATE_PAY_STATUS *result = &sentinel;
        // The warm-up left the flag at 1, and so does a round that succeeds; without the reset the
        // check for 0 after a failure would see the old value.
        task->bAccelerateCommitted = 0;
        // The Impl function makes a single attempt. The public call's second attempt could succeed
        // and hide the failure.
        int32_t rc = QDQVR_CommitAccelerateImpl(task, &result, nullptr);
        if (rc == 0) {
            EXPECT_EQ(task->bAccelerateCommitted, 1);
            QDQVR_DestroyAcceleratePayStatus(result);
            return;
        }
        EXPECT_TRUE(rc == QDQVR_E_NOMEM || rc == QDQVR_E_REPLY) << rc;
        EXPECT_EQ(task->bAccelerateCommitted, 0);
        // An unchanged pointer means the call stopped before it touched its output, which is
        // allowed only for the out-of-memory code. Any later failure must leave null, never a
        // half-filled record.
        if (result == &sentinel) {
            EXPECT_EQ(rc, QDQVR_E_NOMEM);
            ++untouched;
        } else {
            EXPECT_EQ(result, nullptr);
        }
    });
    // These two counts prove that the loop did its work: several allocations really failed, and at
    // least one of them while the output was still untouched.
    EXPECT_GT(failures, 3);
    EXPECT_GE(untouched, 1);
}

}  // namespace
}  // namespace clienttest

#else

// The tests above read and build JSON with nlohmann-json. Without it this one test stands in for
// them, so that their absence shows as a skip in the results.
TEST(HttpServiceCalls, NeedsTheTestOracles) { GTEST_SKIP() << "built without nlohmann-json"; }

#endif
