/*
 * Parses a UUID text into 16 bytes, rearranges them from the NVMe 1.3 order to the native one and
 * prints them as lower-case text. Parse strips the wrapping first, so that one loop reads both the
 * dashed and the bare digits.
 */
#include "pkg/util/disk/nvme.h"

#include <strings.h>

#include <array>
#include <cstdint>

#include "pkg/ascii/ascii.h"
#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace util::disk {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The array is meaningful only when the error is empty, as a bad digit returns it half filled.
errors::Result<std::array<std::uint8_t, 16>> Parse(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  // The length alone picks the form: 45 is the 9-character prefix plus 36, and 38 is 36 plus two
  // braces.
  if (s.size() == 45) {
    if (!ascii::HasPrefixFold(s, "urn:uuid:")) {
      return {out, errors::New(strfmt::Format("invalid urn prefix: %q", s.substr(0, 9)))};
    }
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return {out, errors::New("invalid bracketed UUID format")};
    s = s.substr(1, 36);
  } else if (s.size() != 36 && s.size() != 32) {
    return {out, errors::New(strfmt::Format("invalid UUID length: %d", s.size()))};
  }
  bool dashed = s.size() == 36;
  if (dashed && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) {
    return {out, errors::New("invalid UUID format")};
  }
  std::size_t i = 0;
  for (std::size_t b = 0; b < 16; ++b) {
    // Dashes sit only before bytes 4, 6, 8 and 10. With them skipped, 16 pairs end exactly at 36
    // or 32 characters, so s[i + 1] stays in range.
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) ++i;
    int hi = Hex(s[i]), lo = Hex(s[i + 1]);
    if (hi < 0 || lo < 0) return {out, errors::New("invalid UUID format")};
    out[b] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return {out, {}};
}

}  // namespace

errors::Result<std::string> GetNativeFromNvme13UUID(std::string_view uuid) {
  auto [in, err] = Parse(uuid);
  if (err) return {"", errors::Errorf("failed to parse UUID %s: %w", std::string(uuid), err)};
  std::array<std::uint8_t, 16> out;
  auto hi = [&in = in](int i) { return in[i] >> 4; };  // clang 14 captures no structured binding implicitly
  auto lo = [&in = in](int i) { return in[i] & 15; };
  // The high digit of byte 11 moves to the front of the eight digits and the others shift, except
  // the last: 8c 9d ae bf becomes b8 c9 da ef.
  out[0] = static_cast<std::uint8_t>(hi(11) << 4 | hi(8));
  out[1] = static_cast<std::uint8_t>(lo(8) << 4 | hi(9));
  out[2] = static_cast<std::uint8_t>(lo(9) << 4 | hi(10));
  out[3] = static_cast<std::uint8_t>(lo(10) << 4 | lo(11));
  for (int i = 0; i < 4; ++i) out[4 + i] = in[12 + i];
  // The first eight input bytes keep their order and become the last eight.
  for (int i = 0; i < 8; ++i) out[8 + i] = in[i];
  // Viewed as a string because %x prints a string's bytes as two digits each, keeping leading
  // zeros.
  std::string_view b(reinterpret_cast<const char*>(out.data()), out.size());
  return {strfmt::Format("%x-%x-%x-%x-%x", b.substr(0, 4), b.substr(4, 2), b.substr(6, 2), b.substr(8, 2), b.substr(10)),
          {}};
}

}  // namespace util::disk
