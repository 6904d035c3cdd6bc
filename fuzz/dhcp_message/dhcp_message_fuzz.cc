// DHCP packets as a server on the guest's network sends them. Oracles: a decoded message encodes
// to bytes that decode to the same message (the encoder keeps a terminating zero in the two text
// fields), and an offer puts no resolver line other than "nameserver" and "search" in the file.
#include <cstdint>
#include <string>

#include "fuzz/check/check.h"
#include "pkg/image/net/iface.h"
#include "pkg/net/dhcp/client/message.h"
#include "pkg/net/dhcp/dhcp.h"
#include "test/files/files.h"
#include "test/registry/fixture.h"

namespace {

bool SameOptions(const dhcp::client::Message& a, const dhcp::client::Message& b) {
  if (a.Options.size() != b.Options.size()) return false;
  for (std::size_t i = 0; i < a.Options.size(); ++i)
    if (a.Options[i].Code != b.Options[i].Code || a.Options[i].Data != b.Options[i].Data) return false;
  return true;
}

void CheckSameMessage(const dhcp::client::Message& a, const dhcp::client::Message& b) {
  fuzz::Check(a.OpCode == b.OpCode && a.HWType == b.HWType && a.HWAddrLen == b.HWAddrLen && a.HopCount == b.HopCount &&
                  a.TransactionID == b.TransactionID && a.NumSeconds == b.NumSeconds && a.Flags == b.Flags,
              "fixed header fields changed");
  fuzz::Check(a.ClientIPAddr == b.ClientIPAddr && a.YourIPAddr == b.YourIPAddr && a.ServerIPAddr == b.ServerIPAddr &&
                  a.GatewayIPAddr == b.GatewayIPAddr && a.ClientHWAddr == b.ClientHWAddr,
              "addresses changed");
  fuzz::Check(a.ServerHostName.substr(0, 63) == b.ServerHostName && a.BootFileName.substr(0, 127) == b.BootFileName,
              "text fields changed");
  fuzz::Check(SameOptions(a, b), "options changed");
}

const std::string& ResolvConf() {
  static filestest::TempDir dir("pellum-fuzz-dhcp");
  static const std::string path = dir / "resolv.conf";
  return path;
}

void CheckResolverLines(const dhcp::client::Message& offer) {
  auto [cfg, err] = dhcp::internal::offerToNetConf(offer);
  if (err) return;
  if (net::writeResolvConf(ResolvConf(), cfg)) return;  // a search domain that would break the file
  const std::string text = filestest::ReadFile(ResolvConf());
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    fuzz::Check(end != std::string::npos, "resolver file does not end its last line");
    std::string line = text.substr(start, end - start);
    fuzz::Check(line.rfind("nameserver ", 0) == 0 || line.rfind("search ", 0) == 0, "resolver line: " + line);
    start = end + 1;
    ++lines;
  }
  fuzz::Check(lines == cfg.DNSServers.size() + (cfg.DNSSearchDomains.empty() ? 0 : 1), "resolver line count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [m, err] = dhcp::client::Decode({data, size});
  if (err) return 0;
  (void)m.Summary();
  (void)m.Type();
  (void)m.HardwareAddr();
  (void)m.ServerIdentifier();
  (void)m.IPAddressLeaseTime();
  (void)m.ServerMessage();

  const auto bytes = m.Encode();
  auto [again, aerr] = dhcp::client::Decode(bytes);
  fuzz::Check(!aerr, "an encoded message does not decode: " + aerr.Text());
  CheckSameMessage(m, again);
  fuzz::Check(again.Encode() == bytes, "encoding is not stable");

  CheckResolverLines(m);
  return 0;
}
