// One log kept as a chain of files in one directory: the newest is the file the log is opened
// with, the older ones are 1.log, 2.log, ... (the highest number the oldest). Readers read whole
// lines from byte positions counted over the whole chain, oldest file first; a writer appends to
// the newest file and rotates the chain when it grows past a maximum size.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/logfile/logforwarding/logforwarding.h"

namespace logfile {

namespace internal {
class File;
class FileClaim;
}

// A read position: a byte offset into the chain as it stood at a rotation count. Only the log
// that issued it interprets it; rotations carry it forward.
struct PositionDesc {
  std::int64_t rotationCount = 0;
  std::int64_t pos = 0;
  friend bool operator==(const PositionDesc&, const PositionDesc&) = default;
};

// The line sink of a pass. A line comes with its line feed when it has one; the view is valid
// only during the call (a sink that keeps a line copies it).
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual errors::Error WriteLine(std::string_view line) = 0;
};

// What a writable log is created with.
struct WriteOptions {
  std::int64_t maxSize = 10 * 1024 * 1024;  // rotate once the newest file is larger
  std::int64_t maxLogFiles = 5;             // at least 1
  std::string logIdent;                     // identity under which written data is forwarded
  bool logToHost = false;
  std::shared_ptr<logforwarding::LogForwarder> logForwarder;
};

// "logfile is read-only".
extern const errors::Error ErrReadOnly;
// "file already closed": the cause of every operation on a closed handle.
extern const errors::Error ErrClosed;
// "not a regular file": a log file that is a FIFO, a device, a directory or a socket.
extern const errors::Error ErrNotRegular;
// Wrapped by "failed to find logs for pos: %v": a read position past every file of the chain as
// recorded at opening (the newest file grew after the chain was opened).
extern const errors::Error ErrPosNotInChain;

// How long a rotation waits for other holders to give back their references before it rotates
// anyway (their positions are carried forward all the same). Tests shorten it.
extern std::chrono::milliseconds rotationWaitLimit;
// How recently, before the look that found it, a file found past a missing name of a chain must
// have moved for the opener to take it for a rotation under way rather than a gap that stays.
// Tests lengthen it while servers run.
extern std::atomic<std::chrono::milliseconds> rotationMoveWindow;
// Called by the chain opener after each look at a chain's names, before it decides from what it
// saw; tests hold an opener there. Set before any chain is opened.
extern std::function<void()> lookedAtChain;

// "log chain has too many files": a read-only chain longer than the bound for one chain.
extern const errors::Error ErrChainTooLong;
// "too many log files open": opening a read-only chain would take the descriptors that all
// read-only chains of the process hold past their bound.
extern const errors::Error ErrTooManyFiles;
// The descriptors that the read-only chains of this process may hold in all (one per file while
// a chain is open); 0, the default, stands for half the soft RLIMIT_NOFILE at each opening. One
// chain may hold a quarter of it, and the chains of more than a few files half of it together:
// the other half stays for short chains whatever long ones are read. Past a bound a chain fails
// to open at once, with ErrChainTooLong or ErrTooManyFiles. Tests set it.
extern std::atomic<std::int64_t> chainFilesInAll;

class LogFile {
 public:
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Takes a further reference, or opens the same files again when none is held.
  errors::Error Reopen();
  // Drops a reference; the last one closes every handle and wakes every waiter.
  errors::Error Close();

  PositionDesc GetPositionDesc(std::int64_t offset);
  // One pass from pos to the end of the chain: every line when n is -1, else the last n lines
  // (n >= 1). Returns the position after the pass.
  errors::Result<PositionDesc> Tail(std::int64_t n, PositionDesc pos, LineWriter& w);
  // As Tail, but when a pass delivers nothing, waits for a write or the last Close and passes
  // again. After the last Close it returns end of file at once.
  errors::Result<PositionDesc> WaitForTail(std::int64_t n, PositionDesc pos, LineWriter& w);

  // Appends to the newest file (writable logs only), rotating and forwarding as configured.
  errors::Result<std::size_t> Write(std::string_view p);

  // The path of the newest file.
  std::string Path();

 private:
  friend class DatedLog;
  friend errors::Result<std::unique_ptr<LogFile>> NewReadOnlyLogBeneath(const std::string& root,
                                                                        const std::string& path);
  friend errors::Result<std::unique_ptr<LogFile>> NewWritableLog(const std::string& path, WriteOptions opts);

  struct rotation {
    std::string path;
    std::unique_ptr<internal::File> rlog;  // none until first opened; kept, closed, after closing
    std::int64_t size = 0;       // as recorded at opening, raised by writes to the newest file
  };
  struct passResult {
    std::int64_t lines = 0;
    std::int64_t offset = 0;
    errors::Error err;
  };

  LogFile() = default;

  errors::Error open();
  errors::Error close(bool broadcast);
  errors::Error rotateLogLocked(std::unique_lock<std::mutex>& lk);
  errors::Result<std::vector<internal::File*>> setupFilesForReadLocked(std::int64_t offset);
  passResult tailLocked(std::int64_t n, std::int64_t offset, std::string_view extra, LineWriter& w);
  PositionDesc adjustedOffsetLocked(PositionDesc pos) const;

  std::mutex lock;
  std::condition_variable cond;
  std::unique_ptr<internal::File> wlog;
  std::int32_t refs = 0;
  std::int64_t maxSize = 0;
  std::int64_t maxLogFiles = 1;
  std::vector<rotation> logFiles;
  std::int64_t rotationCount = 0;
  std::vector<std::int64_t> discardedFileSizes;
  bool readOnly = true;
  std::string logIdent;
  bool logToHost = false;
  std::shared_ptr<logforwarding::LogForwarder> logForwarder;
  // Whether the handles are open (a chain with no file has none to show it).
  bool handlesOpen = false;
  std::string newestPath;
  // The directory below which every file is resolved; empty for a plain lookup.
  std::string root;
  // The read handles of a read-only chain, counted against the bounds of all such chains.
  std::unique_ptr<internal::FileClaim> claim;
  // Readers parked in WaitForTail: they hold references but touch no handle while parked.
  std::int32_t parkedReaders = 0;
  std::int32_t rotationWaiters = 0;
};

// Opens the existing chain whose newest file is path, read-only, holding one reference: the
// path, 1.log, 2.log, ... up to the first missing name; a missing newest file gives a chain with
// no file, which reads as empty, unless a rotation is under way. Of a chain that a writer rotates
// while it is opened, the handles are distinct files in chain order as the chain stood at one
// instant; when it never holds still, neighbouring files that were in it together; when the
// newest name stays missing in a rotation under way, the files that just moved past it. What
// lies past the first missing name only adds such records: nothing there fails the opening. Only
// regular files are opened: anything else fails with ErrNotRegular unopened, so opening never
// blocks. Opening holds one descriptor per file plus the one being looked at, then one per file
// until the last Close; a chain past the bounds of chainFilesInAll fails at once.
errors::Result<std::unique_ptr<LogFile>> NewReadOnlyLog(const std::string& path);

// As NewReadOnlyLog for a path below the directory root, each file being resolved beneath root:
// a file reached through a link that leads out of root cannot be opened. An empty root looks
// files up as NewReadOnlyLog does.
errors::Result<std::unique_ptr<LogFile>> NewReadOnlyLogBeneath(const std::string& root, const std::string& path);

// Opens a chain for writing, holding one reference: the files already there (at most
// maxLogFiles of them) are kept and the newest is created when missing.
errors::Result<std::unique_ptr<LogFile>> NewWritableLog(const std::string& path, WriteOptions opts);

// The error of a closed handle becomes end of file; every other error passes unchanged.
errors::Error xlateErr(const errors::Error& err);

}  // namespace logfile
