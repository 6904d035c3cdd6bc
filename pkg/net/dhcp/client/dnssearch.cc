#include "pkg/net/dhcp/client/dnssearch.h"

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace dhcp::client {
namespace {

constexpr std::size_t kMaxNameLen = 255;  // RFC 1035, wire form

// Reads one name starting at `pos`. `next` receives the offset just after the name in the
// sequential stream (after its terminating zero or its first pointer).
errors::Error ReadName(std::span<const std::uint8_t> d, std::size_t pos, std::string* name, std::size_t* next) {
  name->clear();
  std::size_t wire = 0;  // bytes of the name in uncompressed wire form
  bool jumped = false;
  // Each pointer must lead strictly backwards from the label sequence it interrupts, so a name
  // can follow at most d.size() pointers; the length bound stops it even earlier.
  std::size_t limit = pos;
  for (;;) {
    if (pos >= d.size()) return errors::New("dhcpv4: domain search list truncated");
    std::uint8_t len = d[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= d.size()) return errors::New("dhcpv4: domain search list truncated");
      std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | d[pos + 1];
      if (!jumped) *next = pos + 2;
      if (target >= limit) return errors::New("dhcpv4: domain search list has a forward or looping pointer");
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return errors::Errorf("dhcpv4: domain search list has an unknown label type 0x%02x", len);
    wire += 1 + len;
    if (wire > kMaxNameLen) return errors::New("dhcpv4: domain name in search list too long");
    if (len == 0) {
      if (!jumped) *next = pos + 1;
      return {};
    }
    if (pos + 1 + len > d.size()) return errors::New("dhcpv4: domain search list truncated");
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(&d[pos + 1]), len);
    pos += 1 + len;
    // Pointers inside this name may only go back before its labels seen so far.
    if (!jumped) limit = pos;
  }
}

}  // namespace

errors::Result<std::vector<std::string>> DecodeDomainSearch(std::span<const std::uint8_t> data) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::string name;
    std::size_t next = pos;
    if (auto err = ReadName(data, pos, &name, &next)) return {{}, err};
    names.push_back(std::move(name));
    pos = next;  // always > pos: a name takes at least one byte
  }
  return {names, {}};
}

std::vector<std::uint8_t> EncodeDomainSearch(const std::vector<std::string>& names) {
  std::vector<std::uint8_t> out;
  for (const auto& n : names) {
    std::size_t start = 0;
    while (start < n.size()) {
      std::size_t dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), n.begin() + static_cast<std::ptrdiff_t>(start), n.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    out.push_back(0);
  }
  return out;
}

}  // namespace dhcp::client
