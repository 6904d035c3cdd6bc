/*
 * Counts the descriptors claimed by the read-only chains of the process and refuses a rise past a
 * bound. The two totals change only in Resize, under mu and together with the claim's own n_. A
 * move hands n_ over and leaves the source at 0, so its destructor gives nothing back twice.
 */
#include "pkg/logfile/internal/fileclaim.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>

#include "pkg/logfile/logfile.h"
#include "pkg/strfmt/strfmt.h"

namespace logfile::internal {

namespace {

// What the read-only chains of the process hold: in all, and in chains of more than a few files.
std::mutex mu;
std::int64_t held = 0;
std::int64_t heldLong = 0;

std::int64_t InAll() {
  std::int64_t set = chainFilesInAll.load();
  if (set > 0) return set;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::int64_t{1} << 30;
  // Half the soft limit: 1024 gives 512, so one chain may hold 128 files and the long ones 256
  // together.
  return static_cast<std::int64_t>(std::min<rlim_t>(lim.rlim_cur, rlim_t{1} << 31) / 2);
}

// A long chain counts in full: growing from 8 to 9 files adds 9 to heldLong, not 1.
std::int64_t Long(std::int64_t n) { return n > kFewFiles ? n : 0; }

}  // namespace

FileClaim& FileClaim::operator=(FileClaim&& o) noexcept {
  if (this != &o) {
    Resize(0).IgnoreError();
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

errors::Error FileClaim::Resize(std::int64_t n) {
  std::int64_t inAll = n > n_ ? InAll() : 0;
  std::int64_t perChain = inAll / 4, longShare = inAll / 2;
  if (n > n_ && n > perChain)
    return errors::Wrap(ErrChainTooLong, strfmt::Format("log chain longer than %d files", perChain));
  std::lock_guard lk(mu);
  if (n > n_) {
    if (held - n_ + n > inAll)
      return errors::Wrap(ErrTooManyFiles,
                          strfmt::Format("too many log files open: log requests hold %d of their %d", held, inAll));
    std::int64_t others = heldLong - Long(n_);
    if (Long(n) > 0 && others + n > longShare)
      return errors::Wrap(
          ErrTooManyFiles,
          strfmt::Format("too many log files open: long log chains hold %d of their %d", others, longShare));
  }
  held += n - n_;
  heldLong += Long(n) - Long(n_);
  n_ = n;
  return {};
}

}  // namespace logfile::internal
