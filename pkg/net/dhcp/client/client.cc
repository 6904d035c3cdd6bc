/*
 * Obtains, renews and releases DHCPv4 leases through a packet socket on one interface. NewClient
 * looks up the interface, opens the socket and starts a thread that decodes incoming replies and
 * queues them by transaction ID. Calling threads build a message and pass it to Exchange, which
 * registers the ID, broadcasts, and sleeps on a condition variable until a fitting reply, a
 * timeout, a receive failure or Close. One mutex guards the queues, the closed flag, the receive
 * error and the random generator, and is released around broadcasts and trace writes. Release
 * bypasses this path and sends once through an ordinary UDP socket.
 */
#include "pkg/net/dhcp/client/client.h"

#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/errors/errorf.h"
#include "pkg/net/dhcp/client/internal/conn.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/task/task.h"

namespace dhcp::client {

// NakError wraps this with %w, so errors::Is finds it although the text also carries the server's
// message.
const errors::Error ErrNak = errors::New("got DHCPNAK");

namespace {

using Clock = std::chrono::steady_clock;

const errors::Error ErrClosed = errors::New("dhcpv4: client closed");

void Trace(const char* dir, const Message& m) {
  char when[64];
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  std::size_t n = strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &t);
  // Appends microseconds: 1234567 ns past the second prints as .001234.
  snprintf(when + n, sizeof when - n, ".%06ld", ts.tv_nsec / 1000);
  std::string line = strfmt::Format("[dhcpv4] %s %s %s\n", when, dir, m.Summary());
  // One write per line so concurrent clients do not interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The server's message (option 56) ends up in log lines: escaped, it stays on one line.
errors::Error NakError(const Message& nak) {
  return errors::Errorf("%w: %s", ErrNak, strfmt::Escape(nak.ServerMessage()));
}

errors::Result<std::vector<std::uint8_t>> HardwareAddrOf(const std::string& ifname) {
  fd::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {{}, errors::Errno(errno)};
  ifreq ifr{};
  // Leaves room for the terminating NUL, which the zeroed ifr supplies: with IFNAMSIZ at 16, the
  // longest accepted name has 15 characters.
  if (ifname.size() >= IFNAMSIZ) return {{}, errors::Errno(ENODEV)};
  std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) < 0) return {{}, errors::Errno(errno)};
  const auto* p = reinterpret_cast<const std::uint8_t*>(ifr.ifr_hwaddr.sa_data);
  return {std::vector<std::uint8_t>(p, p + 6), {}};
}

// Replies queued for one transaction ID.
struct Waiter {
  std::deque<Message> replies;
};

class PacketClient final : public Client {
 public:
  PacketClient(std::string ifname, std::vector<std::uint8_t> hw, PacketConn conn, fd::Fd wake, ClientOptions opts)
      : ifname_(std::move(ifname)),
        hw_(std::move(hw)),
        conn_(std::move(conn)),
        wake_(std::move(wake)),
        opts_(opts),
        rng_(std::random_device{}()) {}
  // Joins the receiver before the members it uses go away; destroying a joinable std::thread would
  // terminate the process.
  ~PacketClient() override { Close().IgnoreError(); }

  // Starts the receiving task; a client without it cannot be used.
  errors::Error StartReceiving() {
    // The task captures this, so the object must stay at one address until Close has joined it. On
    // failure receiver_ stays unjoinable and Close skips the join.
    auto [t, err] = task::Start([this] { ReceiveLoop(); });
    if (err) return err;
    receiver_ = std::move(t);
    return {};
  }

  errors::Result<Lease> Request(const std::vector<Option>& extra) override;
  errors::Result<Message> RequestFromOffer(const Message& offer, const std::vector<Option>& extra,
                                           Clock::time_point deadline) override;
  errors::Error Release(const Lease& lease) override;
  errors::Error Close() override;

 private:
  void ReceiveLoop();
  Message NewMessage(MessageType type, std::uint32_t xid) const;
  Message NewRequestFromOffer(const Message& offer, const std::vector<Option>& extra) const;
  std::uint32_t NewXID();
  // Sends `m` and waits for a reply of one of `want` types, retransmitting on the schedule.
  errors::Result<Message> Exchange(const Message& m, std::initializer_list<MessageType> want,
                                   Clock::time_point deadline);

  const std::string ifname_;
  const std::vector<std::uint8_t> hw_;
  PacketConn conn_;
  // Close writes to it and nothing reads it, so once signalled it stays readable and a later poll
  // returns at once.
  fd::Fd wake_;
  const ClientOptions opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Exchange adds an entry and removes it on return; ReceiveLoop drops replies that find none.
  std::map<std::uint32_t, Waiter> waiters_;
  bool closed_ = false;
  std::mt19937 rng_;
  std::thread receiver_;
  // Stays set once ReceiveLoop has given up: no thread is left to receive, so later exchanges must
  // fail too.
  errors::Error receiveErr_;
};

std::uint32_t PacketClient::NewXID() {
  // mu_ is not recursive, so callers must not hold it here.
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<std::uint32_t>(rng_());
}

Message PacketClient::NewMessage(MessageType type, std::uint32_t xid) const {
  Message m;
  m.OpCode = OpRequest;
  m.TransactionID = xid;
  m.HWAddrLen = static_cast<std::uint8_t>(hw_.size());
  std::copy(hw_.begin(), hw_.end(), m.ClientHWAddr.begin());
  m.SetOption({OptionDHCPMessageType, {type}});
  return m;
}

Message PacketClient::NewRequestFromOffer(const Message& offer, const std::vector<Option>& extra) const {
  // Keeps the offer's transaction ID, which ties the REQUEST to its DISCOVER; RequestFromOffer
  // replaces it afterwards.
  Message m = NewMessage(MessageTypeRequest, offer.TransactionID);
  m.Flags = FlagBroadcast;
  m.SetOption({OptionParameterRequestList,
               {OptionSubnetMask, OptionRouter, OptionDomainNameServer, OptionDomainName, OptionBroadcastAddress,
                OptionNTPServers, OptionIPAddressLeaseTime, OptionServerIdentifier, OptionDomainSearch}});
  m.SetOption({OptionMaximumDHCPMessageSize, {0x05, 0xDC}});  // 1500
  // Reads four bytes, so the offer must hold an IPv4 address.
  m.SetOption({OptionRequestedIPAddress, {offer.YourIPAddr.data(), offer.YourIPAddr.data() + 4}});
  if (auto* sid = offer.GetOption(OptionServerIdentifier)) m.SetOption(*sid);
  for (const auto& o : extra) m.SetOption(o);
  return m;
}

errors::Result<Message> PacketClient::Exchange(const Message& m, std::initializer_list<MessageType> want,
                                               Clock::time_point deadline) {
  const std::uint32_t xid = m.TransactionID;
  // Encoded once: retransmissions carry the same ID, so a late answer to an earlier one still
  // counts.
  std::vector<std::uint8_t> wire = m.Encode();
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return {{}, ErrClosed};
  auto [it, fresh] = waiters_.try_emplace(xid);
  if (!fresh) it->second.replies.clear();
  struct Unregister {
    PacketClient* c;
    std::uint32_t xid;
    ~Unregister() { c->waiters_.erase(xid); }  // runs with mu_ held (declared after the lock)
  } unregister{this, xid};

  // With the default options the waits are 5, 10, 20, 40, 80 and 160 s, 315 s in all.
  auto timeout = opts_.FirstTimeout;
  for (int attempt = 0; attempt < opts_.Transmissions; attempt++, timeout *= 2) {
    // With the deadline already past nothing is sent, and the timeout error below is returned.
    if (Clock::now() >= deadline) break;
    // A reply may arrive while the lock is released. The ID is registered by now, so the reply is
    // queued and found before the first wait.
    l.unlock();
    if (opts_.Trace) Trace("sent", m);
    errors::Error sendErr = conn_.Broadcast(wire);
    l.lock();
    if (sendErr) return {{}, errors::Errorf("dhcpv4: sending %s failed: %w", MessageTypeName(m.Type()), sendErr)};
    // Adds to the current time, not to the deadline, so time_point::max() can stand for "no
    // deadline" without overflow.
    auto until = std::min(deadline, Clock::now() + timeout);
    for (;;) {
      auto& q = waiters_[xid].replies;
      // Drained before closed_ and receiveErr_ are looked at, so a reply that is already queued
      // wins over both. Other types are discarded, such as a second server's OFFER while an ACK is
      // awaited.
      while (!q.empty()) {
        Message r = std::move(q.front());
        q.pop_front();
        for (MessageType t : want)
          if (r.Type() == t) return {std::move(r), {}};
      }
      if (closed_) return {{}, ErrClosed};
      if (receiveErr_) return {{}, errors::Errorf("dhcpv4: receiving failed: %w", receiveErr_)};
      // A timeout ends this attempt only if the queue is still empty, as a reply may slip in just
      // as the wait expires. Spurious wakeups go round again with the same end time.
      if (cv_.wait_until(l, until) == std::cv_status::timeout && waiters_[xid].replies.empty()) break;
    }
  }
  std::string names;
  for (MessageType t : want) names += (names.empty() ? "" : " or ") + MessageTypeName(t);
  return {{}, errors::Errorf("dhcpv4: timed out waiting for %s after %s", names, MessageTypeName(m.Type()))};
}

errors::Result<Lease> PacketClient::Request(const std::vector<Option>& extra) {
  Message discover = NewMessage(MessageTypeDiscover, NewXID());
  // Asks for broadcast replies, since the interface may not hold an address yet.
  discover.Flags = FlagBroadcast;
  discover.SetOption({OptionParameterRequestList,
                      {OptionSubnetMask, OptionRouter, OptionDomainNameServer, OptionDomainName,
                       OptionBroadcastAddress, OptionNTPServers, OptionIPAddressLeaseTime, OptionServerIdentifier,
                       OptionDomainSearch}});
  // Big-endian: 0x05DC is 5 * 256 + 220 = 1500 bytes.
  discover.SetOption({OptionMaximumDHCPMessageSize, {0x05, 0xDC}});
  for (const auto& o : extra) discover.SetOption(o);
  auto [offer, err] = Exchange(discover, {MessageTypeOffer}, Clock::time_point::max());
  if (err) return {{}, err};
  // The address is checked as well because NewRequestFromOffer copies four bytes of it.
  if (!offer.YourIPAddr.Is4() || !offer.ServerIdentifier().Valid()) {
    // Without a server identifier the REQUEST could not name its server.
    return {{}, errors::New("dhcpv4: OFFER without server identifier")};
  }
  Message request = NewRequestFromOffer(offer, extra);
  auto [ack, err2] = Exchange(request, {MessageTypeAck, MessageTypeNak}, Clock::time_point::max());
  if (err2) return {{}, err2};
  // For Exchange a NAK is a wanted reply like the ACK; it becomes an error only here.
  if (ack.Type() == MessageTypeNak) return {{}, NakError(ack)};
  return {Lease{std::move(offer), std::move(ack)}, {}};
}

errors::Result<Message> PacketClient::RequestFromOffer(const Message& offer, const std::vector<Option>& extra,
                                                       Clock::time_point deadline) {
  Message request = NewRequestFromOffer(offer, extra);
  // A fresh ID, as the offer may stem from an exchange that ended long ago.
  request.TransactionID = NewXID();
  auto [ack, err] = Exchange(request, {MessageTypeAck, MessageTypeNak}, deadline);
  if (err) return {{}, err};
  if (ack.Type() == MessageTypeNak) return {{}, NakError(ack)};
  return {std::move(ack), {}};
}

errors::Error PacketClient::Release(const Lease& lease) {
  Message m = NewMessage(MessageTypeRelease, NewXID());
  // The server learns which address is given back from this field; SendUnicast also uses it as the
  // source address.
  m.ClientIPAddr = lease.ACK.YourIPAddr;
  ipaddr::Addr server = lease.ACK.ServerIdentifier();
  if (auto* sid = lease.ACK.GetOption(OptionServerIdentifier)) m.SetOption(*sid);
  if (opts_.Trace) Trace("sent", m);
  return SendUnicast(ifname_, m.ClientIPAddr, server, m.Encode());
}

void PacketClient::ReceiveLoop() {
  for (;;) {
    auto [payload, err] = conn_.Receive(wake_.get());
    std::unique_lock<std::mutex> l(mu_);
    // Tested before the result: after Close the wakeup shows up as an empty payload, which would
    // otherwise just loop.
    if (closed_) return;
    if (err) {
      receiveErr_ = err;
      cv_.notify_all();
      return;
    }
    if (payload.empty()) continue;
    auto [m, derr] = Decode(payload);
    // Broadcast replies to other hosts arrive here too; the hardware address tells them apart.
    if (derr || m.OpCode != OpReply || m.HardwareAddr() != hw_) continue;
    // Traced also when no exchange waits for it (a late or a stray reply).
    if (opts_.Trace) {
      l.unlock();
      Trace("received", m);
      l.lock();
    }
    // Looked up only after the lock is retaken, since the exchange may have ended during the trace
    // write.
    auto it = waiters_.find(m.TransactionID);
    if (it == waiters_.end()) continue;
    it->second.replies.push_back(std::move(m));
    cv_.notify_all();
  }
}

errors::Error PacketClient::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {};
    // Must precede the write to wake_: the receiver, once woken, exits only if it sees this flag.
    closed_ = true;
    cv_.notify_all();
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Joined without mu_, which ReceiveLoop needs in order to finish. The descriptors are closed
  // afterwards because the loop polls both of them.
  if (receiver_.joinable()) receiver_.join();
  conn_ = PacketConn();
  wake_.Reset();
  return {};
}

}  // namespace

errors::Result<std::unique_ptr<Client>> NewClient(const std::string& ifname, const ClientOptions& opts) {
  unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) return {nullptr, errors::Errorf("dhcpv4: interface %s: %w", ifname, errors::Errno(errno))};
  auto [hw, err] = HardwareAddrOf(ifname);
  if (err) return {nullptr, errors::Errorf("dhcpv4: hardware address of %s: %w", ifname, err)};
  auto [conn, cerr] = PacketConn::Open(static_cast<int>(index));
  if (cerr) return {nullptr, errors::Errorf("dhcpv4: packet socket on %s: %w", ifname, cerr)};
  fd::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return {nullptr, errors::Errno(errno)};
  auto c = std::make_unique<PacketClient>(ifname, std::move(hw), std::move(conn), std::move(wake), opts);
  // On failure the destructor of c closes the socket and the eventfd.
  if (auto terr = c->StartReceiving())
    return {nullptr, errors::Errorf("dhcpv4: receiving task on %s: %w", ifname, terr)};
  return {std::move(c), errors::Error()};
}

}  // namespace dhcp::client
