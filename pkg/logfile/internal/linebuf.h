// The last lines of a pass: a bounded list that drops its oldest line when it overflows.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace logfile::internal {

class LineBuf {
 public:
  // Keeps at most the limit's number of lines; a limit below 1 is a broken invariant.
  static LineBuf NewBuf(std::int64_t limit);

  void Append(std::string_view line);
  // Calls op for each line, oldest first; the first error stops it and is returned.
  errors::Error Iterate(const std::function<errors::Error(std::string_view)>& op) const;
  std::int64_t Len() const { return static_cast<std::int64_t>(lines_.size()); }

 private:
  explicit LineBuf(std::int64_t limit) : limit_(limit) {}

  std::int64_t limit_;
  std::list<std::string> lines_;
};

}  // namespace logfile::internal
