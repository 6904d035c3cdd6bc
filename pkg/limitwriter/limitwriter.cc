#include "pkg/limitwriter/limitwriter.h"

namespace limitwriter {

const errors::Error ErrMaximumWrite = errors::New("maximum write");

errors::Result<std::size_t> limitWriter::Write(std::string_view p) {
  if (n < static_cast<std::int64_t>(p.size())) p = p.substr(0, static_cast<std::size_t>(n));
  std::size_t written = 0;
  errors::Error err;
  if (n > 0) {
    auto r = w.Write(p);
    written = r.first;
    err = r.second;
    // A writer that claims more than it was given must not drive the count below 0.
    if (written > p.size()) written = p.size();
    n -= static_cast<std::int64_t>(written);
  }
  if (n == 0) return {written, ErrMaximumWrite};
  return {written, err};
}

}  // namespace limitwriter
