// The soak: one long session of every service call (and its single-attempt
// form) against the reference server, run in-process on ephemeral loopback
// ports, with a 503, a dropped connection or a short delay injected into one
// call in about two hundred. Every call's code must be what its fault
// predicts, the server must have received exactly the predicted collect
// reports and charged the repeated commit once, and between the start and
// the end the process's open descriptors and the allocation seam's live
// bytes must be unchanged, its resident memory flat.
//
// QD_SOAK_CALLS sets the number of calls (default 100000). The figures are
// printed at the end (docs/benchmarks.md quotes them).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RefServer.h"
#include "platform/qd_clock.h"
#include "platform/qd_mem.h"
#include "qdqvr.h"

#if defined(__SANITIZE_ADDRESS__)
// Defined for either way a compiler announces AddressSanitizer, this macro or the feature test
// below. The one place that reads it is the resident-memory check at the end of the test.
#define QD_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QD_SOAK_ASAN 1
#endif
#endif

namespace {

// Sixteen bytes with no terminator, so this must not be handled as a C string.
const unsigned char kPeerId[16] = {'P', 'E', 'E', 'R', '0', '0', '0', '0',
                                   '0', '0', '0', '0', '0', '0', '4', '2'};
const char kToken[] = "demo-token";  // an account of the reference server's default data
// The capacity the flux query must report. One commit of kIsoSize (exactly 3 GiB) leaves
// 10737418240 - 3221225472 = 7516192768 bytes, the remainder checked after each successful commit
// and again at the end.
constexpr int64_t kTenGiB = 10737418240ll;
constexpr uint64_t kIsoSize = 3221225472ull;

// Turns pairs of hex digits into raw bytes, so "1F0C" gives the two bytes 0x1F and 0x0C, and 40
// digits give 20 bytes. Text that is not hex makes std::stoi throw.
std::string Raw(const char *hex) {
    std::string out;
    // Testing both characters of a pair drops an odd last digit and keeps the step of two from
    // jumping past the terminator.
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

// The pointer borrows the string's storage, so the string must outlive the call it is passed to;
// SetUp keeps its hashes in named locals for that reason.
const unsigned char *Bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The second field of statm counts pages, hence the scaling: with 4096-byte pages, 2500 pages give
// 2500 * 4 = 10000 KiB. If the file can't be read the result is 0.
long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Counts the directory's entries except "." and "..". With descriptors 0, 1 and 2 open it sees
// four entries and returns 3. If the directory can't be opened the result is -1.
int OpenDescriptors() {
    int n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n - 1;  // the directory stream's own
}

// Counts calls of the sleep hook over the whole test, connecting and warm-up included; the test
// requires it to end at 0.
int g_pauses = 0;
void CountPause(unsigned int) { ++g_pauses; }

// The order matters: the test picks a fault as 1 + n % 3, so the three real faults must keep the
// values 1 to 3. kFaultKinds sizes the counter array. A new kind needs that 3 changed too.
enum Fault { kNoFault, kStatus503, kClose, kDelay, kFaultKinds };

// One kind of call: what it targets, whether it makes a second attempt, and
// how many collect reports a success sends (after a dropped first attempt in
// brackets: the channel call sends none after a second attempt).
struct SoakCall {
    const char *name;
    const char *target;  // the fault rule's target
    // Decides what a dropped connection must lead to: success where there is a second attempt,
    // QDQVR_E_CLOSED where there is none.
    bool retries;
    bool status;  // reports an HTTP status
    int collects;
    // Read only when a call succeeds despite a dropped connection, so it has no effect in rows
    // without a second attempt.
    int collectsAfterRetry;
    // Returns the call's own code and passes on the status pointer; the expected code is compared
    // by the caller, which knows the fault.
    std::function<int32_t(int32_t *)> run;  // checks its own result
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        refserver::RefServerConfig config;
        config.log = nullptr;
        // The server has to be running before Connect, which asks it for the ports it was given.
        server_.reset(new refserver::RefServer(config));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        g_ulEnvFlag = 0;
        ASSERT_EQ(QDQVR_SetCorvaneVersion("7.12.3.456"), 0);
        ASSERT_EQ(QDQVR_SetPeerId(kPeerId), 0);
        ASSERT_EQ(QDQVR_SetPartnerId("partner-7"), 0);
        ASSERT_EQ(QDQVR_SetUserAccessToken(kToken), 0);
        // Installed before connecting, so that pauses during the connection are counted as well.
        qd_sleep_set_hook(CountPause);
        Connect();
        const std::string isoGcid = Raw("1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4");
        const std::string isoCid = Raw("7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B");
        const std::string unknownGcid = Raw("00112233445566778899AABBCCDDEEFF00112233");
        // The known resource, with both hashes. The table expects peers and a VIP URL for this
        // task, and its size is what the commit charges.
        ASSERT_EQ(QDQVR_CreateQueryingTask(0, "http://mirror.example.net/debian-live-12.iso",
                                           "debian-live-12.iso", Bytes(isoCid), 1, Bytes(isoGcid),
                                           1, kIsoSize, "http://www.example.net/", "s=1", &iso_),
                  0);
        // The resource the server is expected not to know: the table expects no peers and "does
        // not exist" for it, and these answers are what lead to collect reports.
        ASSERT_EQ(QDQVR_CreateQueryingTask(0, "http://mirror.example.net/unknown.bin",
                                           "unknown.bin", nullptr, 0, Bytes(unknownGcid), 1, 123456,
                                           "http://www.example.net/", "s=1", &unknown_),
                  0);
    }

    // Undoes SetUp with the server last, so it is still there while the client lets go of its
    // tasks and connection. GoogleTest also runs this after a fatal failure in SetUp, when the
    // handles may still be null.
    void TearDown() override {
        QDQVR_DestoryQueryingTask(iso_);
        QDQVR_DestoryQueryingTask(unknown_);
        QDQVR_DisconnectVipHub(1);
        qd_sleep_set_hook(nullptr);
        server_->Stop();
    }

    // Used for the first connection and again by Measure, which drops the connection to take its
    // figures.
    void Connect() {
        QDQVR_SERVER_ADDRESS hub = {"127.0.0.1", static_cast<uint16_t>(server_->HubPort())};
        QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", static_cast<uint16_t>(server_->VipPort())};
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(&hub, &vip, &connected), 0);
    }

    // The session's state without the client's sockets: records torn down,
    // and the server given time to close its ends (until the count of
    // descriptors has stayed the same for 100 ms).
    struct Figures {
        long residentKiB;
        int descriptors;
        int64_t liveBytes;
    };
    // Takes the figures while disconnected and then reconnects, so calls can go on afterwards.
    // Both measurements go through the same steps, which makes them comparable.
    Figures Measure() {
        QDQVR_DisconnectVipHub(1);
        int fds = OpenDescriptors();
        // Ten equal readings in a row, 10 ms apart, end the wait. After 300 readings, about 3
        // seconds, the last count is taken as it is.
        for (int stable = 0, i = 0; stable < 10 && i < 300; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int now = OpenDescriptors();
            // A changed count starts the run again: readings 9, 8, 8 leave stable at 1, not 2.
            stable = now == fds ? stable + 1 : 0;
            fds = now;
        }
        // Must come before Connect, or the new connection's sockets and memory would be part of
        // the figures.
        Figures f = {ResidentKiB(), fds, qd_alloc_live_bytes()};
        Connect();
        return f;
    }

    // Builds the table the test cycles through. The lambdas copy the task handles, so the table
    // can be used after this returns but not after TearDown destroys the tasks. The impl flag
    // selects the single-attempt form.
    std::vector<SoakCall> Calls() {
        void *iso = iso_, *unknown = unknown_;
        const char *submit = "/high_speed_channel/submit_flux";
        const char *flux = "/high_speed_channel/query_flux";
        const char *vipUrl = "/high_speed_channel/get_vip_url";
        const char *channel = "/high_speed_channel/use_speedup_channel";
        const char *collect = "/high_speed_channel/commit_collect_resource";
        auto commit = [iso](bool impl) {
            return [iso, impl](int32_t *status) {
                QDQVR_ACCELERATE_PAY_STATUS *r = nullptr;
                const int32_t rc = impl ? QDQVR_CommitAccelerateImpl(iso, &r, status)
                                        : QDQVR_CommitAccelerate(iso, &r, status);
                // The remainder is the same for the first commit and for the thousandth, because a
                // repeated commit of one resource must not be charged again.
                if (rc == 0) {
                    EXPECT_EQ(r->lResult, 0);
                    EXPECT_EQ(r->llRemain, kTenGiB - static_cast<int64_t>(kIsoSize));
                }
                // Reached on success and failure alike, so no outcome skips the release.
                QDQVR_DestroyAcceleratePayStatus(r);
                return rc;
            };
        };
        auto queryFlux = [](bool impl) {
            return [impl](int32_t *status) {
                QUERY_VIP_HIGH_SPEED_FLUX_RESULT *r = nullptr;
                const int32_t rc = impl ? QDQVR_QueryVipHighSpeedFluxImpl(&r, status)
                                        : QDQVR_QueryVipHighSpeedFlux(&r, status);
                if (rc == 0) {
                    // Checks the capacity, which commits leave alone, so the result does not
                    // depend on where in the cycle the call falls.
                    EXPECT_EQ(r->llCapacity, kTenGiB);
                }
                QDQVR_DestroyQueryVipHighSpeedFluxResult(r);
                return rc;
            };
        };
        auto vipServer = [iso](bool impl) {
            return [iso, impl](int32_t *status) {
                QDQVR_QUERY_VIP_SERVER_RESULT *r = nullptr;
                const int32_t rc = impl ? QDQVR_QueryAccelerateVipServerImpl(iso, &r, status)
                                        : QDQVR_QueryAccelerateVipServer(iso, &r, status);
                if (rc == 0) {
                    EXPECT_TRUE(r->lResult == 0 && r->pszVipUrl != nullptr);
                }
                QDQVR_DestoryQueryVipServerResult(r);
                return rc;
            };
        };
        // The peers argument works as a yes or no: 1 asks for at least one peer, not for exactly
        // one.
        auto enter = [](void *task, bool impl, int peers) {
            return [task, impl, peers](int32_t *status) {
                QDQVR_QUERY_VIP_RESOURCE_RESULT *r = nullptr;
                const int32_t rc = impl ? QDQVR_EnterHighSpeedChannelImmediateImpl(task, &r, status)
                                        : QDQVR_EnterHighSpeedChannelImmediate(task, &r, status);
                if (rc == 0) {
                    EXPECT_TRUE(r->lResult == 0 && (r->lPeerCount > 0) == (peers > 0));
                }
                QDQVR_DestoryEnterHighSpeedChannelImmediateResult(r);
                return rc;
            };
        };
        auto cdn = [](void *task, bool impl, int peers) {
            return [task, impl, peers](int32_t *status) {
                QDQVR_CDN_PEER_RESOURCE_INFO *r = nullptr;
                const int32_t rc = impl ? QDQVR_QueryAccelerateCdnPeerImpl(task, &r, status)
                                        : QDQVR_QueryAccelerateCdnPeer(task, &r, status);
                if (rc == 0) {
                    EXPECT_EQ(r->lPeerCount > 0, peers > 0);
                }
                QDQVR_DestoryCdnPeerResourceInfo(r);
                return rc;
            };
        };
        auto exist = [](void *task, int expected) {
            return [task, expected](int32_t *status) {
                // Starting from -1 shows that the call writes its output: a success must give the
                // expected answer and a failure must give 0, so an untouched value fails both
                // ways.
                int32_t exists = -1;
                const int32_t rc = QDQVR_AccelerateResourceExist(task, &exists, status);
                EXPECT_EQ(exists, rc == 0 ? expected : 0);
                return rc;
            };
        };
        auto report = [unknown](bool impl) {
            // These calls have no HTTP status to give, so the pointer is ignored and their rows
            // have status set to false.
            return [unknown, impl](int32_t *) {
                return impl ? QDQVR_CommitCollectTaskImpl(unknown)
                            : QDQVR_CommitCollectTask(unknown);
            };
        };
        // Row order decides which calls meet which fault. With 16 rows, the n-th fault (from 0)
        // falls on row (4 + 7n) % 16, so 48 faults, reached within 9552 calls, cover each pairing
        // of row and fault once. A changed row count changes this, and one divisible by 3 or 199
        // would leave pairings out.
        return {
            {"commit accelerate", submit, true, true, 0, 0, commit(false)},
            {"commit accelerate, one attempt", submit, false, true, 0, 0, commit(true)},
            {"query flux", flux, true, true, 0, 0, queryFlux(false)},
            {"query flux, one attempt", flux, false, true, 0, 0, queryFlux(true)},
            {"query VIP server", vipUrl, true, true, 0, 0, vipServer(false)},
            {"query VIP server, one attempt", vipUrl, false, true, 0, 0, vipServer(true)},
            {"enter channel", channel, true, true, 0, 0, enter(iso, false, 1)},
            {"enter channel, no peer", channel, true, true, 1, 0, enter(unknown, false, 0)},
            {"enter channel, one attempt", channel, false, true, 0, 0, enter(iso, true, 1)},
            {"CDN peers", "hub", true, true, 0, 0, cdn(iso, false, 1)},
            {"CDN peers, none", "hub", true, true, 1, 1, cdn(unknown, false, 0)},
            {"CDN peers, one attempt", "hub", false, true, 0, 0, cdn(iso, true, 1)},
            {"resource exists", "hub", true, true, 0, 0, exist(iso, 1)},
            {"resource exists, no", "hub", true, true, 1, 1, exist(unknown, 0)},
            {"collect report", collect, false, false, 1, 0, report(false)},
            {"collect report, one attempt", collect, false, false, 1, 0, report(true)},
        };
    }

    std::unique_ptr<refserver::RefServer> server_;
    void *iso_ = nullptr;
    void *unknown_ = nullptr;
};

TEST_F(Soak, EveryCallWithFaultsLeavesNothingBehind) {
    const char *env = std::getenv("QD_SOAK_CALLS");
    // Text that is not a number gives 0, and then only the warm-up calls run.
    const long calls = env != nullptr ? std::atol(env) : 100000;
    const std::vector<SoakCall> table = Calls();
    // 16 rows * 64 = 1024 calls without faults, so that memory taken on first use is already there
    // when the starting figures are measured.
    const long warmUp = static_cast<long>(table.size()) * 64;
    long faults[kFaultKinds] = {0};
    // Counts from the warm-up on, because the server's own count is not reset between the two
    // loops.
    size_t collectsExpected = 0;

    // One call of the table, with or without a fault; its code must be the
    // one the fault predicts.
    auto one = [&](long i, bool withFaults) {
        const SoakCall &c = table[static_cast<size_t>(i) % table.size()];
        Fault fault = kNoFault;
        // Call 100 gets a 503 on row 4, call 299 a close on row 11 and call 498 a delay on row 2.
        // The default 100000 calls give 168, 168 and 167 of them.
        if (withFaults && i % 199 == 100) fault = static_cast<Fault>(1 + (i / 199) % 3);
        if (fault != kNoFault) {
            refserver::FaultRule rule;
            rule.target = c.target;
            rule.status = fault == kStatus503 ? 503 : 0;
            rule.close = fault == kClose;
            rule.delayMs = fault == kDelay ? 3 : 0;
            // One request uses the rule up, so a second attempt meets a server that answers
            // normally.
            rule.count = 1;
            server_->Faults().Add(rule);
            ++faults[fault];
        }
        // Neither 200 nor 503, so a call that leaves the status unwritten fails the checks below.
        int32_t status = -2;
        const int32_t rc = c.run(&status);
        // Stands for a call without a fault and for a delayed one: 3 ms must not change the
        // outcome.
        int32_t expected = 0;
        // Holds for both forms. The rule is used up by the first request, so a second attempt
        // would have succeeded; this code shows that a 503 is not tried again.
        if (fault == kStatus503) expected = QDQVR_E_REPLY;
        if (fault == kClose && !c.retries) expected = QDQVR_E_CLOSED;
        EXPECT_EQ(rc, expected) << c.name << ", call " << i << ", fault " << fault;
        if (c.status && fault == kStatus503) {
            EXPECT_EQ(status, 503);
        }
        if (c.status && rc == 0) {
            EXPECT_EQ(status, 200);
        }
        // After a close, "enter channel, no peer" adds 0 instead of 1, while "CDN peers, none"
        // still adds 1. Failed calls add nothing.
        if (rc == 0) collectsExpected += fault == kClose ? c.collectsAfterRetry : c.collects;
        // Only a wrong code stops the loops; other failed expectations are recorded and the run
        // goes on.
        return rc == expected;
    };

    for (long i = 0; i < warmUp; ++i) ASSERT_TRUE(one(i, false));
    const Figures start = Measure();
    // Started after the first Measure and read before the second, so their waits don't count in
    // the calls per second.
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) ASSERT_TRUE(one(i, true)) << "stopped at call " << i;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Figures end = Measure();

    // Printed before the final checks, so the figures are there even when one of those fails.
    std::printf(
        "soak: %ld calls in %.1f s (%.0f calls/s); faults: %ld x 503, %ld closes, "
        "%ld delays; %zu collect reports; pauses %d\n",
        calls, seconds, calls / seconds, faults[kStatus503], faults[kClose], faults[kDelay],
        collectsExpected, g_pauses);
    std::printf(
        "soak: resident %ld KiB -> %ld KiB, descriptors %d -> %d, seam live bytes "
        "%lld -> %lld\n",
        start.residentKiB, end.residentKiB, start.descriptors, end.descriptors,
        static_cast<long long>(start.liveBytes), static_cast<long long>(end.liveBytes));

    // Server and client share this process, so a descriptor left open on either side shows here.
    EXPECT_EQ(end.descriptors, start.descriptors);
    EXPECT_EQ(end.liveBytes, start.liveBytes);
    EXPECT_EQ(g_pauses, 0);  // no receive ever timed out
#ifndef QD_SOAK_ASAN
    // AddressSanitizer's quarantine holds freed memory back, so resident
    // memory is compared only in builds without it.
    EXPECT_LT(end.residentKiB - start.residentKiB, 8 * 1024);
#endif
    // The collect reports the calls predicted, and the repeated commit of
    // one resource charged once.
    EXPECT_EQ(server_->State().CollectsReceived(), collectsExpected);
    const auto account = server_->State().FindAccount(kToken);
    ASSERT_TRUE(account.has_value());
    // The warm-up alone commits this resource 128 times, yet 3 GiB in total may be missing from
    // the account.
    EXPECT_EQ(account->remain, kTenGiB - static_cast<int64_t>(kIsoSize));
}

}  // namespace
