#include "pkg/protoruntime/record_cache.h"

#include <sanitizer/asan_interface.h>

#include <mutex>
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
  bool armed;    // a Release is registered for this thread's exit
  bool closed;   // this thread is exiting: nothing more is kept
  bool adopted;  // this thread has looked for blocks a thread that ended left behind
};

thread_local Cache cache{};

// The blocks of one ended thread, kept for the next thread that starts decoding: calls run on
// worker threads that end when idle, and a worker started later would otherwise find its cache
// empty. At most one thread's blocks are kept, so the bound stays kRecordCacheBytes. They go back
// to the allocator when the process exits normally; a thread that ends after that keeps nothing.
struct LeftBehind {
  std::mutex mu;
  FreeBlock* heads[kClasses];
  std::size_t bytes;
  bool closed;

  ~LeftBehind();
};

LeftBehind leftBehind;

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

// Moves every block from one set of lists to another (the blocks stay poisoned).
void Move(FreeBlock** fromHeads, std::size_t& fromBytes, FreeBlock** toHeads, std::size_t& toBytes) {
  for (std::size_t c = 0; c < kClasses; ++c) {
    toHeads[c] = fromHeads[c];
    fromHeads[c] = nullptr;
  }
  toBytes = fromBytes;
  fromBytes = 0;
}

LeftBehind::~LeftBehind() {
  std::lock_guard<std::mutex> l(mu);
  closed = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* block = heads[c]) {
      ASAN_UNPOISON_MEMORY_REGION(block, (c + 1) * kGranule);
      heads[c] = block->next;
      ::operator delete(block);
    }
  }
  bytes = 0;
}

struct ReleaseAtExit {
  ~ReleaseAtExit() {
    cache.closed = true;
    {
      std::lock_guard<std::mutex> l(leftBehind.mu);
      if (leftBehind.bytes == 0 && !leftBehind.closed)
        Move(cache.heads, cache.bytes, leftBehind.heads, leftBehind.bytes);
    }
    Release();
  }
};

void Arm() {
  if (cache.armed) return;
  thread_local ReleaseAtExit release;
  (void)release;
  cache.armed = true;
}

// Takes the blocks an ended thread left behind, once per thread, into a cache still empty.
bool Adopt() {
  cache.adopted = true;
  if (cache.bytes != 0 || cache.closed) return false;
  {
    std::lock_guard<std::mutex> l(leftBehind.mu);
    if (leftBehind.bytes == 0) return false;
    Move(leftBehind.heads, leftBehind.bytes, cache.heads, cache.bytes);
  }
  Arm();
  return true;
}

}  // namespace

void* AllocateRecord(std::size_t size) {
  const std::size_t c = (size - 1) / kGranule;
  if (size == 0 || c >= kClasses) return ::operator new(size);
  if (FreeBlock* block = Pop(c)) return block;
  if (!cache.adopted && Adopt()) {
    if (FreeBlock* block = Pop(c)) return block;
  }
  return ::operator new((c + 1) * kGranule);
}

void FreeRecord(void* block, std::size_t size) noexcept {
  const std::size_t c = (size - 1) / kGranule;
  const std::size_t bytes = (c + 1) * kGranule;
  if (size == 0 || c >= kClasses || cache.closed || cache.bytes + bytes > kRecordCacheBytes) {
    ::operator delete(block);
    return;
  }
  Arm();
  auto* kept = static_cast<FreeBlock*>(block);
  kept->next = cache.heads[c];
  cache.heads[c] = kept;
  cache.bytes += bytes;
  ASAN_POISON_MEMORY_REGION(block, bytes);
}

std::size_t RecordCacheBytes() { return cache.bytes; }

}  // namespace protoruntime
