// A commit accelerate that reaches the reference server twice: once as the
// library's second attempt after the reply to the first was lost, once as a
// host repeating a commit on its own. The server charges a resource once per
// account however often it is committed; the single-attempt form sends the
// commit once. The library runs against the server in-process over
// loopback, with short receive time-outs so that a delayed reply is given up.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RefServer.h"
#include "platform/qd_clock.h"
#include "platform/qd_net.h"
#include "qdqvr.h"

namespace {

const unsigned char kPeerId[16] = {'P', 'E', 'E', 'R', '0', '0', '0', '0',
                                   '0', '0', '0', '0', '0', '0', '4', '2'};
const char kToken[] = "demo-token";
constexpr int64_t kTenGiB = 10737418240ll;
constexpr uint64_t kIsoSize = 3221225472ull;
const char kSubmit[] = "/high_speed_channel/submit_flux";

std::string Raw(const char *hex) {
    std::string out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

// Receives give up after 50 ms; the pauses between them take no time.
void ShortTimeouts(int fd, unsigned int, unsigned int) {
    timeval tv = {0, 50 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}
void NoPause(unsigned int) {}

class RepeatedCommit : public ::testing::Test {
protected:
    void SetUp() override {
        refserver::RefServerConfig config;
        config.log = [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(line);
        };
        server_.reset(new refserver::RefServer(config));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;

        g_ulEnvFlag = 0;
        ASSERT_EQ(QDQVR_SetCorvaneVersion("7.12.3.456"), 0);
        ASSERT_EQ(QDQVR_SetPeerId(kPeerId), 0);
        ASSERT_EQ(QDQVR_SetPartnerId("partner-7"), 0);
        ASSERT_EQ(QDQVR_SetUserAccessToken(kToken), 0);
        qd_net_ops ops = *qd_net_system_ops();
        ops.pfnSetTimeouts = ShortTimeouts;
        qd_net_set_ops(&ops);
        qd_sleep_set_hook(NoPause);
        QDQVR_SERVER_ADDRESS vip = {"127.0.0.1", static_cast<uint16_t>(server_->VipPort())};
        int32_t connected = 0;
        ASSERT_EQ(QDQVR_ConnectVipHub(nullptr, &vip, &connected), 0);
        const std::string gcid = Raw("1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4");
        const std::string cid = Raw("7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B");
        ASSERT_EQ(QDQVR_CreateQueryingTask(0, "http://mirror.example.net/debian-live-12.iso",
                                           "debian-live-12.iso",
                                           reinterpret_cast<const unsigned char *>(cid.data()), 1,
                                           reinterpret_cast<const unsigned char *>(gcid.data()), 1,
                                           kIsoSize, nullptr, nullptr, &task_),
                  0);
    }

    void TearDown() override {
        QDQVR_DestoryQueryingTask(task_);
        QDQVR_DisconnectVipHub(1);
        qd_net_set_ops(nullptr);
        qd_sleep_set_hook(nullptr);
        server_->Stop();
    }

    // Commit requests the server has answered (or given up on) so far; waits
    // until there are at least n of them (a delayed one is still running).
    size_t CommitsLogged(size_t n) {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                size_t count = 0;
                for (const std::string &line : log_)
                    count += line.find(kSubmit) != std::string::npos;
                if (count >= n) return count;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (const std::string &line : log_) count += line.find(kSubmit) != std::string::npos;
        return count;
    }

    int64_t Remain() { return server_->State().FindAccount(kToken)->remain; }

    // The first commit's reply is held back past the client's patience.
    void DelayNextCommit() {
        refserver::FaultRule rule;
        rule.target = kSubmit;
        rule.delayMs = 1000;
        rule.count = 1;
        server_->Faults().Add(rule);
    }

    std::unique_ptr<refserver::RefServer> server_;
    std::mutex mutex_;
    std::vector<std::string> log_;
    void *task_ = nullptr;
};

TEST_F(RepeatedCommit, SecondAttemptAfterALostReplyIsChargedOnce) {
    DelayNextCommit();
    QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
    int32_t status = 0;
    // The first attempt gives up (107); the second, on a new connection,
    // is answered at once.
    ASSERT_EQ(QDQVR_CommitAccelerate(task_, &result, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result->lResult, 0);
    EXPECT_EQ(result->llRemain, kTenGiB - static_cast<int64_t>(kIsoSize));
    QDQVR_DestroyAcceleratePayStatus(result);
    // The delayed first request is served too, after the second: both
    // reached the server, one charge.
    EXPECT_EQ(CommitsLogged(2), 2u);
    EXPECT_EQ(Remain(), kTenGiB - static_cast<int64_t>(kIsoSize));
}

TEST_F(RepeatedCommit, SingleAttemptFormSendsOnce) {
    DelayNextCommit();
    QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
    EXPECT_EQ(QDQVR_CommitAccelerateImpl(task_, &result, nullptr), QDQVR_E_RECEIVE);
    EXPECT_EQ(result, nullptr);
    // The server still charges the commit whose reply nobody read.
    EXPECT_EQ(CommitsLogged(1), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CommitsLogged(1), 1u);
    EXPECT_EQ(Remain(), kTenGiB - static_cast<int64_t>(kIsoSize));
}

TEST_F(RepeatedCommit, HostRepeatingACommitIsChargedOnce) {
    for (int i = 0; i < 3; ++i) {
        QDQVR_ACCELERATE_PAY_STATUS *result = nullptr;
        ASSERT_EQ(QDQVR_CommitAccelerate(task_, &result, nullptr), 0);
        EXPECT_EQ(result->lResult, 0);
        EXPECT_EQ(result->llRemain, kTenGiB - static_cast<int64_t>(kIsoSize)) << "commit " << i;
        // The task costs its size the first time and nothing after.
        EXPECT_EQ(result->llTaskNeeded, i == 0 ? static_cast<int64_t>(kIsoSize) : 0);
        QDQVR_DestroyAcceleratePayStatus(result);
    }
    EXPECT_EQ(CommitsLogged(3), 3u);
    EXPECT_EQ(Remain(), kTenGiB - static_cast<int64_t>(kIsoSize));
}

}  // namespace
