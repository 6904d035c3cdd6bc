/*
 * Holds the tail of a line stream in a list that, once full, turns its oldest node into its
 * newest.
 */
#include "pkg/logfile/internal/linebuf.h"

#include "verify/verify.h"

namespace logfile::internal {

LineBuf LineBuf::NewBuf(std::int64_t limit) {
  verify::Cond(limit > 0, "invalid limit: %d", limit);
  return LineBuf(limit);
}

void LineBuf::Append(std::string_view line) {
  // Reuse the dropped line's storage when the buffer is full.
  if (Len() >= limit_) {
    // Relinking copies nothing; begin() exists because a limit of at least 1 means a full list is
    // never empty.
    lines_.splice(lines_.end(), lines_, lines_.begin());
    lines_.back().assign(line);
  } else {
    lines_.emplace_back(line);
  }
}

errors::Error LineBuf::Iterate(const std::function<errors::Error(std::string_view)>& op) const {
  for (const auto& line : lines_) {
    if (auto err = op(line)) return err;
  }
  return {};
}

}  // namespace logfile::internal
