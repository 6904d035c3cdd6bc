// Helpers of the guest network tests: shell commands, captured log lines and ARP packets.
#pragma once

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/kvlog/kvlog.h"
#include "pkg/net/arp/arp.h"
#include "test/netns/netns.h"

namespace nettest {

// Output of a shell command run in the calling process's namespaces.
inline std::string ShOutput(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// How often `what` occurs in `text`.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// Lines of the main logger, collected in the child that runs the code under test. Tasks that
// outlive it (gratuitous ARPs) may still log: their lines go to state that they keep alive.
class LogLines {
 public:
  LogLines() : s_(std::make_shared<State>()) {
    kvlog::SetOutput([s = s_](std::string_view l) {
      std::lock_guard<std::mutex> g(s->mu);
      s->lines.emplace_back(l);
    });
  }
  ~LogLines() { kvlog::SetOutput(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(s_->mu);
    for (const auto& l : s_->lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> s_;
};

struct CapturedARP {
  arp::Packet packet;
  bool broadcast = false;
  std::chrono::steady_clock::time_point at;
};

// Reads every ARP packet queued on a packet socket, without waiting.
inline std::vector<CapturedARP> DrainARP(int fd) {
  std::vector<CapturedARP> out;
  for (;;) {
    std::uint8_t buf[1500];
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return out;
    auto [p, err] = arp::Parse(buf, static_cast<std::size_t>(n));
    if (err) continue;
    out.push_back({p, from.sll_pkttype == PACKET_BROADCAST, std::chrono::steady_clock::now()});
  }
}

}  // namespace nettest
