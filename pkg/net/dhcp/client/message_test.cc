/*
 * Checks message coding and the domain search list from both sides: values are encoded and decoded
 * again, and wire bytes are built or patched by hand where the encoder would not produce the
 * wanted form. Patching relies on the fixed offsets of the frame: 44 for sname, 108 for file, 236
 * for the cookie and 240 for the first option. The rejection tests ask only that an error is
 * reported, not which one.
 */
#include <gtest/gtest.h>

#include "pkg/net/dhcp/client/dnssearch.h"
#include "pkg/net/dhcp/client/message.h"

namespace dhcp::client {
namespace {

// Taking ints lets option codes, numbers and characters stand in one list without a cast for each.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(DhcpMessage, RoundTripKeepsFieldsAndOptions) {
  Message m;
  m.OpCode = OpReply;
  m.TransactionID = 0xdeadbeef;
  m.Flags = FlagBroadcast;
  m.YourIPAddr = ipaddr::Addr::V4(10, 1, 2, 3);
  // The other ten bytes of the array become zero; HWAddrLen keeps its default of 6, so
  // HardwareAddr later returns just these six.
  m.ClientHWAddr = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  m.SetOption({OptionDHCPMessageType, {MessageTypeOffer}});
  m.SetOption({OptionSubnetMask, Bytes({255, 255, 255, 0})});
  m.SetOption({OptionRouter, Bytes({10, 1, 2, 1, 10, 1, 2, 254})});
  m.SetOption(OptLeaseTime(600));
  std::vector<std::uint8_t> longValue(300, 'x');  // split into two instances on the wire
  m.SetOption({OptionDomainSearch, longValue});

  auto [d, err] = Decode(m.Encode());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d.TransactionID, 0xdeadbeefu);
  EXPECT_EQ(d.Type(), MessageTypeOffer);
  EXPECT_EQ(d.YourIPAddr.String(), "10.1.2.3");
  EXPECT_EQ(d.SubnetMask().String(), "255.255.255.0");
  ASSERT_EQ(d.Router().size(), 2u);
  EXPECT_EQ(d.Router()[1].String(), "10.1.2.254");
  EXPECT_EQ(d.IPAddressLeaseTime(), 600u);
  // Equality with the 300 bytes shows that the instances of 255 and 45 bytes were joined in order.
  EXPECT_EQ(d.GetOption(OptionDomainSearch)->Data, longValue);
  EXPECT_EQ(d.HardwareAddr(), Bytes({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}));
}

TEST(DhcpMessage, DecodeRejectsTruncatedAndBadInput) {
  Message m;
  m.SetOption({OptionDHCPMessageType, {MessageTypeAck}});
  auto wire = m.Encode();
  EXPECT_TRUE(Decode(std::span(wire).first(200)).second);  // shorter than the fixed part
  auto bad = wire;
  // Offset 236 is the first cookie byte; the length stays valid, so the cookie check is what
  // fails.
  bad[236] = 0;  // magic cookie
  EXPECT_TRUE(Decode(bad).second);
  // An option whose length runs past the end of the message.
  auto over = std::vector<std::uint8_t>(wire.begin(), wire.begin() + 240);
  // The option claims 8 bytes but only 2 follow. The vector was cut at 240, so no padding from
  // Encode can make up the rest.
  over.insert(over.end(), {OptionRouter, 8, 10, 0});
  EXPECT_TRUE(Decode(over).second);
  // A malformed router option (not a multiple of four bytes) yields no routers.
  Message r;
  // Three bytes pass Decode, which does not judge values; Router() is what turns them down.
  r.SetOption({OptionRouter, Bytes({10, 0, 0})});
  EXPECT_TRUE(Decode(r.Encode()).first.Router().empty());
}

TEST(DhcpMessage, OverloadedFileFieldCarriesOptions) {
  Message m;
  // Value 1 hands over the file area only, so sname is still read as text.
  m.SetOption({OptionOverload, {1}});
  auto wire = m.Encode();
  // Router option placed in the file area (offset 108).
  std::vector<std::uint8_t> opt = Bytes({OptionRouter, 4, 192, 168, 0, 1, OptionEnd});
  // The end option stops the parser inside the area, before the zeros that fill the rest of it.
  std::copy(opt.begin(), opt.end(), wire.begin() + 108);
  auto [d, err] = Decode(wire);
  ASSERT_FALSE(err);
  ASSERT_EQ(d.Router().size(), 1u);
  EXPECT_EQ(d.Router()[0].String(), "192.168.0.1");
  // An area that carries options is not also read as text, so the name stays empty.
  EXPECT_EQ(d.BootFileName, "");
}

TEST(DhcpMessage, ServerTextIsEscapedWhenPrinted) {
  // sname and file come from the server: printed raw they could start forged log lines.
  std::vector<std::uint8_t> wire = [] {
    Message m;
    m.OpCode = OpReply;
    m.SetOption({OptionDHCPMessageType, {MessageTypeAck}});
    return m.Encode();
  }();
  const std::string sname = "srv\nI1216 forged line", file = "boot\\x\r\x01";
  // Both texts are shorter than their fields, and the zeros left by Encode terminate them.
  std::copy(sname.begin(), sname.end(), wire.begin() + 44);
  std::copy(file.begin(), file.end(), wire.begin() + 108);
  auto [d, err] = Decode(wire);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d.ServerHostName, sname);  // the message itself keeps the bytes
  std::string text = strfmt::Format("%+v", d);
  EXPECT_EQ(text.find_first_of("\r\n\x01"), std::string::npos) << text;
  // The backslash from the input must come out doubled, so that it cannot be mistaken for the
  // start of an escape.
  EXPECT_NE(text.find("ServerHostName:srv\\nI1216 forged line BootFileName:boot\\\\x\\r\\x01 "), std::string::npos)
      << text;
}

TEST(DhcpDomainSearch, DecodesCompressedList) {
  // RFC 3397 example: eng.apple.com. and marketing.apple.com. with a pointer to offset 4.
  auto data = Bytes({3, 'e', 'n', 'g', 5, 'a', 'p', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                     9, 'm', 'a', 'r', 'k', 'e', 't', 'i', 'n', 'g', 0xC0, 4});
  // The second name starts at offset 15. Its pointer leads back to 4, where "apple.com" begins,
  // and the list goes on behind the pointer at 27, which is the end of the data.
  auto [names, err] = DecodeDomainSearch(data);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(names, (std::vector<std::string>{"eng.apple.com", "marketing.apple.com"}));
  auto enc = EncodeDomainSearch({"a.example", "b"});
  EXPECT_EQ(DecodeDomainSearch(enc).first, (std::vector<std::string>{"a.example", "b"}));
  EXPECT_TRUE(DecodeDomainSearch({}).first.empty());
}

TEST(DhcpDomainSearch, RejectsHostileInput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  std::vector<std::uint8_t> longName;
  for (int i = 0; i < 5; i++) {
    // 63 is the longest length that leaves the two top bits clear. Each label takes 64 bytes on
    // the wire, so the fourth brings the name to 256 and over the limit of 255.
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  // In "loop through label" the first jump, from 2 to 0, is allowed; reading the label again leads
  // to the same pointer, whose target 0 is no longer below the limit of 0. In "two-step loop" the
  // name at 3 already fails at its pointer to 6, which leads forward.
  std::vector<Case> cases = {
      {"self pointer", Bytes({0xC0, 0})},
      {"forward pointer", Bytes({0xC0, 2, 1, 'a', 0})},
      {"loop through label", Bytes({1, 'a', 0xC0, 0})},
      {"two-step loop", Bytes({1, 'a', 0, 1, 'b', 0xC0, 6, 0xC0, 3})},
      {"truncated label", Bytes({5, 'a', 'b'})},
      {"missing terminator", Bytes({1, 'a'})},
      {"truncated pointer", Bytes({1, 'a', 0, 0xC0})},
      {"extended label type", Bytes({0x41, 'a', 0})},
      {"name longer than 255", longName},
  };
  for (const auto& c : cases) {
    auto [names, err] = DecodeDomainSearch(c.data);
    EXPECT_TRUE(err) << c.name;
  }
}

}  // namespace
}  // namespace dhcp::client
