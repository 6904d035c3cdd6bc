// The descriptors that one read-only chain holds, counted against the bounds that all read-only
// chains of the process share (chainFilesInAll in logfile.h).
#pragma once

#include <cstdint>

#include "pkg/errors/errors.h"

namespace logfile::internal {

// A chain of more files than this is a long one: long chains share half the bound in all.
constexpr std::int64_t kFewFiles = 8;

class FileClaim {
 public:
  FileClaim() = default;
  FileClaim(FileClaim&& o) noexcept : n_(o.n_) { o.n_ = 0; }
  FileClaim& operator=(FileClaim&& o) noexcept;
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  ~FileClaim() { Resize(0).IgnoreError(); }

  // Sets the claim to n descriptors. Raising it past a bound fails, leaving it as it was;
  // lowering it never fails.
  errors::Error Resize(std::int64_t n);
  std::int64_t size() const { return n_; }

 private:
  std::int64_t n_ = 0;
};

}  // namespace logfile::internal
