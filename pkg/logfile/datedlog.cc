/*
 * Cuts a byte stream into lines and writes each one to the log file behind a time stamp. Write
 * joins new bytes to the held rest in partial, emits what is complete and holds what remains;
 * Close flushes it. The member lock guards partial, and PartialTail takes it before the log's own
 * lock, an order other code must keep.
 */
#include "pkg/logfile/datedlog.h"

#include <glog/logging.h>

#include "pkg/logfile/scanner.h"
#include "pkg/rfc3339/rfc3339.h"
#include "pkg/strfmt/strfmt.h"
#include "verify/verify.h"

namespace logfile {

// For example, 2024-05-01T10:00:00.123456789+01:00 has 35 characters.
static_assert(rfc3339::kMaxFormattedLen == 35, "kMaxRecordLine assumes the longest time stamp");

namespace {

std::string StampNow() {
  std::string s;
  rfc3339::AppendFormat(s, rfc3339::Now());
  s += '|';
  return s;
}

}  // namespace

std::unique_ptr<DatedLog> NewDatedLog(std::shared_ptr<LogFile> log) {
  return std::make_unique<DatedLog>(std::move(log));
}

errors::Result<std::size_t> DatedLog::writeLog(std::string_view line, bool complete) {
  if (complete) verify::Cond(!line.empty() && line.back() == '\n');
  std::string record = StampNow();
  record.append(line);
  auto [n, err] = log_->Write(record);
  if (err) return {0, err};
  return {line.size(), {}};
}

errors::Result<std::size_t> DatedLog::Write(std::string_view p) {
  std::lock_guard lk(lock);
  const std::size_t held = partial.size();
  std::string joined;
  std::string_view stream = p;
  if (held > 0) {
    joined = partial;
    joined.append(p);
    stream = joined;
  }
  // a: bytes of the stream that went into written records.
  std::size_t a = 0;
  for (;;) {
    std::string_view rest = stream.substr(a);
    auto [adv, line] = ScanLines(rest.substr(0, kMaxRecordLine), false);
    errors::Result<std::size_t> r;
    if (adv > 0) {
      r = writeLog(line, true);
    } else if (rest.size() >= kMaxRecordLine) {
      // No line feed within the longest record line: cut the line here.
      std::string piece(rest.substr(0, kMaxRecordLine - 1));
      piece += '\n';
      r = writeLog(piece, true);
      // The added line feed is not part of the stream, so it must not count as consumed.
      if (!r.second) r.first = kMaxRecordLine - 1;
    } else {
      break;
    }
    if (r.second) {
      // With "ab" held and "c\nd\n" written, a failure at the second record has a = 4: both held
      // bytes are dropped and 2 bytes of p are reported taken. The caller must pass the remainder
      // again.
      partial.erase(0, std::min(held, a));
      return {a > held ? a - held : 0, r.second};
    }
    a += r.first;
  }
  partial.assign(stream.substr(a));
  return {p.size(), {}};
}

errors::Error DatedLog::Close() {
  std::lock_guard lk(lock);
  if (!partial.empty()) {
    auto [n, err] = writeLog(partial, false);
    if (err) {
      // A failed flush is only logged; the returned error is that of closing the log.
      LOG(ERROR) << strfmt::Format("Failed to flush partial buffer to log %s: %v", log_->Path(), err);
    } else {
      partial.erase(0, n);
    }
  }
  return log_->Close();
}

errors::Error DatedLog::ReleaseRef() { return log_->Close(); }

errors::Result<PositionDesc> DatedLog::PartialTail(std::int64_t n, PositionDesc pos, LineWriter& w) {
  std::lock_guard lk(lock);
  std::lock_guard llk(log_->lock);
  pos = log_->adjustedOffsetLocked(pos);
  std::string extra;
  if (!partial.empty()) extra = StampNow() + partial;
  auto r = log_->tailLocked(n, pos.pos, extra, w);
  return {{log_->rotationCount, r.offset}, r.err};
}

}  // namespace logfile
