#include "pkg/protoruntime/record_cache.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <vector>

#include "pkg/task/task.h"

namespace protoruntime {
namespace {

TEST(RecordCache, AFreedBlockServesTheNextRecordOfItsSizeClass) {
  void* a = AllocateRecord(100);
  const std::size_t before = RecordCacheBytes();
  FreeRecord(a, 100);
  EXPECT_EQ(RecordCacheBytes(), before + 112);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(a));  // a use after free is still reported
#endif
  void* b = AllocateRecord(97);  // 97 to 112 bytes share a class
  EXPECT_EQ(b, a);
  EXPECT_EQ(RecordCacheBytes(), before);
  void* other = AllocateRecord(113);
  EXPECT_NE(other, a);
  FreeRecord(other, 113);
  FreeRecord(b, 97);
}

TEST(RecordCache, KeepsNoMoreThanItsBoundAndNoLargeBlocks) {
  const std::size_t others = RecordCacheBytes();  // of other size classes
  std::vector<void*> blocks;
  for (std::size_t n = 0; n < 2 * kRecordCacheBytes / 512; ++n) blocks.push_back(AllocateRecord(512));
  for (void* b : blocks) FreeRecord(b, 512);
  EXPECT_LE(RecordCacheBytes(), kRecordCacheBytes);
  EXPECT_GT(RecordCacheBytes(), kRecordCacheBytes - 512);

  for (void*& b : blocks) b = AllocateRecord(512);  // what was kept is handed out; the rest is new
  EXPECT_EQ(RecordCacheBytes(), others);
  for (void* b : blocks) FreeRecord(b, 512);

  void* large = AllocateRecord(4096);
  const std::size_t kept = RecordCacheBytes();
  FreeRecord(large, 4096);
  EXPECT_EQ(RecordCacheBytes(), kept);
}

// A thread's kept blocks go back to the allocator when it ends (the leak check of the sanitizer
// build sees any that do not).
TEST(RecordCache, AThreadReleasesItsBlocksWhenItEnds) {
  std::size_t keptInThread = 0;
  auto [thread, err] = task::Start([&] {
    std::vector<void*> blocks;
    for (int n = 0; n < 50; ++n) blocks.push_back(AllocateRecord(64 + n % 3 * 64));
    for (std::size_t n = 0; n < blocks.size(); ++n) FreeRecord(blocks[n], 64 + n % 3 * 64);
    keptInThread = RecordCacheBytes();
  });
  ASSERT_FALSE(err);
  thread.join();
  EXPECT_GT(keptInThread, 0u);
}

}  // namespace
}  // namespace protoruntime
