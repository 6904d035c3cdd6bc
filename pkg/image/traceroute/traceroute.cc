/*
 * Finds out how far packets get towards a host by sending ICMP echo requests with growing TTL and
 * logging who answers each and how fast. LogTraceroute picks the destinations (the address given,
 * the first one resolved, or the configured DNS servers when lookup fails) and hands them to the
 * replaceable DoTraceroute. By default that runs Traceroute::Do, which opens one raw ICMP socket
 * and calls trace once per TTL until an echo reply arrives. The socket also receives ICMP traffic
 * of other programs, so AnswersProbe picks out the replies that belong to the current probe.
 */
#include "pkg/image/traceroute/traceroute.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/image/net/sysconfig.h"
#include "pkg/kvlog/kvlog.h"

namespace traceroute {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kDestUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kParameterProblem = 12;

// An in6_addr is large enough for both families, so one buffer serves either parse; its content is
// not used.
bool IsIP(const std::string& text) {
  in6_addr buf;
  return inet_pton(AF_INET, text.c_str(), &buf) == 1 || inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

// Internet checksum: adds up big-endian 16-bit words, folds the carries back in and inverts the
// result. An odd last byte counts as the high half of a word. For id 0x1234 and sequence 1 the
// words 0x0800, 0, 0x1234 and 0x0001 add up to 0x1a35, which gives 0xe5ca.
std::uint16_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Whether an ICMP message answers our echo request (id, seq) to dest: the echo reply itself, or
// an error message that quotes the request's IP header and first eight bytes.
bool AnswersProbe(const std::uint8_t* m, std::size_t n, std::uint16_t id, std::uint16_t seq, const in_addr& dest) {
  // The caller has made sure of at least four bytes, so the type can be read before n is checked
  // here.
  if (m[0] == kEchoReply) return n >= 8 && Be16(m + 4) == id && Be16(m + 6) == seq;
  if (m[0] != kTimeExceeded && m[0] != kDestUnreachable && m[0] != kParameterProblem) return false;
  // An error message has eight bytes of its own and then the quoted IP header, which takes 20
  // bytes or more. This must hold before the header length is read from it.
  if (n < 8 + 20) return false;
  const std::uint8_t* ip = m + 8;
  // The low four bits count 32-bit words: 0x45 gives 5, so 20 bytes. With options the header is
  // longer, hence the second length check with the real value; a 24-byte header needs n to be at
  // least 40.
  std::size_t ihl = (ip[0] & 0x0f) * 4u;
  if (ihl < 20 || n < 8 + ihl + 8 || ip[9] != IPPROTO_ICMP) return false;
  // Bytes 16 to 19 of an IPv4 header are the destination. Both sides are in network byte order, so
  // the raw bytes compare directly.
  if (std::memcmp(ip + 16, &dest, 4) != 0) return false;
  const std::uint8_t* quoted = ip + ihl;
  return quoted[0] == kEchoRequest && Be16(quoted + 4) == id && Be16(quoted + 6) == seq;
}

}  // namespace

std::string internal::FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating after the conversion to unsigned keeps the smallest int64 from overflowing.
  std::uint64_t u = ns < 0 ? -static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  auto fixed = [](std::uint64_t whole, std::uint64_t frac, int digits) {
    std::string out = std::to_string(whole);
    if (frac == 0) return out;
    std::string f = std::to_string(frac);
    // Restores the leading zeros lost by to_string: 1005 ns is 1 whole and 5 of 1000, so "5"
    // becomes "005" and the result is "1.005µs". Since frac is below 10^digits, the count never
    // goes negative.
    f.insert(0, digits - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return out + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u / 1000, u % 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + fixed(u / 1000000, u % 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tests the total, not the minutes left over, so a full hour prints as "1h0m0s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + fixed(secs % 60, frac, 9) + "s";
}

std::function<void(const std::string&)> DoTraceroute = internal::doDefaultTraceroute;

void internal::doDefaultTraceroute(const std::string& addr) {
  // An address that never answers therefore costs up to about 30 seconds.
  Traceroute t(15, std::chrono::seconds(2));
  t.Do(addr);
}

void LogTraceroute(const std::string& host) {
  if (IsIP(host)) {
    kvlog::Infof("Traceroute to destination address %s", host);
    DoTraceroute(host);
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, getaddrinfo does not repeat each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  errors::Error err;
  std::string first;
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; other codes have texts of their own.
    err = errors::New(strfmt::Format("lookup %s: %s", host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  } else {
    char text[INET6_ADDRSTRLEN] = {};
    if (res && res->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    } else if (res && res->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof text);
    }
    first = text;
    ::freeaddrinfo(res);
  }
  // Tests the text rather than rc, so a successful lookup without a usable address also falls back
  // to the DNS servers.
  if (first.empty()) {
    kvlog::Errorf("Failed to resolve endpoint %s. Err %v", host, err);
    std::vector<std::string> servers = net::GetSysNetConfig().DNSServers;
    if (servers.empty()) {
      kvlog::Warnf("Skip traceroute to DNS servers since none are configured");
      return;
    }
    for (const auto& server : servers) {
      if (!IsIP(server)) {
        kvlog::Errorf("Invalid DNS IP %s.", server);
        continue;
      }
      kvlog::Infof("Traceroute to DNS server %s", server);
      DoTraceroute(server);
    }
    return;
  }
  kvlog::Infof("Traceroute to destination address %s (%s)", host, first);
  DoTraceroute(first);
}

void Traceroute::Do(const std::string& dest) {
  fd::Fd sock(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!sock.ok()) {
    kvlog::Errorf("ICMP listen packet error %v", errors::Annotate(errors::Errno(errno), "listen ip4:icmp 0.0.0.0"));
    return;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    kvlog::Errorf("ICMP listen packet error %v", errors::Annotate(errors::Errno(errno), "listen ip4:icmp 0.0.0.0"));
    return;
  }
  std::mt19937 rng(std::random_device{}());
  // The random id tells these probes from echo requests of other programs; the sequence number
  // tells the hops apart.
  std::uniform_int_distribution<int> ids(0, 65534);
  for (int ttl = 1; ttl <= maxHops_; ++ttl) {
    // A timeout or a failed send also returns false, so one silent hop does not end the trace.
    if (trace(sock.get(), dest, static_cast<std::uint16_t>(ids(rng)), ttl)) break;
  }
}

bool Traceroute::trace(int fd, const std::string& dest, std::uint16_t id, int ttl) {
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    kvlog::Errorf("Failed to set TTL. Err %v", errors::Errno(errno));
    return false;
  }
  std::uint16_t seq = static_cast<std::uint16_t>(ttl);
  std::uint8_t req[8] = {kEchoRequest, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                         static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
  // Summed while the checksum field is still zero, as ICMP requires, and stored afterwards.
  std::uint16_t sum = Checksum(req, sizeof req);
  req[2] = static_cast<std::uint8_t>(sum >> 8);
  req[3] = static_cast<std::uint8_t>(sum);

  auto start = Clock::now();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // An IPv6 address fails here on every hop, because the socket and the probe are IPv4 only.
  if (inet_pton(AF_INET, dest.c_str(), &to.sin_addr) != 1) {
    kvlog::Errorf("Failed to send icmp request. Err %v", errors::Errno(EAFNOSUPPORT));
    return false;
  }
  if (::sendto(fd, req, sizeof req, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    kvlog::Errorf("Failed to send icmp request. Err %v", errors::Errno(errno));
    return false;
  }
  // Fixed once before the loop, so unrelated messages cannot prolong the wait.
  auto deadline = Clock::now() + timeout_;
  std::uint8_t buf[1500];
  for (;;) {
    // Rounds up: with 0.4 ms left, rounding down would give 0 and end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      kvlog::Warnf("Traceroute -- No Response, TTL %d", ttl);
      return false;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      kvlog::Warnf("Traceroute -- No Response, TTL %d", ttl);
      return false;
    }
    char fromText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
    // A raw IPv4 socket hands over the IP header too.
    std::size_t ihl = n > 0 ? (buf[0] & 0x0f) * 4u : 0;
    // Ensures that the type byte exists before it is examined. An empty datagram has ihl 0 and
    // fails here as well, since 0 is less than 4.
    if (static_cast<std::size_t>(n) < ihl + 4) {
      kvlog::Errorf("Failed to parse ICMP response from %s. Err %v", std::string(fromText), errors::New("message too short"));
      return false;
    }
    const std::uint8_t* msg = buf + ihl;
    std::size_t len = static_cast<std::size_t>(n) - ihl;
    // Every ICMP message of the host arrives here; only answers to this probe count.
    if (!AnswersProbe(msg, len, id, seq, to.sin_addr)) continue;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    kvlog::Infof("Traceroute -- Addr %s, TTL %d, ElapsedTime %v", std::string(fromText), ttl,
                 internal::FormatDuration(elapsed));
    // Time exceeded, unreachable and parameter problem are logged as a hop but let the next TTL go
    // out.
    return msg[0] == kEchoReply;
  }
}

}  // namespace traceroute
