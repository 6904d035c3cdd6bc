// The oracle that the schema readers' fuzz targets share: what decodes re-encodes to bytes of its
// own size, which decode again to a message of that size with the same text form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "pkg/protoruntime/message.h"

namespace fuzzcheck {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz oracle: %s\n", what);
    std::abort();
  }
}

// Reads input into first; when that succeeds, checks the round trip through bytes into second and
// returns true.
template <class M>
bool RoundTrip(std::span<const std::uint8_t> input, M& first, M& second, protoruntime::Bytes& bytes) {
  if (first.Unmarshal(input)) return false;
  auto [encoded, err] = first.Marshal();
  Check(!err, "a decoded message does not encode");
  Check(encoded.size() == first.Size(), "size differs from the encoding");
  bytes = std::move(encoded);
  Check(!second.Unmarshal(bytes), "the re-encoding does not decode");
  Check(second.Size() == bytes.size(), "the re-encoding decodes to another size");
  Check(second.String() == first.String(), "text form changed");
  return true;
}

}  // namespace fuzzcheck
