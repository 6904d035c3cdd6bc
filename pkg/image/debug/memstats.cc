/*
 * Each pass reads the statm text, takes its second blank-separated field as a page count and
 * compares that count with two independent limits. The release runs before the statistics are
 * read, so a logged MemStat describes the heap after trimming, while the statm text beside it
 * dates from before. A failed read or a malformed field is logged and counts as zero pages, below
 * both limits, so the loop simply tries again after the next sleep.
 */
#include "pkg/image/debug/memstats.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "pkg/kvlog/kvlog.h"
#include "pkg/stream/stream.h"

namespace debug {

std::string statmFilePath = "/proc/self/statm";

std::function<void()> releaseMemory = [] { malloc_trim(0); };

std::function<MemStat()> readMemStats = [] {
  struct mallinfo2 mi = mallinfo2();
  return MemStat{mi.arena, mi.ordblks, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost};
};

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const MemStat& m) {
  strfmt::PrintFields(out, s,
                      {{"Arena", m.Arena},
                       {"Ordblks", m.Ordblks},
                       {"Hblks", m.Hblks},
                       {"Hblkhd", m.Hblkhd},
                       {"Uordblks", m.Uordblks},
                       {"Fordblks", m.Fordblks},
                       {"Keepcost", m.Keepcost}});
}

std::int64_t internal::rssFromStatmData(std::string_view data) {
  std::vector<std::string_view> fields;
  for (std::size_t i = 0;;) {
    std::size_t j = data.find(' ', i);
    fields.push_back(data.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (fields.size() < 2) {
    kvlog::Errorf("Invalid statm data %s", data);
    return 0;
  }
  std::string field(fields[1]);
  std::size_t digits = (!field.empty() && (field[0] == '-' || field[0] == '+')) ? 1 : 0;
  // The whole field is checked first because strtoll stops quietly at the first bad character:
  // "12x" would pass as 12.
  bool numeric = field.size() > digits && field.find_first_not_of("0123456789", digits) == std::string::npos;
  if (!numeric) {
    kvlog::Errorf("Invalid statm data %s", data);
    return 0;
  }
  errno = 0;
  long long v = std::strtoll(field.c_str(), nullptr, 10);
  // An overflowing count is logged but saturates instead of becoming zero, so a huge positive
  // value still exceeds both limits.
  if (errno == ERANGE) {
    kvlog::Errorf("Invalid statm data %s", data);
    return v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return v;
}

std::pair<std::string, std::int64_t> internal::procOSMemStats() {
  auto [data, err] = stream::ReadFile(statmFilePath);
  if (err || data.empty()) {
    kvlog::Errorf("Failed to read %s", statmFilePath);
    return {"", 0};
  }
  // Drops the last byte, normally the newline, whatever it is; pop_back needs the non-empty check
  // above.
  data.pop_back();
  std::int64_t pages = internal::rssFromStatmData(data);
  return {data, pages};
}

void InitMemoryRelease() { mallopt(M_ARENA_MAX, 1); }

void internal::checkMemory() {
  auto [data, pages] = internal::procOSMemStats();
  // Both comparisons are strict: exactly 10240 pages logs a warning without releasing.
  if (pages > kReleasePages) releaseMemory();
  if (pages > kWarnPages) {
    MemStat stat = readMemStats();
    kvlog::Warnf("%s %s, %s MemStat %+v", statmFilePath, data, "C++", stat);
  }
}

void DumpMemoryStats(std::chrono::nanoseconds interval) {
  for (;;) {
    internal::checkMemory();
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace debug
