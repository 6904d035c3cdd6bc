// IPv4/IPv6 address values and address-with-prefix values, as the network modules pass them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/strfmt/strfmt.h"

namespace ipaddr {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address; default-constructed it holds none.
class Addr {
 public:
  Addr() = default;
  static Addr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // From 4 or 16 bytes in network order; any other length gives no address.
  static Addr FromBytes(const std::uint8_t* p, std::size_t n);
  // Dotted-quad IPv4 or textual IPv6; nullopt when the text is not an address.
  static std::optional<Addr> Parse(std::string_view text);

  bool Valid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool IsUnspecified() const;
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return len_; }
  // Textual form; "<nil>" when there is no address.
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) { return a.len_ == b.len_ && a.b_ == b.b_; }
  friend bool operator!=(const Addr& a, const Addr& b) { return !(a == b); }

 private:
  std::array<std::uint8_t, 16> b_{};
  std::uint8_t len_ = 0;
};

// An address together with a prefix length; the address is kept as written (a host address, not
// the network address).
struct Prefix {
  Addr IP;
  int Bits = 0;

  // "10.0.0.5/24"; nullopt when the text is not an address with a valid prefix length.
  static std::optional<Prefix> ParseCIDR(std::string_view text);
  // The network mask of the prefix length, in the address's family.
  Addr Mask() const;
  // The IPv4 broadcast address of the network; no address for IPv6.
  Addr Broadcast() const;
  std::string String() const;  // "10.0.0.5/24"
};

// Prefix length of a contiguous mask; -1 when the mask is not contiguous or not an address.
int MaskBits(const Addr& mask);

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Addr& a);
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Prefix& p);

}  // namespace ipaddr
