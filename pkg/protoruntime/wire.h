// Wire-format primitives shared by every schema module's generated code and by the Kubernetes
// object layer. Each schema module passes its own error values, so that callers can tell the
// modules' errors apart by identity. Input is never read past its end, and no length read from the
// input is trusted before it has been checked against what is left.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "pkg/errors/errors.h"

namespace protoruntime {

// The three error values each schema module makes once.
struct WireErrors {
  const errors::Error& negativeLength;      // "proto: negative length found during unmarshaling"
  const errors::Error& integerOverflow;     // "proto: integer overflow"
  const errors::Error& unexpectedGroupEnd;  // "proto: unexpected end of group"
};

// A writer was handed a buffer smaller than the message's size: a caller fault, reported through
// the assertion rather than written past.
[[noreturn]] void BufferTooSmall();

// Number of bytes of v as a varint, 1 to 10.
inline std::size_t SizeVarint(std::uint64_t v) { return (std::bit_width(v | 1) + 6) / 7; }

// Copies n bytes from src to dst; short copies (most texts of a record) without a library call.
[[gnu::always_inline]] inline void CopyBytes(std::uint8_t* dst, const void* src, std::size_t n) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  if (n <= 16) {
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + n - 4, &b, 4);
    } else {
      for (std::size_t k = 0; k < n; ++k) dst[k] = s[k];
    }
    return;
  }
  std::memcpy(dst, s, n);
}

// Writes v as a varint into the SizeVarint(v) bytes just before end; returns their first position.
[[gnu::always_inline]] inline std::size_t EncodeVarint(std::uint8_t* buf, std::size_t end, std::uint64_t v) {
  std::size_t p = end - SizeVarint(v);
  std::size_t base = p;
  while (v >= 0x80) {
    buf[p++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[p] = static_cast<std::uint8_t>(v);
  return base;
}

// A varint decoded by DecodeVarint: its value and length (returned in registers).
struct DecodedVarint {
  std::uint64_t value;
  std::size_t length;  // 0 when the input ends first, 11 when a tenth byte continues
};

// Decodes a varint of at most ten bytes from the `left` bytes at p. Of a tenth byte only the
// lowest bit counts.
[[gnu::noinline]] inline DecodedVarint DecodeVarint(const std::uint8_t* p, std::size_t left) {
  const std::size_t n = left < 10 ? left : 10;
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t b = p[k];
    v |= (b & 0x7f) << (7 * k);
    if (b < 0x80) return {v, k + 1};
  }
  return {0, n == 10 ? 11u : 0u};
}

// Reads a varint at i and advances i past it. Of a tenth byte only the lowest bit counts; an
// eleventh byte is integerOverflow, input that ends first is the end-of-input error.
[[gnu::always_inline]] inline errors::Error ReadVarint(std::span<const std::uint8_t> d, std::size_t& i,
                                                       std::uint64_t& out, const errors::Error& integerOverflow) {
  if (i < d.size() && d[i] < 0x80) [[likely]] {
    out = d[i++];
    return {};
  }
  const DecodedVarint r = DecodeVarint(d.data() + i, i < d.size() ? d.size() - i : 0);
  if (r.length - 1 < 10) [[likely]] {
    out = r.value;
    i += r.length;
    return {};
  }
  return r.length == 0 ? errors::ErrUnexpectedEOF : integerOverflow;
}

// Reads a length varint at i and checks the field it announces against the input: a negative
// length or an end that overflows is negativeLength, an end past the input the end-of-input error.
// On success i is the field's first byte and end the position after its last.
[[gnu::always_inline]] inline errors::Error ReadLengthDelimited(std::span<const std::uint8_t> d, std::size_t& i,
                                                                std::size_t& end, const WireErrors& e) {
  if (i < d.size() && d[i] < 0x80 && d[i] <= d.size() - i - 1) [[likely]] {
    end = i + 1 + d[i];
    ++i;
    return {};
  }
  std::uint64_t raw = 0;
  if (auto err = ReadVarint(d, i, raw, e.integerOverflow)) return err;
  auto length = static_cast<std::int64_t>(raw);
  if (length < 0) return e.negativeLength;
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - i) return e.negativeLength;
  if (i + raw > d.size()) return errors::ErrUnexpectedEOF;
  end = i + static_cast<std::size_t>(raw);
  return {};
}

// Reads eight bytes little-endian at i (a double's bits, a fixed 64-bit number).
inline errors::Error ReadFixed64(std::span<const std::uint8_t> d, std::size_t& i, std::uint64_t& out) {
  if (d.size() - i < 8) return errors::ErrUnexpectedEOF;
  std::uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | d[i + k];
  i += 8;
  out = v;
  return {};
}

// Stores v's eight bytes little-endian at buf[p].
inline void PutFixed64(std::uint8_t* buf, std::size_t p, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) buf[p + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// How many fields from `from` to the end of d bear `tag` (the tag of the field at `from`): the
// length a list is reserved for before its first element is read. The walk stops at anything it
// cannot step over (groups, bad lengths); the count is a hint, never more than d's fields.
inline std::size_t CountFields(std::span<const std::uint8_t> d, std::size_t from, std::uint64_t tag) {
  std::size_t count = 0;
  std::size_t i = from;
  auto varint = [&](std::uint64_t& v) {
    if (i >= d.size()) return false;
    if (d[i] < 0x80) {
      v = d[i++];
      return true;
    }
    const DecodedVarint r = DecodeVarint(d.data() + i, d.size() - i);
    v = r.value;
    i += r.length;
    return r.length - 1 < 10;
  };
  std::uint64_t t = 0, v = 0;
  while (varint(t)) {
    count += t == tag;
    switch (t & 7) {
      case 0:
        if (!varint(v)) return count;
        break;
      case 1:
        i += 8;
        break;
      case 2:
        if (!varint(v) || v > d.size() - i) return count;
        i += static_cast<std::size_t>(v);
        break;
      case 5:
        i += 4;
        break;
      default:
        return count;
    }
  }
  return count;
}

// The skip routine: the length of the field that starts d (a whole group with its nested fields
// and its end tag included). The fixed-size and length-delimited steps do not test the input's
// end, so the length may exceed d; the caller compares it with what is left. A group's end tag
// closes it whatever its field number.
inline errors::Result<std::int64_t> Skip(std::span<const std::uint8_t> d, const WireErrors& e) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::size_t i = 0;
  std::int64_t depth = 0;
  while (i < d.size()) {
    std::uint64_t tag = 0;
    if (auto err = ReadVarint(d, i, tag, e.integerOverflow)) return {0, err};
    switch (tag & 7) {
      case 0: {
        std::uint64_t ignored = 0;
        if (auto err = ReadVarint(d, i, ignored, e.integerOverflow)) return {0, err};
        break;
      }
      case 1:
        i += 8;
        break;
      case 2: {
        std::uint64_t raw = 0;
        if (auto err = ReadVarint(d, i, raw, e.integerOverflow)) return {0, err};
        if (static_cast<std::int64_t>(raw) < 0) return {0, e.negativeLength};
        if (raw > kMax - i) return {0, e.negativeLength};
        i += static_cast<std::size_t>(raw);
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return {0, e.unexpectedGroupEnd};
        --depth;
        break;
      case 5:
        i += 4;
        break;
      default:
        return {0, errors::New("proto: illegal wireType " + std::to_string(tag & 7))};
    }
    if (depth == 0) return {static_cast<std::int64_t>(i), {}};
  }
  return {0, errors::ErrUnexpectedEOF};
}

}  // namespace protoruntime
