// The domain search list option (119) with its name compression. Oracles: names stay within the
// DNS length limit, and a list whose names have no empty label encodes to bytes that decode to
// the same list.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check/check.h"
#include "pkg/net/dhcp/client/dnssearch.h"

namespace {

// Each dot-separated part holds at least one byte (the root name "" aside).
bool PlainLabels(const std::string& name) {
  if (name.empty()) return true;
  if (name.front() == '.' || name.back() == '.') return false;
  return name.find("..") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [names, err] = dhcp::client::DecodeDomainSearch({data, size});
  if (err) return 0;
  bool plain = true;
  for (const auto& n : names) {
    fuzz::Check(n.size() <= 253, "a name longer than DNS allows");
    plain = plain && PlainLabels(n);
  }
  if (!plain) return 0;
  auto [again, aerr] = dhcp::client::DecodeDomainSearch(dhcp::client::EncodeDomainSearch(names));
  fuzz::Check(!aerr, "an encoded list does not decode: " + aerr.Text());
  fuzz::Check(again == names, "decode-encode-decode changed the list");
  return 0;
}
