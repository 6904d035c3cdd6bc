// Traceroute diagnostics after a network failure: ICMP echo probes of growing TTL towards the
// registry host (or, when its name does not resolve, towards the stored name servers). The only
// output is log lines; nothing fails outward.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace traceroute {

class Traceroute {
 public:
  Traceroute(int maxHops, std::chrono::nanoseconds probeTimeout) : maxHops_(maxHops), timeout_(probeTimeout) {}
  // Probes `dest` (an IP address text) with TTL 1, 2, ... until an echo reply or the hop limit.
  void Do(const std::string& dest);

 private:
  // One probe on the ICMP socket fd; true when the matching answer was an echo reply.
  bool trace(int fd, const std::string& dest, std::uint16_t id, int ttl);

  int maxHops_;
  std::chrono::nanoseconds timeout_;
};

// Runs one trace to an address; the default probes 15 hops with 2 s per probe.
extern std::function<void(const std::string& addr)> DoTraceroute;

void LogTraceroute(const std::string& host);

// Inside the module; declared here for its tests.
namespace internal {
void doDefaultTraceroute(const std::string& addr);
// A duration as "1.52ms", "2.001s", "834ns" (shortest exact form with its unit).
std::string FormatDuration(std::chrono::nanoseconds d);
}  // namespace internal

}  // namespace traceroute
