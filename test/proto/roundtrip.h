// The schema fuzz targets' oracle: what decodes re-encodes to bytes of its own size, which decode to
// a record that writes the same bytes again and prints the same text. A broken property aborts with
// its description, which the fuzzer reports with the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace prototest {

inline void FuzzCheck(bool ok, const char* target, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s fuzz: %s\n", target, what);
    std::abort();
  }
}

// Reads input into first; when it decodes, checks the properties above with second as the record
// read back. False when input does not decode (nothing to check). With sameBytes false (maps in
// hash order, whose entries two records may write in different orders) the second writing is
// compared by its size only.
template <class M>
bool FuzzRoundTrip(std::span<const std::uint8_t> input, const char* target, M& first, M& second,
                   bool sameBytes = true) {
  if (first.Unmarshal(input)) return false;
  auto [bytes, err] = first.Marshal();
  FuzzCheck(!err, target, "a decoded message does not encode");
  FuzzCheck(bytes.size() == first.Size(), target, "size differs from the encoding");
  FuzzCheck(!second.Unmarshal(bytes), target, "the re-encoding does not decode");
  auto [again, err2] = second.Marshal();
  FuzzCheck(!err2 && again.size() == bytes.size() && (!sameBytes || again == bytes), target,
            "decode-encode is not stable");
  FuzzCheck(second.String() == first.String(), target, "text form changed");
  return true;
}

}  // namespace prototest
