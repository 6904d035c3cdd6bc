// SipHash-2-4: a keyed 64-bit hash that nobody without the key can steer to a collision.
#pragma once

#include <cstdint>
#include <string_view>

namespace applier {

struct SipKey {
  std::uint64_t k0 = 0, k1 = 0;
};

// The hash of the 4-byte little-endian prefix followed by the bytes of data.
std::uint64_t SipHash24(const SipKey& key, std::uint32_t prefix, std::string_view data);

}  // namespace applier
