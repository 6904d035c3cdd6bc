/*
 * Splits each stored record at its first '|', parses the part before it as a time, and passes on
 * the rest, which may itself contain '|'.
 */
#include "pkg/logfile/recordwriter.h"

#include <cstring>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace logfile {

RecordWriter::RecordWriter(stream::Writer& w, bool date, const rfc3339::Time& s)
    : wrtr(w), includeDate(date), since(s), sinceSeconds(rfc3339::UnixSeconds(s)) {}

errors::Error RecordWriter::WriteLine(std::string_view record) {
  const void* bar = std::memchr(record.data(), '|', record.size());
  if (!bar)
    return errors::Errorf("encountered line without time stamp separator: %s", std::string(record));
  std::size_t cut = static_cast<const char*>(bar) - record.data();
  rfc3339::Time t;
  if (auto err = rfc3339::Parse(record.substr(0, cut), &t)) return err;
  return write(t, record.substr(cut + 1));
}

errors::Error RecordWriter::write(const rfc3339::Time& t, std::string_view text) {
  std::int64_t secs = rfc3339::UnixSeconds(t);
  // Nanoseconds decide only when the seconds are equal: with since at 100 s and 500 ns, a record
  // at 100 s and 499 ns is skipped without error, and one at exactly 500 ns is written.
  if (secs < sinceSeconds || (secs == sinceSeconds && t.nanos < since.nanos)) return {};
  if (includeDate) {
    stamp.clear();
    rfc3339::AppendFormat(stamp, t);
    stamp += ' ';
    if (auto err = wrtr.Write(stamp).second) return err;
  }
  return wrtr.Write(text).second;
}

}  // namespace logfile
