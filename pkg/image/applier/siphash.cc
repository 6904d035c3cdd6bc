/*
 * Computes the keyed 64-bit SipHash-2-4 of a four-byte prefix followed by data, without building
 * the joined message. SipHash24 seeds the state from the key, mixes in whole words, then a last
 * word with the leftover bytes and the length, and folds the state after four final rounds.
 */
#include "pkg/image/applier/internal/siphash.h"

#include <cstring>

namespace applier {
namespace {

constexpr std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Word(std::uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the message's words are little-endian");

std::uint64_t Load64(const char* p) {
  std::uint64_t v;
  // Copied because p may be unaligned.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::uint64_t SipHash24(const SipKey& key, std::uint32_t prefix, std::string_view data) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const size_t len = 4 + data.size();
  // The message is prefix || data: word i covers data[8i-4, 8i+4).
  size_t off = 0;  // message offset of the next word
  // Only the first word straddles prefix and data. With 11 data bytes len is 15: this word takes
  // data[0..3], the loop adds none, and the last word takes data[4..10].
  if (len >= 8) {
    std::uint32_t head;
    std::memcpy(&head, data.data(), sizeof head);
    s.Word(prefix | static_cast<std::uint64_t>(head) << 32);
    off = 8;
    for (; off + 8 <= len; off += 8) s.Word(Load64(data.data() + off - 4));
  }
  // The shift keeps the length modulo 256; at most seven leftover bytes fit below it.
  std::uint64_t last = static_cast<std::uint64_t>(len) << 56;
  for (size_t i = off; i < len; ++i) {
    // The cast keeps a negative char from spreading ones over the higher bytes.
    const auto byte = i < 4 ? (prefix >> (8 * i)) & 0xff : static_cast<unsigned char>(data[i - 4]);
    last |= static_cast<std::uint64_t>(byte) << (8 * (i - off));
  }
  s.Word(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace applier
