// The line sink that turns stored records back into log output: it drops records older than a
// given time and writes each record's text, optionally after its time stamp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/logfile/logfile.h"
#include "pkg/rfc3339/rfc3339.h"
#include "pkg/stream/stream.h"

namespace logfile {

class RecordWriter final : public LineWriter {
 public:
  // Writes to wrtr (which must outlive it); records stamped before since are skipped.
  RecordWriter(stream::Writer& wrtr, bool includeDate, const rfc3339::Time& since);

  // One record "<time>|<text>" as read from the chain.
  errors::Error WriteLine(std::string_view record) override;

 private:
  errors::Error write(const rfc3339::Time& t, std::string_view text);

  stream::Writer& wrtr;
  bool includeDate;
  rfc3339::Time since;
  std::int64_t sinceSeconds;
  std::string stamp;  // reused for the time-stamp prefix
};

inline RecordWriter NewRecordWriter(stream::Writer& wrtr, bool includeDate, const rfc3339::Time& since) {
  return RecordWriter(wrtr, includeDate, since);
}

}  // namespace logfile
