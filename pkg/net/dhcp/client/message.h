// DHCPv4 messages (the BOOTP frame with its options): encoding, strict decoding and the typed
// option accessors a client needs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/net/ipaddr/ipaddr.h"

namespace dhcp::client {

enum MessageType : std::uint8_t {
  MessageTypeNone = 0,
  MessageTypeDiscover = 1,
  MessageTypeOffer = 2,
  MessageTypeRequest = 3,
  MessageTypeDecline = 4,
  MessageTypeAck = 5,
  MessageTypeNak = 6,
  MessageTypeRelease = 7,
  MessageTypeInform = 8,
};
std::string MessageTypeName(MessageType t);

enum OptionCode : std::uint8_t {
  OptionPad = 0,
  OptionSubnetMask = 1,
  OptionRouter = 3,
  OptionDomainNameServer = 6,
  OptionDomainName = 15,
  OptionBroadcastAddress = 28,
  OptionNTPServers = 42,
  OptionRequestedIPAddress = 50,
  OptionIPAddressLeaseTime = 51,
  OptionOverload = 52,
  OptionDHCPMessageType = 53,
  OptionServerIdentifier = 54,
  OptionParameterRequestList = 55,
  OptionMessage = 56,
  OptionMaximumDHCPMessageSize = 57,
  OptionClientIdentifier = 61,
  OptionDomainSearch = 119,
  OptionEnd = 255,
};

struct Option {
  std::uint8_t Code = 0;
  std::vector<std::uint8_t> Data;
};

// Option 51 with a lease time in seconds.
Option OptLeaseTime(std::uint32_t seconds);
// An option whose value is the given bytes (e.g. 61 with a text identifier).
Option OptGeneric(std::uint8_t code, std::vector<std::uint8_t> data);

constexpr std::uint8_t OpRequest = 1;
constexpr std::uint8_t OpReply = 2;
constexpr std::uint16_t FlagBroadcast = 0x8000;

struct Message {
  std::uint8_t OpCode = OpRequest;
  std::uint8_t HWType = 1;  // Ethernet
  std::uint8_t HWAddrLen = 6;
  std::uint8_t HopCount = 0;
  std::uint32_t TransactionID = 0;
  std::uint16_t NumSeconds = 0;
  std::uint16_t Flags = 0;
  ipaddr::Addr ClientIPAddr = ipaddr::Addr::V4(0, 0, 0, 0);
  ipaddr::Addr YourIPAddr = ipaddr::Addr::V4(0, 0, 0, 0);
  ipaddr::Addr ServerIPAddr = ipaddr::Addr::V4(0, 0, 0, 0);
  ipaddr::Addr GatewayIPAddr = ipaddr::Addr::V4(0, 0, 0, 0);
  std::array<std::uint8_t, 16> ClientHWAddr{};
  std::string ServerHostName;
  std::string BootFileName;
  // In wire order; decoding merges repeated instances of a code into one (long options).
  std::vector<Option> Options;

  std::vector<std::uint8_t> Encode() const;
  // Sets (replaces) an option.
  void SetOption(Option o);
  const Option* GetOption(std::uint8_t code) const;

  MessageType Type() const;
  std::vector<std::uint8_t> HardwareAddr() const;
  ipaddr::Addr SubnetMask() const;  // no address when absent or malformed
  ipaddr::Addr ServerIdentifier() const;
  std::vector<ipaddr::Addr> Router() const;
  std::vector<ipaddr::Addr> DNS() const;
  std::vector<ipaddr::Addr> NTPServers() const;
  // Lease time in seconds (option 51), nullopt when absent or malformed.
  std::optional<std::uint32_t> IPAddressLeaseTime() const;
  std::string ServerMessage() const;  // option 56, as the server sent it

  // One line: type, transaction, addresses and options.
  std::string Summary() const;
};

// Parses a message received from the network. Every length is checked against the input.
errors::Result<Message> Decode(std::span<const std::uint8_t> in);

// Prints the server-supplied texts (sname, file) escaped, so that they stay on one line.
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Message& m);

}  // namespace dhcp::client
