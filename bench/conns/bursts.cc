#include "bench/conns/bursts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "test/http/testserver.h"

namespace connsbench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int Dial(const std::string& path) { return httptest::DialUnix(path); }
void Send(int fd, const std::string& data) { httptest::SendAll(fd, data); }

// What a port is asked in every shape: the bytes that open a connection and make one call on it,
// those of a next call on the same connection, and whether what came back holds the answer to
// the first or the next call.
struct Port {
  const char* name;
  std::string path;
  std::string first, next;
  std::function<bool(const std::string&, bool next)> answered;
};

// HPACK: a literal field without indexing, with a literal name (lengths below 127).
void Field(std::string* out, const std::string& name, const std::string& value) {
  out->push_back('\0');
  out->push_back(static_cast<char>(name.size()));
  *out += name;
  out->push_back(static_cast<char>(value.size()));
  *out += value;
}

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(stream >> s));
  return f + payload;
}

// RemovePod of a pod never added, answered at once, on stream id.
std::string GrpcCall(std::uint32_t id) {
  std::string h;
  Field(&h, ":method", "POST");
  Field(&h, ":scheme", "http");
  Field(&h, ":path", "/wendle.WendleService/RemovePod");
  Field(&h, ":authority", "x");
  Field(&h, "content-type", "application/grpc");
  Field(&h, "te", "trailers");
  return Frame(1, 4, id, h) + Frame(0, 1, id, std::string("\0\0\0\0\x06\x0a\x04nope", 11));
}

// Whether the frames in `in` (after the server's preface-free start) hold the end of stream id.
bool GrpcEnded(const std::string& in, std::uint32_t id) {
  for (std::size_t p = 0; p + 9 <= in.size();) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(in[p + i]); };
    std::size_t len = b(0) << 16 | b(1) << 8 | b(2);
    std::uint32_t stream = (b(5) & 0x7f) << 24 | b(6) << 16 | b(7) << 8 | b(8);
    if (p + 9 + len > in.size()) return false;
    if (b(3) == 1 && (b(4) & 1) && stream == id) return true;
    p += 9 + len;
  }
  return false;
}

Port GrpcPort(const std::string& path) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "");
  return {"gRPC", path, preface + GrpcCall(1), Frame(4, 1, 0, "") + GrpcCall(3),
          [](const std::string& in, bool next) { return GrpcEnded(in, next ? 3 : 1); }};
}

Port HttpPort(const std::string& path) {
  // A log request answered at once and without a log line, as the gRPC call is: no lines asked
  // for, an empty 200. (A request for an unknown pod writes an error line each, and those lines
  // queue for the log's lock: that would measure the log, not the port.)
  const std::string get = "GET /containerLogs/default/web/app?tailLines=0 HTTP/1.1\r\nHost: x\r\n\r\n";
  return {"HTTP", path, get, get, [](const std::string& in, bool next) {
            // Each answer is its header alone, with a length of 0.
            std::size_t ends = 0;
            for (std::size_t p = in.find("\r\n\r\n"); p != std::string::npos; p = in.find("\r\n\r\n", p + 1))
              ++ends;
            return ends >= (next ? 2u : 1u);
          }};
}

// Connections driven through one epoll set until each holds its answer.
class Driver {
 public:
  Driver() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Driver() {
    for (auto& c : conns_) ::close(c.fd);
    ::close(ep_);
  }
  // Adds a connection; returns its index.
  std::size_t Add(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns_.push_back({fd, {}, false});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = conns_.size() - 1;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return conns_.size() - 1;
  }
  int fd(std::size_t i) const { return conns_[i].fd; }
  // Reads until every connection's answer is in (done), or the limit passes; onDone is called
  // for each connection as its answer completes. Returns how many have answers.
  std::size_t Await(const std::function<bool(const std::string&)>& done, Clock::duration limit,
                    const std::function<void(std::size_t)>& onDone = nullptr) {
    for (auto& c : conns_) c.done = false;
    std::size_t left = conns_.size();
    auto end = Clock::now() + limit;
    epoll_event evs[256];
    char buf[65536];
    while (left > 0 && Clock::now() < end) {
      int n = ::epoll_wait(ep_, evs, 256, 100);
      for (int k = 0; k < n; ++k) {
        Conn& c = conns_[evs[k].data.u64];
        ssize_t r;
        while ((r = ::recv(c.fd, buf, sizeof buf, 0)) > 0) c.in.append(buf, static_cast<std::size_t>(r));
        if (!c.done && done(c.in)) {
          c.done = true;
          --left;
          if (onDone) onDone(evs[k].data.u64);
        }
      }
    }
    return conns_.size() - left;
  }
  void Clear() {
    for (auto& c : conns_) c.in.clear();
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    bool done;
  };
  int ep_;
  std::vector<Conn> conns_;
};

struct BurstFigures {
  double last = -1;   // seconds to the last answer
  double fresh = -1;  // seconds from its call to its answer, on a connection opened once the burst is sent
  std::size_t answered = 0;
};

// n kept-alive connections (one call each before) send a call at once; one more connection
// opens right after and makes its first call.
BurstFigures Burst(const Port& port, int n) {
  Driver d;
  for (int i = 0; i < n; ++i) d.Add(Dial(port.path));
  for (int i = 0; i < n; ++i) Send(d.fd(i), port.first);
  if (d.Await([&](const std::string& in) { return port.answered(in, false); }, 30s) != static_cast<std::size_t>(n))
    std::fprintf(stderr, "%s: not every connection was answered before the burst\n", port.name);
  BurstFigures f;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) Send(d.fd(i), port.next);
  Driver fresh;
  fresh.Add(Dial(port.path));
  auto t1 = Clock::now();
  Send(fresh.fd(0), port.first);
  std::thread freshWait([&] {
    if (fresh.Await([&](const std::string& in) { return port.answered(in, false); }, 10s)) f.fresh = Since(t1);
  });
  f.answered = d.Await([&](const std::string& in) { return port.answered(in, true); }, 10s,
                       [&](std::size_t) { f.last = Since(t0); });
  freshWait.join();
  return f;
}

struct ByteFigures {
  int threads = 0;    // the program's most threads beyond where it began
  double fresh = -1;  // seconds to the answer of a call made right after the bytes
};

// n connections send one byte each; a call on a new connection follows at once.
ByteFigures OneByte(pid_t pid, const Port& port, int n) {
  const int base = Entries(pid, "task");
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(Dial(port.path));
  ByteFigures f;
  auto t0 = Clock::now();
  for (int fd : fds) Send(fd, port.first.substr(0, 1));
  Driver fresh;
  fresh.Add(Dial(port.path));
  Send(fresh.fd(0), port.first);
  bool stop = false;
  std::thread watch([&] {
    while (!stop) {
      f.threads = std::max(f.threads, Entries(pid, "task") - base);
      std::this_thread::sleep_for(5ms);
    }
  });
  if (fresh.Await([&](const std::string& in) { return port.answered(in, false); }, 15s)) f.fresh = Since(t0);
  std::this_thread::sleep_for(1s);  // threads the bytes made, if any, are there by now
  stop = true;
  watch.join();
  for (int fd : fds) ::close(fd);
  return f;
}

// Waits up to 15 s until the program holds at most fds descriptors; the seconds it took, or -1.
double FdsFallTo(pid_t pid, int fds) {
  auto t0 = Clock::now();
  while (Entries(pid, "fd") > fds) {
    if (Since(t0) > 15) return -1;
    std::this_thread::sleep_for(2ms);
  }
  return Since(t0);
}

// n silent connections, parked by the program, close: seconds until the program let them go.
double SilentClose(pid_t pid, const Port& port, int n) {
  const int base = Entries(pid, "fd");
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(Dial(port.path));
  for (int i = 0; i < 1000 && Entries(pid, "fd") < base + n; ++i) std::this_thread::sleep_for(5ms);
  for (int fd : fds) ::close(fd);
  return FdsFallTo(pid, base);
}

// n connections opened and closed one after another, until the program has let go of them all.
double Cycles(pid_t pid, const Port& port, int n) {
  const int base = Entries(pid, "fd");
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) ::close(Dial(port.path));
  if (FdsFallTo(pid, base) < 0) return -1;
  return Since(t0);
}

bool Row(const char* what, double grpc, double http, const char* unit = "s") {
  bool met = grpc >= 0 && http >= 0 && http <= 1.5 * std::max(grpc, 0.001);
  std::printf("%-44s gRPC %9.3f %s   HTTP %9.3f %s   HTTP/gRPC %6.2fx  %s\n", what, grpc, unit, http, unit,
              http / std::max(grpc, 0.001), met ? "met" : "MISSED");
  return met;
}

}  // namespace

int Entries(pid_t pid, const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool RunBursts(pid_t pid, const std::string& grpcSock, const std::string& httpSock) {
  const Port ports[2] = {GrpcPort(grpcSock), HttpPort(httpSock)};
  bool met = true;
  for (int n : {2000, 5000}) {
    BurstFigures f[2];
    for (int p = 0; p < 2; ++p) {
      f[p] = Burst(ports[p], n);
    }
    std::printf("%d kept-alive connections call at once: answered gRPC %zu, HTTP %zu\n", n, f[0].answered,
                f[1].answered);
    met &= f[1].answered == static_cast<std::size_t>(n);
    char what[96];
    std::snprintf(what, sizeof what, "  %d at once: last answer", n);
    met &= Row(what, f[0].last, f[1].last);
    std::snprintf(what, sizeof what, "  %d at once: a new connection's call", n);
    met &= Row(what, f[0].fresh, f[1].fresh);
    std::printf("  %d at once: HTTP's new call within 100 ms: %s\n", n,
                f[1].fresh >= 0 && f[1].fresh <= 0.1 ? "met" : "MISSED");
    met &= f[1].fresh >= 0 && f[1].fresh <= 0.1;
    std::this_thread::sleep_for(500ms);
  }
  ByteFigures b[2];
  for (int p = 0; p < 2; ++p) {
    b[p] = OneByte(pid, ports[p], 3000);
    std::this_thread::sleep_for(500ms);
  }
  std::printf("3,000 connections send one byte: most threads added gRPC %+d, HTTP %+d\n", b[0].threads, b[1].threads);
  met &= Row("  3,000 one-byte senders: a new call", b[0].fresh, b[1].fresh);
  double silent[2], cycles[2];
  for (int p = 0; p < 2; ++p) silent[p] = SilentClose(pid, ports[p], 3000);
  met &= Row("3,000 silent connections close: all let go", silent[0], silent[1]);
  for (int p = 0; p < 2; ++p) cycles[p] = Cycles(pid, ports[p], 100000);
  met &= Row("100,000 connect/close cycles", cycles[0], cycles[1]);
  std::printf("goal: each HTTP shape within 1.5x of gRPC's, HTTP's new call within 100 ms: %s\n",
              met ? "met" : "MISSED");
  return met;
}

}  // namespace connsbench
