/*
 * Converts DHCPv4 messages to wire bytes and back. Encode writes the fixed part, the magic cookie,
 * the options and an end mark; Decode reads the same layout by offset and passes up to three areas
 * to one option parser, which gathers their values by code in Options. The typed accessors look
 * their option up on each call and check its length only then, so a malformed value shows up as an
 * empty result there and not as a decoding error. The printing code shows option values in hex.
 */
#include "pkg/net/dhcp/client/message.h"

#include <algorithm>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace dhcp::client {
namespace {

// The fixed part is 28 bytes of header and addresses, 16 of hardware address, 64 of server name
// and 128 of file name: 28 + 16 + 64 + 128 = 236. The cookie starts right after it.
constexpr std::size_t kFixedLen = 236;
constexpr std::uint8_t kMagic[4] = {99, 130, 83, 99};

void PutU16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void PutU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  PutU16(b, static_cast<std::uint16_t>(v >> 16));
  PutU16(b, static_cast<std::uint16_t>(v));
}
void PutAddr(std::vector<std::uint8_t>& b, const ipaddr::Addr& a) {
  if (a.Is4()) b.insert(b.end(), a.data(), a.data() + 4);
  else b.insert(b.end(), 4, 0);
}
// Appends exactly `n` bytes whatever the text length, so that the fields behind it keep their
// offsets. A 70-byte name in the 64-byte field becomes 63 bytes and one zero. `n` must be at least
// 1, or n - 1 would wrap.
void PutFixedText(std::vector<std::uint8_t>& b, const std::string& s, std::size_t n) {
  std::size_t k = std::min(s.size(), n - 1);  // keep a terminating zero
  b.insert(b.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k));
  b.insert(b.end(), n - k, 0);
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte promotes to a signed int, where a top byte of
// 0x80 or more would reach the sign bit. The caller must have checked that four bytes are there.
std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
// The search stops at `n` as well, since a sender may fill the field without leaving a terminating
// zero.
std::string GetFixedText(const std::uint8_t* p, std::size_t n) {
  std::size_t k = 0;
  while (k < n && p[k] != 0) k++;
  return std::string(reinterpret_cast<const char*>(p), k);
}

// Appends the options of one area to `opts`; instances of a code seen before are concatenated
// (RFC 3396). Stops at the end option or the end of the area.
errors::Error ParseOptions(const std::uint8_t* p, std::size_t n, std::vector<Option>& opts) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t code = p[i++];
    // A pad is a single byte with no length byte behind it, so it has to be handled before the
    // length is read.
    if (code == OptionPad) continue;
    if (code == OptionEnd) return {};
    if (i >= n) return errors::New("dhcpv4: option without length");
    std::size_t len = p[i++];
    // Since i never exceeds n here, n - i cannot wrap. With 2 bytes left, a length of 8 is refused
    // before anything is copied.
    if (len > n - i) return errors::Errorf("dhcpv4: option %d longer than the message", code);
    auto it = std::find_if(opts.begin(), opts.end(), [&](const Option& o) { return o.Code == code; });
    // New codes go to the end, which keeps the order of first appearance. The iterator is taken
    // afresh because push_back may move the elements. As `opts` is shared between areas, a value
    // begun in one area continues in the next.
    if (it == opts.end()) opts.push_back(Option{code, {}}), it = opts.end() - 1;
    it->Data.insert(it->Data.end(), p + i, p + i + len);
    i += len;
  }
  return {};
}

std::vector<ipaddr::Addr> AddrList(const Option* o) {
  std::vector<ipaddr::Addr> out;
  // A list with stray bytes is dropped whole: 7 bytes give no address, not one address and a
  // remainder.
  if (!o || o->Data.empty() || o->Data.size() % 4 != 0) return out;
  for (std::size_t i = 0; i < o->Data.size(); i += 4) out.push_back(ipaddr::Addr::FromBytes(&o->Data[i], 4));
  return out;
}

ipaddr::Addr SingleAddr(const Option* o) {
  if (!o || o->Data.size() != 4) return {};
  return ipaddr::Addr::FromBytes(o->Data.data(), 4);
}

std::string HexColon(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); i++) s += strfmt::Format(i ? ":%02x" : "%02x", b[i]);
  return s;
}

}  // namespace

std::string MessageTypeName(MessageType t) {
  // Indexed by the numeric value, so the order must follow MessageType. A type of 9 is past the
  // end and prints as UNKNOWN(9).
  static const char* names[] = {"NONE", "DISCOVER", "OFFER", "REQUEST", "DECLINE", "ACK", "NAK", "RELEASE", "INFORM"};
  if (t < std::size(names)) return names[t];
  return strfmt::Format("UNKNOWN(%d)", static_cast<int>(t));
}

Option OptLeaseTime(std::uint32_t seconds) {
  Option o{OptionIPAddressLeaseTime, {}};
  PutU32(o.Data, seconds);
  return o;
}

Option OptGeneric(std::uint8_t code, std::vector<std::uint8_t> data) { return Option{code, std::move(data)}; }

std::vector<std::uint8_t> Message::Encode() const {
  std::vector<std::uint8_t> b;
  b.reserve(300);
  b.push_back(OpCode);
  b.push_back(HWType);
  b.push_back(HWAddrLen);
  b.push_back(HopCount);
  PutU32(b, TransactionID);
  PutU16(b, NumSeconds);
  PutU16(b, Flags);
  PutAddr(b, ClientIPAddr);
  PutAddr(b, YourIPAddr);
  PutAddr(b, ServerIPAddr);
  PutAddr(b, GatewayIPAddr);
  // All 16 bytes go out whatever HWAddrLen says, because the server name has to start at offset
  // 44.
  b.insert(b.end(), ClientHWAddr.begin(), ClientHWAddr.end());
  PutFixedText(b, ServerHostName, 64);
  PutFixedText(b, BootFileName, 128);
  b.insert(b.end(), std::begin(kMagic), std::end(kMagic));
  for (const auto& o : Options) {
    // Values longer than 255 bytes are split into several instances (RFC 3396).
    std::size_t off = 0;
    // The body runs at least once, so an option with an empty value is still written, as its code
    // and a zero length. A 300-byte value becomes instances of 255 and 45 bytes, which
    // ParseOptions joins again.
    do {
      std::size_t len = std::min<std::size_t>(255, o.Data.size() - off);
      b.push_back(o.Code);
      b.push_back(static_cast<std::uint8_t>(len));
      b.insert(b.end(), o.Data.begin() + static_cast<std::ptrdiff_t>(off),
               o.Data.begin() + static_cast<std::ptrdiff_t>(off + len));
      off += len;
    } while (off < o.Data.size());
  }
  b.push_back(OptionEnd);
  // Pad to the minimum BOOTP size some relays and servers insist on.
  if (b.size() < 300) b.resize(300, 0);
  return b;
}

errors::Result<Message> Decode(std::span<const std::uint8_t> in) {
  Message m;
  // With at least 240 bytes present, the fixed offsets read below are all in range; 239 bytes are
  // refused. On this and the later errors the returned message is only partly filled.
  if (in.size() < kFixedLen + 4) return {m, errors::Errorf("dhcpv4: message too short (%d bytes)", in.size())};
  const std::uint8_t* p = in.data();
  m.OpCode = p[0];
  m.HWType = p[1];
  m.HWAddrLen = p[2];
  m.HopCount = p[3];
  m.TransactionID = GetU32(p + 4);
  m.NumSeconds = GetU16(p + 8);
  m.Flags = GetU16(p + 10);
  m.ClientIPAddr = ipaddr::Addr::FromBytes(p + 12, 4);
  m.YourIPAddr = ipaddr::Addr::FromBytes(p + 16, 4);
  m.ServerIPAddr = ipaddr::Addr::FromBytes(p + 20, 4);
  m.GatewayIPAddr = ipaddr::Addr::FromBytes(p + 24, 4);
  std::copy(p + 28, p + 44, m.ClientHWAddr.begin());
  if (!std::equal(std::begin(kMagic), std::end(kMagic), p + kFixedLen))
    return {m, errors::New("dhcpv4: bad magic cookie")};
  if (auto err = ParseOptions(p + kFixedLen + 4, in.size() - kFixedLen - 4, m.Options)) return {m, err};
  // Option overload: the file and sname areas carry options too (file first, RFC 2131 4.1).
  std::uint8_t overload = 0;
  // The value is copied out at once because parsing another area may grow Options and leave `o`
  // dangling. It is read only here, so an overload option inside the file area does not change
  // which areas are parsed. Bit 1 selects file and bit 2 sname; 3 selects both.
  if (auto* o = m.GetOption(OptionOverload); o && o->Data.size() == 1) overload = o->Data[0];
  if (overload & 1) {
    if (auto err = ParseOptions(p + 108, 128, m.Options)) return {m, err};
  } else {
    // Without the overload bit the area is plain text, so its bytes must not be parsed as options.
    m.BootFileName = GetFixedText(p + 108, 128);
  }
  if (overload & 2) {
    if (auto err = ParseOptions(p + 44, 64, m.Options)) return {m, err};
  } else {
    m.ServerHostName = GetFixedText(p + 44, 64);
  }
  return {m, {}};
}

void Message::SetOption(Option o) {
  for (auto& x : Options) {
    if (x.Code == o.Code) {
      // Replacing in place keeps the option's position in the wire order.
      x = std::move(o);
      return;
    }
  }
  Options.push_back(std::move(o));
}

// The pointer leads into Options: it must not be used after an option is added or the message is
// gone.
const Option* Message::GetOption(std::uint8_t code) const {
  for (const auto& o : Options)
    if (o.Code == code) return &o;
  return nullptr;
}

MessageType Message::Type() const {
  auto* o = GetOption(OptionDHCPMessageType);
  // One byte of any value is accepted, so the result may lie outside the named types;
  // MessageTypeName copes with that.
  if (!o || o->Data.size() != 1) return MessageTypeNone;
  return static_cast<MessageType>(o->Data[0]);
}

std::vector<std::uint8_t> Message::HardwareAddr() const {
  // Decode stores HWAddrLen as received, so it can be as high as 255, while the array holds 16
  // bytes.
  std::size_t n = std::min<std::size_t>(HWAddrLen, ClientHWAddr.size());
  return {ClientHWAddr.begin(), ClientHWAddr.begin() + static_cast<std::ptrdiff_t>(n)};
}

ipaddr::Addr Message::SubnetMask() const { return SingleAddr(GetOption(OptionSubnetMask)); }
ipaddr::Addr Message::ServerIdentifier() const { return SingleAddr(GetOption(OptionServerIdentifier)); }
std::vector<ipaddr::Addr> Message::Router() const { return AddrList(GetOption(OptionRouter)); }
std::vector<ipaddr::Addr> Message::DNS() const { return AddrList(GetOption(OptionDomainNameServer)); }
std::vector<ipaddr::Addr> Message::NTPServers() const { return AddrList(GetOption(OptionNTPServers)); }

std::optional<std::uint32_t> Message::IPAddressLeaseTime() const {
  auto* o = GetOption(OptionIPAddressLeaseTime);
  if (!o || o->Data.size() != 4) return std::nullopt;
  return GetU32(o->Data.data());
}

std::string Message::ServerMessage() const {
  auto* o = GetOption(OptionMessage);
  // Built from the stored length, so zero bytes inside the text are kept. Nothing is escaped here;
  // that is left to whoever prints it.
  return o ? std::string(o->Data.begin(), o->Data.end()) : std::string();
}

std::string Message::Summary() const {
  std::string s = strfmt::Format("%s xid=0x%08x op=%d flags=0x%04x ciaddr=%v yiaddr=%v siaddr=%v giaddr=%v chaddr=%s",
                                 MessageTypeName(Type()), TransactionID, OpCode, Flags, ClientIPAddr, YourIPAddr,
                                 ServerIPAddr, GatewayIPAddr, HexColon(HardwareAddr()));
  s += " options=[";
  for (std::size_t i = 0; i < Options.size(); i++) {
    const auto& o = Options[i];
    if (i) s += ' ';
    s += strfmt::Format("%d:", o.Code);
    // Values in hex: never raw bytes from the network in the trace.
    s += strfmt::Format("%x", std::string(o.Data.begin(), o.Data.end()));
  }
  s += "]";
  return s;
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Message& m) {
  std::vector<std::string> opts;
  for (const auto& o : m.Options)
    opts.push_back(strfmt::Format("%d:%x", o.Code, std::string(o.Data.begin(), o.Data.end())));
  strfmt::PrintFields(out, s,
                      {{"OpCode", m.OpCode},
                       {"HWType", m.HWType},
                       {"HopCount", m.HopCount},
                       {"TransactionID", m.TransactionID},
                       {"NumSeconds", m.NumSeconds},
                       {"Flags", m.Flags},
                       {"ClientHWAddr", HexColon(m.HardwareAddr())},
                       {"ClientIPAddr", m.ClientIPAddr},
                       {"YourIPAddr", m.YourIPAddr},
                       {"ServerIPAddr", m.ServerIPAddr},
                       {"GatewayIPAddr", m.GatewayIPAddr},
                       {"ServerHostName", strfmt::Escape(m.ServerHostName)},
                       {"BootFileName", strfmt::Escape(m.BootFileName)},
                       {"Options", opts}});
}

}  // namespace dhcp::client
