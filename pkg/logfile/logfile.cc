/*
 * Serves a chain of log files as if it were one stream of bytes. Opening fills logFiles, newest
 * first; a pass turns a position into seeks on the read handles, scans lines from the oldest file
 * on and returns the position reached. Writes raise the newest entry's size and may rotate the
 * chain, which closes, renames and reopens the files under the log's lock. Positions from before a
 * rotation are moved back by the bytes that were discarded. One condition variable wakes both
 * tailing readers and waiting rotations, so each waiter checks its own condition again.
 */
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

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"
#include "pkg/logfile/internal/chainopener.h"
#include "pkg/logfile/internal/chainpath.h"
#include "pkg/logfile/internal/file.h"
#include "pkg/logfile/internal/fileclaim.h"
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
std::function<void()> lookedAtChain;
const errors::Error ErrChainTooLong = errors::New("log chain has too many files");
const errors::Error ErrTooManyFiles = errors::New("too many log files open");
std::atomic<std::int64_t> chainFilesInAll{0};

namespace {

using internal::ChainPath;
using internal::DirOf;

// Stands for a handle that was never opened. Unlike ErrClosed, it passes through xlateErr
// unchanged and so is not mistaken for end of file.
errors::Error InvalidHandle() { return errors::Errno(EINVAL); }

// The positioned files, each to its real end, then the extra text, as one stream.
class passReader final : public stream::Reader {
 public:
  passReader(const std::vector<internal::File*>& files, std::string_view extra) : files_(files), extra_(extra) {}
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    // Without this check a read of no bytes would look like the end of a file and skip it.
    if (n == 0) return {0, {}};
    while (fi_ < files_.size()) {
      auto [got, err] = files_[fi_]->Read(buf, n);
      // One call never spans two files: zero bytes without an error mean that this file is used up
      // and the next one follows. Zero bytes after the extra text end the stream.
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
  internal::Root dir = root.empty() ? internal::Root() : internal::Root::Beneath(root);
  auto claim = std::make_unique<internal::FileClaim>();
  auto [found, err] = internal::ChainOpener(dir, path, *claim).Open();
  if (err) return {nullptr, err};
  std::unique_ptr<LogFile> log(new LogFile());
  log->claim = std::move(claim);
  log->newestPath = path;
  log->root = root;
  // The handles are kept: opening the files again by name would race with a rotation.
  for (auto& f : found) log->logFiles.push_back({f.path, std::move(f.file), f.st.st_size});
  // The count starts at the number of older files: three files give 2, a chain with no file gives
  // -1.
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
  // Write and the rotation use logFiles.front() unchecked, so a writable log needs an entry even
  // before its file exists.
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

// Defined here because the header only declares File and FileClaim, and unique_ptr needs the
// complete types to destroy them.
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
    // The writer's handle comes first: O_CREAT makes a missing newest file, which the read-only
    // open below then finds.
    auto [f, err] = internal::File::Open(dir, newestPath, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (err) return err;
    w = std::move(f);
  }
  // A read-only chain counts its descriptors against the bounds all read-only chains share.
  internal::FileClaim files;
  if (readOnly) {
    if (auto err = files.Resize(static_cast<std::int64_t>(logFiles.size()))) return err;
  }
  std::vector<std::pair<std::unique_ptr<internal::File>, std::int64_t>> readers;
  for (auto& e : logFiles) {
    auto [f, err] = internal::File::Open(dir, e.path, O_RDONLY);
    if (err) return err;
    auto [size, serr] = f->Size();
    if (serr) return serr;
    readers.emplace_back(std::move(f), size);
  }
  // Everything that can fail is done by now, so the new claim and handles replace the old ones
  // together.
  if (readOnly) *claim = std::move(files);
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
  // The loop goes on past a failure, so one bad handle does not keep the others open; the first
  // error is the one reported. The closed File objects stay in place, and later passes see
  // ErrClosed from them.
  for (auto& e : logFiles) note(e.rlog ? e.rlog->Close() : InvalidHandle());
  if (claim) claim->Resize(0).IgnoreError();  // lowered: cannot fail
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
  // A surplus Close takes the count below zero and runs close() again, which reports the handles
  // as already closed. Reopen still recovers from that, since open() sets the count to 1.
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
  // Positions of the current count, or of a later one, are taken as they stand, as are all
  // positions while no file has been discarded.
  if (pos.rotationCount == c || discardedFileSizes.empty() || __builtin_sub_overflow(c, pos.rotationCount, &k) ||
      k <= 0)
    return {c, pos.pos};
  std::int64_t sum = 0;
  // Once the chain is full each rotation discards one file, so the last k sizes are those dropped
  // since the position was issued; earlier rotations only added a file, hence the cap. With one
  // 30-byte file dropped, offset 35 becomes 5, while offset 15 becomes -15: 15 bytes are lost and
  // reading starts at 0.
  std::size_t take = static_cast<std::uint64_t>(k) < discardedFileSizes.size() ? static_cast<std::size_t>(k)
                                                                              : discardedFileSizes.size();
  for (std::size_t i = discardedFileSizes.size() - take; i < discardedFileSizes.size(); ++i) sum += discardedFileSizes[i];
  std::int64_t off;
  // Held one above the minimum so that the warning below can negate it.
  if (__builtin_sub_overflow(pos.pos, sum, &off)) off = INT64_MIN + 1;
  if (off >= 0) return {c, off};
  LOG(WARNING) << strfmt::Format("%v bytes lost due to rotation", -off);
  return {c, 0};
}

errors::Result<std::vector<internal::File*>> LogFile::setupFilesForReadLocked(std::int64_t p) {
  std::vector<internal::File*> files;
  bool taken = false;
  for (auto it = logFiles.rbegin(); it != logFiles.rend(); ++it) {
    // Walks from the oldest file, using up the offset by recorded sizes. With sizes 100, 50 and
    // 30, offset 120 skips the first file, seeks to 20 in the second and to 0 in the third. Later
    // files need the seek too, because earlier passes have moved these shared handles.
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
  // In the same chain offset 180 leaves 0 and lands here, at byte 30 of the newest file; offset
  // 181 leaves 1 and has failed above.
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
    // Counts lines that the buffer later drops as well, so the position moves past the whole pass
    // and not just past the lines delivered.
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
  // A scan error keeps the progress made: the offset covers the lines before it. Sink errors above
  // return the starting offset instead, even when some lines were already delivered.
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
    // Parking lowers refs - parkedReaders, which is what a rotation waits on, so it must be told.
    // The wait releases the lock, and the chain may rotate meanwhile; the offset is therefore kept
    // with the count it was read under and adjusted on waking. A wakeup without new data just
    // leads to another empty pass.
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
  // Wakes the readers on every return from here on, since the data is in the file even when
  // rotating or forwarding fails. It is destroyed before lk, so they proceed once the lock is
  // released.
  struct Broadcast {
    std::condition_variable& c;
    ~Broadcast() { c.notify_all(); }
  } broadcast{cond};
  logFiles.front().size += static_cast<std::int64_t>(n);
  // Checked after the write, so one write is never split between files and a file may exceed the
  // limit. With maxSize 20, two 10-byte writes stay; a third makes 30 and rotates.
  if (logFiles.front().size > maxSize) {
    if (auto rerr = rotateLogLocked(lk)) {
      LOG(ERROR) << strfmt::Format("Unable to rotate log %v: %v", logFiles.front().path, rerr);
      return {n, rerr};
    }
  }
  if (logToHost && logForwarder) {
    // Runs with the log's lock held: a forwarder that called back into this log would deadlock.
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
  // Fixed once, so that repeated wakeups cannot prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + rotationWaitLimit;
  ++rotationWaiters;
  // The one reference allowed is the writer's own. With a writer, a parked reader and an idle
  // holder, 3 - 1 = 2, so it waits for the idle one.
  while (refs - parkedReaders > 1) {
    if (cond.wait_until(lk, deadline) == std::cv_status::timeout) break;
  }
  --rotationWaiters;
  // Another writer rotated while this one waited.
  if (rotationCount != before) return {};

  // Read after the wait, during which holders may have left; open() resets refs to 1, so the count
  // is put back afterwards.
  std::int32_t held = refs;
  // The handles are reopened on the rotated chain below; a failed close of the old ones loses
  // nothing that was written.
  close(false).IgnoreError();
  std::string dir = DirOf(newestPath);
  std::int64_t count = static_cast<std::int64_t>(logFiles.size());
  if (count < maxLogFiles) {
    logFiles.push_back({ChainPath(dir, count), nullptr, 0});
  } else {
    // Appended in the order of discarding, which lets adjustedOffsetLocked take the newest entries
    // from the end.
    discardedFileSizes.push_back(logFiles[static_cast<std::size_t>(maxLogFiles - 1)].size);
  }
  // Renames from the oldest end, so each target has already moved on or is the file to be dropped.
  // The other order would overwrite files still to be kept.
  for (std::size_t i = logFiles.size() - 1; i >= 1; --i) {
    if (::rename(logFiles[i - 1].path.c_str(), logFiles[i].path.c_str()) != 0)
      return errors::Annotate(errors::Errno(errno),
                              strfmt::Format("rename %s %s", logFiles[i - 1].path, logFiles[i].path));
    logFiles[i].size = logFiles[i - 1].size;
  }
  // With a single file nothing is renamed; removing it lets open() create an empty one. A file
  // already gone serves as well.
  if (maxLogFiles == 1 && ::unlink(logFiles.front().path.c_str()) != 0 && errno != ENOENT)
    return errors::Annotate(errors::Errno(errno), "remove " + logFiles.front().path);
  if (auto err = open()) return err;
  refs = held;
  ++rotationCount;
  return {};
}

}  // namespace logfile
