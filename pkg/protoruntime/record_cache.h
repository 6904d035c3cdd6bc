// Memory for records held by pointer (optional members, map values, objects). A decode allocates
// many records of a few sizes and its record tree frees them together, more at once than the
// allocator's own per-size caches hold. Each thread keeps blocks it freed, by size class and up to
// a bound, and hands them out again. A thread that ends leaves its blocks to the next thread that
// needs a record (one ended thread's blocks at a time); the rest goes back to the allocator.
#pragma once

#include <cstddef>

namespace protoruntime {

// Blocks of at most this many bytes are kept by each thread, all size classes together.
inline constexpr std::size_t kRecordCacheBytes = 64 * 1024;

void* AllocateRecord(std::size_t size);
void FreeRecord(void* block, std::size_t size) noexcept;

// The bytes the calling thread keeps now.
std::size_t RecordCacheBytes();

}  // namespace protoruntime
