#include "pkg/protoruntime/record_cache.h"

#include <sanitizer/asan_interface.h>

#include <new>

namespace protoruntime {
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 32;  // blocks of up to 512 bytes

struct FreeBlock {
  FreeBlock* next;
};

// Trivial, so that it is usable at any point of a thread's exit; Release empties it.
struct Cache {
  FreeBlock* heads[kClasses];
  std::size_t bytes;
  bool armed;   // a Release is registered for this thread's exit
  bool closed;  // this thread is exiting: nothing more is kept
};

thread_local Cache cache{};

// A kept block is poisoned under AddressSanitizer, so that a use after its record was freed is
// still reported; taking it out of the cache unpoisons it.
FreeBlock* Pop(std::size_t c) {
  FreeBlock* block = cache.heads[c];
  if (block) {
    ASAN_UNPOISON_MEMORY_REGION(block, (c + 1) * kGranule);
    cache.heads[c] = block->next;
    cache.bytes -= (c + 1) * kGranule;
  }
  return block;
}

void Release() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* block = Pop(c)) ::operator delete(block);
  }
}

struct ReleaseAtExit {
  ~ReleaseAtExit() {
    cache.closed = true;
    Release();
  }
};

}  // namespace

void* AllocateRecord(std::size_t size) {
  const std::size_t c = (size - 1) / kGranule;
  if (size == 0 || c >= kClasses) return ::operator new(size);
  if (FreeBlock* block = Pop(c)) return block;
  return ::operator new((c + 1) * kGranule);
}

void FreeRecord(void* block, std::size_t size) noexcept {
  const std::size_t c = (size - 1) / kGranule;
  const std::size_t bytes = (c + 1) * kGranule;
  if (size == 0 || c >= kClasses || cache.closed || cache.bytes + bytes > kRecordCacheBytes) {
    ::operator delete(block);
    return;
  }
  if (!cache.armed) {
    thread_local ReleaseAtExit release;
    (void)release;
    cache.armed = true;
  }
  auto* kept = static_cast<FreeBlock*>(block);
  kept->next = cache.heads[c];
  cache.heads[c] = kept;
  cache.bytes += bytes;
  ASAN_POISON_MEMORY_REGION(block, bytes);
}

std::size_t RecordCacheBytes() { return cache.bytes; }

}  // namespace protoruntime
