// A log of time-stamped records: each complete line written becomes one record "<time>|<line>";
// the unterminated rest is held in memory until its line completes or the log is closed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/logfile/logfile.h"
#include "pkg/logfile/scanner.h"

namespace logfile {

// The most bytes of one line (line feed included) that go into one record, so that a record with
// the longest time stamp still fits the readers' 64 KiB line limit. A longer line is written as
// several records of at most this size, each ending in a line feed.
constexpr std::size_t kMaxRecordLine = kMaxLineSize - 35 - 1;

class DatedLog {
 public:
  explicit DatedLog(std::shared_ptr<LogFile> log) : log_(std::move(log)) {}
  DatedLog(const DatedLog&) = delete;
  DatedLog& operator=(const DatedLog&) = delete;

  // Writes one record for every line that p completes; returns the bytes of p taken.
  errors::Result<std::size_t> Write(std::string_view p);
  // Writes the unterminated rest as a last record (without line feed), then drops the log's
  // reference.
  errors::Error Close();
  // Drops the reader's reference, leaving the unterminated rest alone.
  errors::Error ReleaseRef();

  // As Tail, with the unterminated rest delivered as a last record stamped now.
  errors::Result<PositionDesc> PartialTail(std::int64_t n, PositionDesc pos, LineWriter& w);

  // The operations of the underlying log.
  errors::Result<PositionDesc> Tail(std::int64_t n, PositionDesc pos, LineWriter& w) { return log_->Tail(n, pos, w); }
  errors::Result<PositionDesc> WaitForTail(std::int64_t n, PositionDesc pos, LineWriter& w) {
    return log_->WaitForTail(n, pos, w);
  }
  PositionDesc GetPositionDesc(std::int64_t offset) { return log_->GetPositionDesc(offset); }
  errors::Error Reopen() { return log_->Reopen(); }
  LogFile& log() { return *log_; }

 private:
  // Writes one record; returns the line's byte count (0 on failure).
  errors::Result<std::size_t> writeLog(std::string_view line, bool complete);

  std::shared_ptr<LogFile> log_;
  std::mutex lock;
  std::string partial;
};

std::unique_ptr<DatedLog> NewDatedLog(std::shared_ptr<LogFile> log);

}  // namespace logfile
