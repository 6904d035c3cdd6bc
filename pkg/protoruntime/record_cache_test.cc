#include "pkg/protoruntime/record_cache.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <functional>
#include <latch>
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
  std::vector<void*> blocks;
  // Takes every kept block of this size class too, from an earlier test or repeat.
  for (std::size_t n = 0; n < 2 * kRecordCacheBytes / 512; ++n) blocks.push_back(AllocateRecord(512));
  const std::size_t others = RecordCacheBytes();  // of other size classes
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

// Runs fn on a thread of its own and waits for the thread to end.
void OnThread(const std::function<void()>& fn) {
  auto [thread, err] = task::Start(fn);
  ASSERT_FALSE(err);
  thread.join();
}

// Leaves no ended thread's blocks behind: a thread takes them and gives them to the allocator
// itself, so that it ends with nothing kept.
void TakeLeftBehind() {
  OnThread([] {
    std::vector<void*> taken;
    do {
      for (std::size_t size = 16; size <= 512; size += 16) taken.push_back(AllocateRecord(size));
    } while (RecordCacheBytes() > 0);
    for (void* b : taken) ::operator delete(b);
  });
}

// A thread that ends leaves its kept blocks to the next thread that needs a record, one thread's
// at a time: of two threads that end, the second one's go back to the allocator (the leak check of
// the sanitizer build sees any that do not).
TEST(RecordCache, AnEndedThreadsBlocksServeTheNextThread) {
  TakeLeftBehind();
  std::vector<void*> first, second;
  std::size_t keptFirst = 0, keptSecond = 0;
  std::latch bothKeep(2);
  std::latch firstEnded(1);
  auto keep = [&](std::size_t size, std::vector<void*>& blocks, std::size_t& kept, std::latch* after) {
    return [&, size, after] {
      for (int n = 0; n < 20; ++n) blocks.push_back(AllocateRecord(size));
      for (void* b : blocks) FreeRecord(b, size);
      kept = RecordCacheBytes();
      bothKeep.arrive_and_wait();  // neither takes the other's blocks
      if (after) after->wait();
    };
  };
  auto [a, errA] = task::Start(keep(200, first, keptFirst, nullptr));
  ASSERT_FALSE(errA);
  auto [b, errB] = task::Start(keep(300, second, keptSecond, &firstEnded));
  if (errB) a.detach();  // a waits for b at the latch
  ASSERT_FALSE(errB);
  a.join();
  firstEnded.count_down();
  b.join();
  ASSERT_EQ(keptFirst, 20 * 208u);
  ASSERT_EQ(keptSecond, 20 * 304u);

  void* served = nullptr;
  std::size_t keptAfter = 0;
  OnThread([&] {
    served = AllocateRecord(200);
    keptAfter = RecordCacheBytes();
    FreeRecord(served, 200);
  });
  EXPECT_NE(std::find(first.begin(), first.end(), served), first.end());
  EXPECT_EQ(keptAfter, keptFirst - 208);  // the first thread's blocks, without the second's
  TakeLeftBehind();
}

}  // namespace
}  // namespace protoruntime
