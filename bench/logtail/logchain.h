// The benchmarks' container log: a chain of five rotated files of 100-byte records.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/rfc3339/rfc3339.h"

namespace logchain {

constexpr int kFiles = 5;
constexpr std::size_t kLine = 100;
constexpr std::int64_t kStart = 1714557600;  // 2024-05-01T10:00:00Z; records are 1 ms apart

// Writes the chain: 4.log the oldest, 0.log the newest; returns the records written.
inline std::int64_t Generate(const std::string& dir, std::uint64_t total) {
  std::uint64_t perFile = total / kFiles / kLine;
  std::int64_t rec = 0;
  std::string buf;
  for (int f = kFiles - 1; f >= 0; --f) {
    int fd = ::open((dir + "/" + std::to_string(f) + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::exit(2);
    for (std::uint64_t i = 0; i < perFile; ++i, ++rec) {
      std::size_t start = buf.size();
      rfc3339::AppendFormat(buf, rfc3339::FromUnix(kStart + rec / 1000, static_cast<int>(rec % 1000) * 1000000 + 7, 0));
      buf += '|';
      buf += "container output #" + std::to_string(rec) + " a=b|c ";
      buf.append(kLine - 1 - (buf.size() - start), 'x');
      buf += '\n';
      if (buf.size() > (1 << 20)) {
        if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::exit(2);
        buf.clear();
      }
    }
    if (!buf.empty() && ::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::exit(2);
    buf.clear();
    ::close(fd);
  }
  return rec;
}

}  // namespace logchain
