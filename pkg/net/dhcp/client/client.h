// A DHCPv4 client bound to one interface. A receiving task reads every reply that reaches the
// interface and hands it to the exchange waiting for its transaction ID.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/net/dhcp/client/message.h"

namespace dhcp::client {

struct ClientOptions {
  // Transmissions per exchange step; the first waits FirstTimeout for an answer, each further
  // one twice as long as the one before.
  int Transmissions = 6;
  std::chrono::milliseconds FirstTimeout = std::chrono::seconds(5);
  // Writes every message sent or received to standard error, one line each, prefixed "[dhcpv4] ".
  bool Trace = true;
};

// What one full exchange obtained.
struct Lease {
  Message Offer;
  Message ACK;
};

// A NAK answered a request (its server's message, when given, is in the text).
extern const errors::Error ErrNak;

class Client {
 public:
  virtual ~Client() = default;
  // DISCOVER, OFFER, REQUEST, ACK; `extra` is added to the DISCOVER and the REQUEST.
  virtual errors::Result<Lease> Request(const std::vector<Option>& extra) = 0;
  // A REQUEST rebuilt from `offer` (its address and server identifier), answered by an ACK or a
  // NAK of that server; gives up at `deadline` at the latest.
  virtual errors::Result<Message> RequestFromOffer(const Message& offer, const std::vector<Option>& extra,
                                                   std::chrono::steady_clock::time_point deadline) = 0;
  // One RELEASE of the lease's address to the server named in the ACK; no answer is awaited.
  virtual errors::Error Release(const Lease& lease) = 0;
  // Ends the receiving task and closes the sockets; pending exchanges fail.
  virtual errors::Error Close() = 0;
};

errors::Result<std::unique_ptr<Client>> NewClient(const std::string& ifname, const ClientOptions& opts);

}  // namespace dhcp::client
