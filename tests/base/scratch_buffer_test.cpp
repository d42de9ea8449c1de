#include "base/scratch_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace fernlow {
namespace {

TEST(ScratchBufferTest, ABufferHandedBackIsTheNextLeaseAndOnlyABoundedNumberAreKept) {
  const char* first = nullptr;
  {
    ScratchBuffer lease;
    first = lease.Data();
  }
  {
    ScratchBuffer again;
    EXPECT_EQ(again.Data(), first);
  }
  // Many leases at once, as on a busy moment across many threads: all of
  // them are distinct, and once they end only kKept stay.
  std::vector<std::unique_ptr<ScratchBuffer>> leases;
  std::vector<std::thread> threads;
  std::vector<const char*> data(3 * ScratchBuffer::kKept);
  for (auto& d : data) leases.push_back(std::make_unique<ScratchBuffer>());
  for (size_t i = 0; i < leases.size(); ++i) data[i] = leases[i]->Data();
  std::sort(data.begin(), data.end());
  EXPECT_EQ(std::adjacent_find(data.begin(), data.end()), data.end());
  for (auto& lease : leases) threads.emplace_back([l = std::move(lease)]() mutable { l.reset(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ScratchBuffer::KeptForTest(), ScratchBuffer::kKept);
}

}  // namespace
}  // namespace fernlow
