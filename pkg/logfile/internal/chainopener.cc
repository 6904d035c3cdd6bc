#include "pkg/logfile/internal/chainopener.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "pkg/logfile/internal/chainpath.h"
#include "pkg/logfile/logfile.h"

namespace logfile::internal {

namespace {

// How often the chain is looked at again while a rotation changes it.
constexpr int kChainAttempts = 8;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool ChainOpener::Seen::operator==(const Seen& o) const {
  return named.err == o.named.err && (named.err != 0 || SameFile(named.st, o.named.st));
}

ChainOpener::ChainOpener(const Root& root, const std::string& path, FileClaim& claim)
    : root_(root), path_(path), dir_(DirOf(path)), claim_(claim) {}

std::string ChainOpener::Name(std::size_t i) const {
  return i == 0 ? path_ : ChainPath(dir_, static_cast<std::int64_t>(i));
}

ChainOpener::Seen ChainOpener::LookAt(std::size_t i, bool pastGap) const {
  Seen s;
  // Read before the look: a file's age at the look is never overstated.
  ::clock_gettime(CLOCK_REALTIME, &s.lookedAt);
  s.named = Named::Look(root_, Name(i));
  if (pastGap && s.file() && !S_ISREG(s.named.st.st_mode)) {
    s.named.fd.Reset();
    s.named.err = EINVAL;
  }
  return s;
}

errors::Error ChainOpener::Hold() {
  std::int64_t held = static_cast<std::int64_t>(got_.size() + kept_.size());
  for (const auto& s : look_) held += s.named.fd.ok() ? 1 : 0;
  return claim_.Resize(std::max(claim_.size(), held));
}

errors::Error ChainOpener::LookFrom(std::size_t from, bool pastGap) {
  look_.clear();
  from_ = from;
  for (std::size_t i = from;; ++i) {
    bool afterGap = i > from && !look_.back().file();
    if (afterGap && pastGap) break;
    bool beyond = pastGap || afterGap;
    look_.push_back(LookAt(i, beyond));
    Seen& s = look_.back();
    if (!beyond && !s.file() && s.named.err != ENOENT)
      return errors::Annotate(errors::Errno(s.named.err), "open " + Name(i));
    if (s.named.fd.ok()) {
      if (auto err = Hold()) {
        if (!beyond) return err;
        // Past the gap nothing fails the chain: a file that cannot be held counts as missing.
        s.named.fd.Reset();
        s.named.err = ENOENT;
      }
    }
    if (afterGap) break;
  }
  return {};
}

errors::Error ChainOpener::Collect(std::size_t from, std::size_t hi, bool pastGap, bool& still) {
  got_.clear();
  still = true;
  bool lastSeen = false;  // whether got_.back() is the file the look saw at its name
  for (std::size_t i = hi; i-- > from;) {
    std::string p = Name(i);
    Seen& at = look_[i - from_];
    Seen now = LookAt(i, pastGap);
    bool asSeen = now.file() && at.file() && SameFile(now.named.st, at.named.st);
    // The file is opened through one handle and the other let go: one descriptor a file.
    fd::Fd& source = asSeen ? at.named.fd : now.named.fd;
    (asSeen ? now.named.fd : at.named.fd).Reset();
    if (!now.file() && (pastGap || now.named.err == ENOENT)) {
      still = false;
      Offer();
      continue;
    }
    if (!now.file()) return errors::Annotate(errors::Errno(now.named.err), "open " + p);
    auto [f, err] = File::Reopen(source, now.named.st, p, O_RDONLY);
    source.Reset();
    if (err && pastGap) {
      still = false;
      Offer();
      continue;
    }
    if (err) return err;
    still = still && asSeen;
    // Two files that the look saw where they were opened were next to each other; otherwise the
    // older one must still be at the next name. Files moved past the opener are missing from
    // the older run, which ends here.
    if (!got_.empty() && !(asSeen && lastSeen) && !SameFile(LookAt(i + 1, pastGap).named.st, got_.back().st)) Offer();
    // A name linked to a file already held (not something a rotation makes) is read once.
    bool dup = false;
    for (const auto& o : got_) dup = dup || SameFile(o.st, now.named.st);
    if (dup) continue;
    got_.push_back({std::move(p), std::move(f), now.named.st});
    lastSeen = asSeen;
  }
  return {};
}

bool ChainOpener::Unchanged(std::size_t n) const {
  for (std::size_t i = n; i < from_ + look_.size(); ++i)
    if (!(LookAt(i, i > n) == look_[i - from_])) return false;
  return true;
}

bool ChainOpener::JustMoved(const Seen& s) {
  if (!s.file()) return false;
  const timespec& ct = s.named.st.st_ctim;
  auto age =
      std::chrono::seconds(s.lookedAt.tv_sec - ct.tv_sec) + std::chrono::nanoseconds(s.lookedAt.tv_nsec - ct.tv_nsec);
  return age < rotationMoveWindow.load();
}

void ChainOpener::Offer() {
  std::vector<Opened>& run = got_;
  std::reverse(run.begin(), run.end());
  // Files leave the chain oldest first: one still linked is in it together with every newer
  // one. The newest stays in all cases.
  while (run.size() > 1) {
    auto [st, serr] = run.back().file->Stat();
    if (serr || st.st_nlink > 0) break;
    run.pop_back();
  }
  std::int64_t bytes = 0;
  for (const auto& o : run) bytes += o.st.st_size;
  if (!run.empty() && (kept_.empty() || bytes > 0 || keptBytes_ == 0)) {
    kept_ = std::move(run);
    keptBytes_ = bytes;
  }
  run.clear();
}

void ChainOpener::OpenPastGap(std::size_t from) {
  if (LookFrom(from, true)) return;  // nothing past the gap fails
  if (lookedAtChain) lookedAtChain();
  if (!JustMoved(look_.front())) return;
  bool still = true;
  if (Collect(from, from + look_.size() - 1, true, still)) return;
  Offer();
}

errors::Result<std::vector<Opened>> ChainOpener::Open() {
  auto answer = [this](std::vector<Opened>& chosen) -> errors::Result<std::vector<Opened>> {
    std::vector<Opened> files = std::move(chosen);
    look_.clear();
    got_.clear();
    kept_.clear();
    claim_.Resize(static_cast<std::int64_t>(files.size())).IgnoreError();  // lowered: cannot fail
    return {std::move(files), errors::Error()};
  };
  std::size_t n = 0;
  for (int attempt = 0; attempt < kChainAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::microseconds(250 << attempt));
    if (auto err = LookFrom(0, false)) return {{}, err};
    n = look_.size() - 2;
    bool still = true;
    if (auto err = Collect(0, n, false, still)) return {{}, err};
    still = still && Unchanged(n);
    if (lookedAtChain) lookedAtChain();
    if (still && !JustMoved(look_[n + 1])) {
      std::reverse(got_.begin(), got_.end());
      return answer(got_);
    }
    Offer();
  }
  // A rotation that stays under way past every look (a writer stalled between its renames, the
  // newest name missing meanwhile) leaves no records before the gap; the files past it, which
  // just moved there, hold the chain's records.
  if (keptBytes_ == 0) OpenPastGap(n + 1);
  return answer(kept_);
}

}  // namespace logfile::internal
