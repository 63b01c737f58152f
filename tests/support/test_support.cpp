/*
 * Helps tests check failure paths and load fixtures. One helper reruns a test body, failing a
 * later allocation each time and checking for leaks; another makes two codec calls once per
 * process, and the rest read files below QD_TEST_DATA_DIR.
 */
#include "support/test_support.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "codec/qd_json_internal.h"
#include "qd_codec.h"

namespace qdtest {

void WarmScratchBuffers() {
    static bool warm = false;
    if (warm) return;
    warm = true;
    qd_json_escape_cstring("");
    int capacity = 0;
    qd_json_read_string("\"\"", 2, nullptr, &capacity);
}

int ForEachAllocationFailure(const std::function<void()> &body) {
    int covered = 0;
    // If runs 1 to 3 each meet their failure and run 4 meets none, the loop ends and 3 is
    // returned. Injection is switched off before the leak check, so later allocations aren't hit.
    for (uint64_t n = 1; n < 100000; ++n) {
        AllocScope scope;
        qd_alloc_reset_stats();  // so body may ask whether its run met the failure
        qd_alloc_fail_at(n, 0);
        body();
        const uint64_t failures = qd_alloc_get_stats().failures;
        qd_alloc_fail_at(0, 0);
        EXPECT_EQ(scope.Leaked(), 0) << "leak with allocation " << n << " failing";
        if (failures == 0) break;  // the run got past every allocation
        ++covered;
    }
    return covered;
}

std::vector<unsigned char> ReadDataFile(const std::string &relative) {
    std::ifstream in(std::string(QD_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << relative;
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

std::string ReadDataText(const std::string &relative) {
    std::vector<unsigned char> bytes = ReadDataFile(relative);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace qdtest
