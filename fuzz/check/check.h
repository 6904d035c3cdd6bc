// What a fuzz target uses beside its input: an oracle's failure aborts with a message, so that
// it is a crash to libFuzzer and a failed test to the replay driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] void Fail(std::string_view what);

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
