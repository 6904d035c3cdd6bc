#include "pkg/logfile/logfile.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <thread>

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"
#include "pkg/logfile/internal/file.h"
#include "pkg/logfile/internal/linebuf.h"
#include "pkg/logfile/scanner.h"
#include "pkg/strfmt/strfmt.h"

namespace logfile {

const errors::Error ErrReadOnly = errors::New("logfile is read-only");
const errors::Error ErrClosed = errors::New("file already closed");
const errors::Error ErrNotRegular = errors::New("not a regular file");
const errors::Error ErrPosNotInChain = errors::New("position past the chain");
std::chrono::milliseconds rotationWaitLimit{2000};
std::atomic<std::chrono::milliseconds> rotationMoveWindow{std::chrono::milliseconds(100)};

namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ChainPath(const std::string& dir, std::int64_t i) { return strfmt::Format("%s/%d.log", dir, i); }

// One file of a chain as opened, with what its handle reported at opening.
struct opened {
  std::string path;
  std::unique_ptr<internal::File> file;
  struct stat st;
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a look saw at one name of the chain: a file, or the error of looking it up. The file is
// held (by a handle that only names it) while it is compared: a file let go may be deleted and
// its inode number given to a file created later.
struct seen {
  int err = 0;
  struct stat st {};
  fd::Fd held;
  bool operator==(const seen& o) const { return err == o.err && (err != 0 || SameFile(st, o.st)); }
};

// How often the chain is looked at again while a rotation changes it.
constexpr int kChainAttempts = 8;

// Whether a file was renamed (or otherwise changed) a moment ago. A rotation renames the files
// from the oldest down and then creates the newest: a file found past the end of the chain that
// has just moved may belong to a rotation still under way, which a second look at once cannot
// tell from a gap that stays.
bool JustMoved(const struct stat& st) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto age =
      std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
  return age < rotationMoveWindow.load();
}

// Opens the existing files of the read-only chain whose newest file is path, newest first; a
// missing file ends the chain. A writer rotating meanwhile renames the files under the opener:
// files only move to higher numbers, and the oldest is dropped first.
//
// A first look names the files up to the first missing one and the one after it. Then they are
// opened oldest first: a file found later at a lower number is newer than every file opened
// before it, so the handles are in chain order and distinct however the chain moved. When every
// file opened is the one the look saw and the names at and after the end are as they were, each
// file stood at its name from the look to its opening: the handles are the chain as it stood when
// its end was looked at. A gap that stays (a rotation that failed part-way) so ends the chain at
// once, unless the file after it has just moved.
//
// Otherwise the chain is opened again. When it never holds still, what is kept is the last run
// of handles that held records, newest first, each file next to the one before it at some
// moment, and without the older ones that left the chain: files that were in it together. When
// none held records, the files past the gap of a rotation still under way are the answer.
errors::Result<std::vector<opened>> OpenChain(const internal::Root& root, const std::string& path) {
  std::string dir = DirOf(path);
  auto name = [&](std::size_t i) { return i == 0 ? path : ChainPath(dir, static_cast<std::int64_t>(i)); };
  auto look = [&](std::size_t i) {
    seen s;
    s.held = fd::Fd(root.Open(name(i), O_PATH, 0));
    if (!s.held.ok() || ::fstat(s.held.get(), &s.st) != 0) s.err = errno;
    return s;
  };
  std::vector<opened> got, kept;
  std::int64_t keptBytes = 0;
  // Takes a run of neighbouring handles, oldest first, as the answer when the chain never holds
  // still: the last run that holds records.
  auto offer = [&](std::vector<opened>& run) {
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
    if (!run.empty() && (kept.empty() || bytes > 0 || keptBytes == 0)) {
      kept = std::move(run);
      keptBytes = bytes;
    }
    run.clear();
  };
  // Looks at the names from `from` on, up to the first missing one and the one after it.
  auto lookFrom = [&](std::size_t from, std::vector<seen>& out) -> errors::Error {
    for (std::size_t i = from; i < from + 2 || out[i - from - 2].err == 0; ++i) {
      out.push_back(look(i));
      if (out.back().err != 0 && out.back().err != ENOENT)
        return errors::Annotate(errors::Errno(out.back().err), "open " + name(i));
    }
    return {};
  };
  // Opens the names from hi - 1 down to from, which the look `at` (starting at `from`) saw; `still`
  // ends false unless every file opened is the one the look saw.
  auto collect = [&](const std::vector<seen>& at, std::size_t from, std::size_t hi, std::vector<opened>& got,
                     bool& still) -> errors::Error {
    got.clear();
    still = true;
    bool lastSeen = false;  // whether got.back() is the file the look saw at its name
    for (std::size_t i = hi; i-- > from;) {
      std::string p = name(i);
      auto [f, err] = internal::File::Open(root, p, O_RDONLY);
      if (err && errors::ErrnoOf(err) == ENOENT) {
        still = false;
        offer(got);
        continue;
      }
      if (err) return err;
      auto [st, serr] = f->Stat();
      if (serr) return serr;
      bool asSeen = SameFile(st, at[i - from].st) && at[i - from].err == 0;
      still = still && asSeen;
      // Two files that the look saw where they were opened were next to each other; otherwise the
      // older one must still be at the next name. Files moved past the opener are missing from
      // the older run, which ends here.
      if (!got.empty() && !(asSeen && lastSeen) && !SameFile(look(i + 1).st, got.back().st)) offer(got);
      // A name linked to a file already held (not something a rotation makes) is read once.
      bool dup = false;
      for (const auto& o : got) dup = dup || SameFile(o.st, st);
      if (dup) continue;
      got.push_back({std::move(p), std::move(f), st});
      lastSeen = asSeen;
    }
    return {};
  };
  std::size_t n = 0;
  for (int attempt = 0; attempt < kChainAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::microseconds(250 << attempt));
    std::vector<seen> first;
    if (auto err = lookFrom(0, first)) return {std::vector<opened>(), err};
    n = first.size() - 2;
    bool still = true;
    if (auto err = collect(first, 0, n, got, still)) return {std::vector<opened>(), err};
    for (std::size_t i = n; still && i < first.size(); ++i) still = look(i) == first[i];
    if (still && !(first[n + 1].err == 0 && JustMoved(first[n + 1].st))) {
      std::reverse(got.begin(), got.end());
      return {std::move(got), errors::Error()};
    }
    offer(got);
  }
  // A rotation that stays under way past every look (a writer stalled between its renames, the
  // newest name missing meanwhile) leaves no records before the gap; the files past it, which
  // just moved there, hold the chain's records.
  if (keptBytes == 0) {
    std::vector<seen> past;
    if (auto err = lookFrom(n + 1, past)) return {std::vector<opened>(), err};
    if (past[0].err == 0 && JustMoved(past[0].st)) {
      bool still = true;
      if (auto err = collect(past, n + 1, n + past.size() - 1, got, still)) return {std::vector<opened>(), err};
      offer(got);
    }
  }
  return {std::move(kept), errors::Error()};
}

errors::Error InvalidHandle() { return errors::Errno(EINVAL); }

// The positioned files, each to its real end, then the extra text, as one stream.
class passReader final : public stream::Reader {
 public:
  passReader(const std::vector<internal::File*>& files, std::string_view extra) : files_(files), extra_(extra) {}
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    if (n == 0) return {0, {}};
    while (fi_ < files_.size()) {
      auto [got, err] = files_[fi_]->Read(buf, n);
      if (got > 0 || err) return {got, err};
      ++fi_;
    }
    std::size_t k = std::min(n, extra_.size());
    extra_.copy(reinterpret_cast<char*>(buf), k);
    extra_.remove_prefix(k);
    return {k, {}};
  }

 private:
  const std::vector<internal::File*>& files_;
  std::size_t fi_ = 0;
  std::string_view extra_;
};

}  // namespace

errors::Error xlateErr(const errors::Error& err) {
  if (err && errors::Is(err, ErrClosed)) return errors::ErrEOF;
  return err;
}

errors::Result<std::unique_ptr<LogFile>> NewReadOnlyLog(const std::string& path) {
  return NewReadOnlyLogBeneath("", path);
}

errors::Result<std::unique_ptr<LogFile>> NewReadOnlyLogBeneath(const std::string& root, const std::string& path) {
  auto [found, err] = OpenChain(root.empty() ? internal::Root() : internal::Root::Beneath(root), path);
  if (err) return {nullptr, err};
  std::unique_ptr<LogFile> log(new LogFile());
  log->newestPath = path;
  log->root = root;
  // The handles are kept: opening the files again by name would race with a rotation.
  for (auto& f : found) log->logFiles.push_back({f.path, std::move(f.file), f.st.st_size});
  log->rotationCount = static_cast<std::int64_t>(found.size()) - 1;
  log->readOnly = true;
  log->refs = 1;
  log->handlesOpen = true;
  return {std::move(log), errors::Error()};
}

errors::Result<std::unique_ptr<LogFile>> NewWritableLog(const std::string& path, WriteOptions opts) {
  if (opts.maxLogFiles < 1) return {nullptr, errors::Errorf("invalid number of log files: %d", opts.maxLogFiles)};
  std::unique_ptr<LogFile> log(new LogFile());
  log->newestPath = path;
  // Only counted here: open() opens them, and nothing else rotates a chain that has a writer.
  std::string dir = DirOf(path);
  for (std::int64_t i = 0; i < opts.maxLogFiles; ++i) {
    std::string p = i == 0 ? path : ChainPath(dir, i);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return {nullptr, errors::Annotate(errors::Errno(errno), "stat " + p)};
    }
    log->logFiles.push_back({std::move(p), nullptr, 0});
  }
  if (log->logFiles.empty()) log->logFiles.push_back({path, nullptr, 0});
  log->rotationCount = static_cast<std::int64_t>(log->logFiles.size()) - 1;
  log->readOnly = false;
  log->maxSize = opts.maxSize;
  log->maxLogFiles = opts.maxLogFiles;
  log->logIdent = std::move(opts.logIdent);
  log->logToHost = opts.logToHost;
  log->logForwarder = std::move(opts.logForwarder);
  if (auto oerr = log->open()) return {nullptr, oerr};
  return {std::move(log), errors::Error()};
}

LogFile::~LogFile() = default;

std::string LogFile::Path() {
  std::lock_guard lk(lock);
  return newestPath;
}

// Opens every handle; on failure nothing this call opened stays open and the entries keep the
// handles they had.
errors::Error LogFile::open() {
  internal::Root dir = root.empty() ? internal::Root() : internal::Root::Beneath(root);
  std::unique_ptr<internal::File> w;
  if (!readOnly) {
    auto [f, err] = internal::File::Open(dir, newestPath, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (err) return err;
    w = std::move(f);
  }
  std::vector<std::pair<std::unique_ptr<internal::File>, std::int64_t>> readers;
  for (auto& e : logFiles) {
    auto [f, err] = internal::File::Open(dir, e.path, O_RDONLY);
    if (err) return err;
    auto [size, serr] = f->Size();
    if (serr) return serr;
    readers.emplace_back(std::move(f), size);
  }
  if (w) wlog = std::move(w);
  for (std::size_t i = 0; i < logFiles.size(); ++i) {
    logFiles[i].rlog = std::move(readers[i].first);
    logFiles[i].size = readers[i].second;
  }
  refs = 1;
  handlesOpen = true;
  return {};
}

errors::Error LogFile::close(bool broadcast) {
  errors::Error first;
  auto note = [&first](errors::Error err) {
    if (err && !first) first = std::move(err);
  };
  if (!readOnly) note(wlog ? wlog->Close() : InvalidHandle());
  for (auto& e : logFiles) note(e.rlog ? e.rlog->Close() : InvalidHandle());
  handlesOpen = false;
  if (broadcast) cond.notify_all();
  return first;
}

errors::Error LogFile::Reopen() {
  std::lock_guard lk(lock);
  if (refs > 0) {
    ++refs;
    return {};
  }
  return open();
}

errors::Error LogFile::Close() {
  std::lock_guard lk(lock);
  --refs;
  if (refs > 0) {
    // A rotation may be waiting for this reference.
    if (rotationWaiters > 0) cond.notify_all();
    return {};
  }
  return close(true);
}

PositionDesc LogFile::GetPositionDesc(std::int64_t offset) {
  std::lock_guard lk(lock);
  return {rotationCount, offset};
}

PositionDesc LogFile::adjustedOffsetLocked(PositionDesc pos) const {
  std::int64_t c = rotationCount;
  std::int64_t k;
  if (pos.rotationCount == c || discardedFileSizes.empty() || __builtin_sub_overflow(c, pos.rotationCount, &k) ||
      k <= 0)
    return {c, pos.pos};
  std::int64_t sum = 0;
  std::size_t take = static_cast<std::uint64_t>(k) < discardedFileSizes.size() ? static_cast<std::size_t>(k)
                                                                              : discardedFileSizes.size();
  for (std::size_t i = discardedFileSizes.size() - take; i < discardedFileSizes.size(); ++i) sum += discardedFileSizes[i];
  std::int64_t off;
  if (__builtin_sub_overflow(pos.pos, sum, &off)) off = INT64_MIN + 1;
  if (off >= 0) return {c, off};
  LOG(WARNING) << strfmt::Format("%v bytes lost due to rotation", -off);
  return {c, 0};
}

errors::Result<std::vector<internal::File*>> LogFile::setupFilesForReadLocked(std::int64_t p) {
  std::vector<internal::File*> files;
  bool taken = false;
  for (auto it = logFiles.rbegin(); it != logFiles.rend(); ++it) {
    if (!taken && p >= it->size) {
      p -= it->size;
      continue;
    }
    if (!it->rlog) return {{}, InvalidHandle()};
    if (auto err = it->rlog->Seek(taken ? 0 : p)) return {{}, xlateErr(err)};
    taken = true;
    files.push_back(it->rlog.get());
  }
  if (taken) return {files, {}};
  if (p != 0) return {{}, errors::Wrap(ErrPosNotInChain, strfmt::Format("failed to find logs for pos: %v", p))};
  if (logFiles.empty()) {
    // A chain with no file reads as empty while open and ends like any closed chain.
    if (!handlesOpen) return {{}, errors::ErrEOF};
    return {{}, {}};
  }
  // Exactly at the recorded end: read only what was appended to the newest file since.
  auto& newest = logFiles.front();
  if (!newest.rlog) return {{}, InvalidHandle()};
  if (auto err = newest.rlog->Seek(newest.size)) return {{}, xlateErr(err)};
  return {{newest.rlog.get()}, {}};
}

LogFile::passResult LogFile::tailLocked(std::int64_t n, std::int64_t offset, std::string_view extra, LineWriter& w) {
  auto [files, err] = setupFilesForReadLocked(offset);
  if (err) return {0, offset, err};
  passReader in(files, extra);
  Scanner sc(in, scanLinesPartial, kMaxLineSize);
  std::optional<internal::LineBuf> buf;
  if (n != -1) buf = internal::LineBuf::NewBuf(n);
  std::int64_t lines = 0, bytes = 0;
  while (sc.Scan()) {
    std::string_view line = sc.Token();
    ++lines;
    bytes += static_cast<std::int64_t>(line.size());
    if (buf) {
      buf->Append(line);
    } else if (auto werr = w.WriteLine(line)) {
      return {0, offset, werr};
    }
  }
  if (buf) {
    if (auto werr = buf->Iterate([&w](std::string_view line) { return w.WriteLine(line); })) return {0, offset, werr};
    lines = buf->Len();
  }
  return {lines, offset + bytes, xlateErr(sc.Err())};
}

errors::Result<PositionDesc> LogFile::Tail(std::int64_t n, PositionDesc pos, LineWriter& w) {
  std::lock_guard lk(lock);
  pos = adjustedOffsetLocked(pos);
  auto r = tailLocked(n, pos.pos, {}, w);
  return {{rotationCount, r.offset}, r.err};
}

errors::Result<PositionDesc> LogFile::WaitForTail(std::int64_t n, PositionDesc pos, LineWriter& w) {
  std::unique_lock lk(lock);
  pos = adjustedOffsetLocked(pos);
  for (;;) {
    auto r = tailLocked(n, pos.pos, {}, w);
    std::int64_t rc = rotationCount;
    if (r.err || r.lines > 0) return {{rc, r.offset}, r.err};
    ++parkedReaders;
    if (rotationWaiters > 0) cond.notify_all();
    cond.wait(lk);
    --parkedReaders;
    pos = adjustedOffsetLocked({rc, r.offset});
  }
}

errors::Result<std::size_t> LogFile::Write(std::string_view p) {
  std::unique_lock lk(lock);
  if (readOnly) return {0, ErrReadOnly};
  auto [n, err] = wlog ? wlog->Write(p) : errors::Result<std::size_t>{0, InvalidHandle()};
  if (err) return {n, err};
  struct Broadcast {
    std::condition_variable& c;
    ~Broadcast() { c.notify_all(); }
  } broadcast{cond};
  logFiles.front().size += static_cast<std::int64_t>(n);
  if (logFiles.front().size > maxSize) {
    if (auto rerr = rotateLogLocked(lk)) {
      LOG(ERROR) << strfmt::Format("Unable to rotate log %v: %v", logFiles.front().path, rerr);
      return {n, rerr};
    }
  }
  if (logToHost && logForwarder) {
    if (auto ferr = logForwarder->ForwardLogToHost(logIdent, p)) {
      LOG(ERROR) << strfmt::Format("Unable to forward container %v logs: %v", logIdent, ferr);
      return {n, ferr};
    }
  }
  return {n, {}};
}

errors::Error LogFile::rotateLogLocked(std::unique_lock<std::mutex>& lk) {
  // Wait for the other holders to give back their references. Readers parked in WaitForTail
  // touch no handle until woken, and a holder that never gives its reference back must not stop
  // the writer: after the wait limit the chain rotates anyway. Every pass runs under the lock and
  // carries its position across rotations, so no holder reads a stale handle.
  std::int64_t before = rotationCount;
  auto deadline = std::chrono::steady_clock::now() + rotationWaitLimit;
  ++rotationWaiters;
  while (refs - parkedReaders > 1) {
    if (cond.wait_until(lk, deadline) == std::cv_status::timeout) break;
  }
  --rotationWaiters;
  // Another writer rotated while this one waited.
  if (rotationCount != before) return {};

  std::int32_t held = refs;
  // The handles are reopened on the rotated chain below; a failed close of the old ones loses
  // nothing that was written.
  close(false).IgnoreError();
  std::string dir = DirOf(newestPath);
  std::int64_t count = static_cast<std::int64_t>(logFiles.size());
  if (count < maxLogFiles) {
    logFiles.push_back({ChainPath(dir, count), nullptr, 0});
  } else {
    discardedFileSizes.push_back(logFiles[static_cast<std::size_t>(maxLogFiles - 1)].size);
  }
  for (std::size_t i = logFiles.size() - 1; i >= 1; --i) {
    if (::rename(logFiles[i - 1].path.c_str(), logFiles[i].path.c_str()) != 0)
      return errors::Annotate(errors::Errno(errno),
                              strfmt::Format("rename %s %s", logFiles[i - 1].path, logFiles[i].path));
    logFiles[i].size = logFiles[i - 1].size;
  }
  if (maxLogFiles == 1 && ::unlink(logFiles.front().path.c_str()) != 0 && errno != ENOENT)
    return errors::Annotate(errors::Errno(errno), "remove " + logFiles.front().path);
  if (auto err = open()) return err;
  refs = held;
  ++rotationCount;
  return {};
}

}  // namespace logfile
