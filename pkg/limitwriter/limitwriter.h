// A byte cap over a writer: the bytes up to the cap pass, the write that reaches it reports
// ErrMaximumWrite with the bytes that fitted, and every later write 0 bytes and ErrMaximumWrite.
#pragma once

#include <cstdint>

#include "pkg/errors/errors.h"
#include "pkg/stream/stream.h"

namespace limitwriter {

// "maximum write": the cap was reached.
extern const errors::Error ErrMaximumWrite;

class limitWriter final : public stream::Writer {
 public:
  // w must outlive the writer; n is the number of bytes allowed (a negative n allows none).
  limitWriter(stream::Writer& w, std::int64_t n) : w(w), n(n < 0 ? 0 : n) {}

  errors::Result<std::size_t> Write(std::string_view p) override;

 private:
  stream::Writer& w;
  std::int64_t n;  // bytes still allowed, never below 0
};

inline limitWriter New(stream::Writer& w, std::int64_t n) { return limitWriter(w, n); }

}  // namespace limitwriter
