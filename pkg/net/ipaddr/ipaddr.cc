/*
 * Parses and prints IPv4 and IPv6 addresses held as bytes in network order, and does the mask
 * arithmetic on them. Both families go through FromBytes, whose length tells them apart and whose
 * unused bytes stay zero, so addresses compare as whole arrays. ParseCIDR checks the bit count
 * against the address size, a bound that Mask relies on.
 */
#include "pkg/net/ipaddr/ipaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace ipaddr {

Addr Addr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes, 4);
}

Addr Addr::FromBytes(const std::uint8_t* p, std::size_t n) {
  Addr a;
  if (n != 4 && n != 16) return a;
  std::memcpy(a.b_.data(), p, n);
  a.len_ = static_cast<std::uint8_t>(n);
  return a;
}

std::optional<Addr> Addr::Parse(std::string_view text) {
  // No textual address is longer than this, so longer input is refused before it is copied.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);  // inet_pton needs a terminated string
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
  return std::nullopt;
}

bool Addr::IsUnspecified() const {
  if (!Valid()) return false;
  for (std::size_t i = 0; i < len_; i++)
    if (b_[i] != 0) return false;
  return true;
}

std::string Addr::String() const {
  if (!Valid()) return "<nil>";
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(Is4() ? AF_INET : AF_INET6, b_.data(), buf, sizeof buf);
  return buf;
}

std::optional<Prefix> Prefix::ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = Addr::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Three digits are enough for 128, so "0024" is refused although "024" passes as 24.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // from_chars stops at the first non-digit: "2x" gives 2, and only the end check refuses it.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (bits < 0 || bits > static_cast<int>(ip->size()) * 8) return std::nullopt;
  return Prefix{*ip, bits};
}

Addr Prefix::Mask() const {
  std::uint8_t m[16] = {};
  // For /20 this fills two bytes and sets 0xF0 in the third: 255.255.240.0.
  for (int i = 0; i < Bits; i++) m[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return Addr::FromBytes(m, IP.size());
}

Addr Prefix::Broadcast() const {
  if (!IP.Is4()) return Addr();
  Addr mask = Mask();
  std::uint8_t b[4];
  for (int i = 0; i < 4; i++) b[i] = static_cast<std::uint8_t>(IP.data()[i] | ~mask.data()[i]);
  return Addr::FromBytes(b, 4);
}

std::string Prefix::String() const { return IP.String() + "/" + std::to_string(Bits); }

int MaskBits(const Addr& mask) {
  if (!mask.Valid()) return -1;
  int bits = 0;
  bool ended = false;
  for (std::size_t i = 0; i < mask.size() * 8; i++) {
    bool set = mask.data()[i / 8] & (0x80 >> (i % 8));
    if (set && ended) return -1;
    if (set) bits++;
    else ended = true;
  }
  return bits;
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Addr& a) {
  strfmt::Spec t = s;
  if (t.verb == 'v') t.verb = 's';
  strfmt::detail::FormatString(out, t, a.String());
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Prefix& p) {
  strfmt::Spec t = s;
  if (t.verb == 'v') t.verb = 's';
  strfmt::detail::FormatString(out, t, p.String());
}

}  // namespace ipaddr
