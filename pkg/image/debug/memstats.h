// Memory monitor: once per interval, reads the resident set size from the kernel's statm file,
// hands free heap memory back to the system above 10240 pages and logs the allocator's statistics
// above 6400 pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/strfmt/strfmt.h"

namespace debug {

extern std::string statmFilePath;  // "/proc/self/statm"

constexpr std::int64_t kReleasePages = 10240;
constexpr std::int64_t kWarnPages = 6400;

// The allocator's statistics (mallinfo2), in bytes.
struct MemStat {
  std::uint64_t Arena = 0;     // obtained from the system by the main heap
  std::uint64_t Ordblks = 0;   // free chunks
  std::uint64_t Hblks = 0;     // mapped regions
  std::uint64_t Hblkhd = 0;    // bytes in mapped regions
  std::uint64_t Uordblks = 0;  // in use
  std::uint64_t Fordblks = 0;  // free
  std::uint64_t Keepcost = 0;  // releasable at the top of the heap
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const MemStat& m);

// Replaceable for tests: the release of free memory and the statistics reading.
extern std::function<void()> releaseMemory;
extern std::function<MemStat()> readMemStats;

// Makes the release reach memory freed on any thread: every thread allocates from the one main
// arena, because the release cannot shrink the heaps of glibc's per-thread arenas. Call at
// start-up, before other threads start.
void InitMemoryRelease();

// Never returns; checks first, then sleeps.
[[noreturn]] void DumpMemoryStats(std::chrono::nanoseconds interval);

// Inside the module; declared here for its tests.
namespace internal {
// One pass of the monitor.
void checkMemory();
std::pair<std::string, std::int64_t> procOSMemStats();
std::int64_t rssFromStatmData(std::string_view data);
}  // namespace internal

}  // namespace debug
