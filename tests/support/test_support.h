// Shared helpers for the unit tests: allocation accounting through the
// library's allocation seam, the out-of-memory loop, and fixture files.
#ifndef QD_TEST_SUPPORT_H
#define QD_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/qd_mem.h"

namespace qdtest {

// Makes the JSON writer's and reader's process-wide scratch buffers exist,
// so that their first allocation is not taken for a leak of whichever test
// happens to cause it. Growing them later keeps the live count unchanged.
void WarmScratchBuffers();

// Records the seam's live allocation count on construction; Leaked() tells
// how many allocations made since then are still unreleased.
class AllocScope {
public:
    AllocScope() : start_((WarmScratchBuffers(), qd_alloc_live())) {}
    int64_t Leaked() const { return qd_alloc_live() - start_; }

private:
    int64_t start_;
};

// Runs body with allocation attempt n failing, for n = 1, 2, ... until a run
// completes without reaching the failure. The seam's counters are reset
// before each run, so body may test qd_alloc_get_stats().failures to tell
// whether its run met the failure; the loop checks that nothing leaked. Returns the number of
// allocation points covered.
int ForEachAllocationFailure(const std::function<void()> &body);

// Bytes of a file under tests/data.
std::vector<unsigned char> ReadDataFile(const std::string &relative);
std::string ReadDataText(const std::string &relative);

}  // namespace qdtest

#endif  // QD_TEST_SUPPORT_H
