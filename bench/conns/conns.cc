// What idle connections and abandoned calls cost Wendle on each of its ports: the threads and
// resident memory of the running program with 5,000 idle connections, after 1,000 calls whose
// clients left right after sending them, and each time after the connections have closed.
//   bench_conns PID GRPC_SOCKET HTTP_SOCKET
// gRPC's idle connections are measured silent (nothing sent), after their preface, and after one
// call each (like HTTP's, kept alive after one answer), all against HTTP's kept-alive idle
// connections; its abandoned calls are AddPod calls (which
// fail at once for want of the disk annotation) reset right after their request, 250 on each of
// 4 connections. HTTP's idle connections are kept alive after one answer; its abandoned requests
// are container-log requests whose clients reset their connection right after sending.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/conns/bursts.h"
#include "bench/process/process.h"
#include "test/grpc/h2client.h"
#include "test/http/testserver.h"

namespace {

using namespace std::chrono_literals;

using httptest::SendAll;

int Dial(const std::string& path) { return httptest::DialUnix(path); }

// Reads what arrives within ms (at least one read's worth).
std::string ReadSome(int fd, int ms) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, ms) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    ms = 0;
  }
  return out;
}

void ResetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

struct Figures {
  long threads, rssKiB;
};

pid_t pid;

int Entries(const char* dir) { return connsbench::Entries(pid, dir); }
int OpenFds() { return Entries("fd"); }
long Threads() { return Entries("task"); }

Figures Measure() { return {Threads(), processbench::StatusKiB(pid, "VmRSS:")}; }

// Waits until the program holds at most `fds` descriptors and `threads` threads (its connections
// have closed, idle call threads have ended), 30 s at most.
void Settle(int fds, long threads) {
  for (int i = 0; i < 3000 && (OpenFds() > fds || Threads() > threads); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
}

const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string GrpcPreface() {  // and an empty SETTINGS frame
  std::string out(kPreface, sizeof kPreface - 1);
  out.append("\0\0\0\x04\0\0\0\0\0", 9);  // an empty SETTINGS frame
  return out;
}

// Each port's figures as added to where that port's turn began, and the verdict on the goal of
// the row: with connections open, gRPC within 2 threads and 20 MiB of HTTP; after they closed,
// each port within 2 MiB of where its turn began.
bool Print(const char* what, const Figures& grpc, const Figures& grpcBase, const Figures& http, const Figures& httpBase,
           bool closed) {
  long gt = grpc.threads - grpcBase.threads, gm = grpc.rssKiB - grpcBase.rssKiB;
  long ht = http.threads - httpBase.threads, hm = http.rssKiB - httpBase.rssKiB;
  bool met = closed ? gm <= 2048 && hm <= 2048 : gt - ht <= 2 && gm - hm <= 20480;
  std::printf(
      "%-26s gRPC %+5ld threads %+8ld KiB   HTTP %+5ld threads %+8ld KiB   gRPC-HTTP %+5ld threads %+8ld KiB  %s\n",
      what, gt, gm, ht, hm, gt - ht, gm - hm, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "bursts")) {
    std::fprintf(stderr, "usage: %s PID GRPC_SOCKET HTTP_SOCKET [bursts]\n", argv[0]);
    return 2;
  }
  pid = std::atoi(argv[1]);
  const std::string grpcSock = argv[2], httpSock = argv[3];
  if (argc == 5) {
    connsbench::RunBursts(pid, grpcSock, httpSock);
    return 0;
  }
  const int kIdle = 5000, kCalls = 1000, kCallConns = 4;
  const std::string httpGet = "GET /containerLogs/default/web/app HTTP/1.1\r\nHost: x\r\n\r\n";

  // Each port in turn; every figure is what the port's turn added to where it began.
  Figures start = Measure();
  int fds = OpenFds();
  Figures base[2], silent, silentClosed, idle[2], idleClosed[2], called, calledClosed, calls[2], callsClosed[2];
  for (int port = 0; port < 2; ++port) {
    base[port] = Measure();
    std::vector<int> conns;
    if (port == 0) {
      // Connections that send nothing (closed by the server after its preface limit, 5 s).
      for (int i = 0; i < kIdle; ++i) conns.push_back(Dial(grpcSock));
      for (int i = 0; i < 200 && OpenFds() < fds + kIdle; ++i) std::this_thread::sleep_for(10ms);
      silent = Measure();
      for (int fd : conns) ::close(fd);
      conns.clear();
      Settle(fds, start.threads);
      silentClosed = Measure();
    }
    for (int i = 0; i < kIdle; ++i) {
      int fd = Dial(port == 0 ? grpcSock : httpSock);
      if (port == 0) {
        SendAll(fd, GrpcPreface());
      } else {
        SendAll(fd, httpGet);
      }
      conns.push_back(fd);
    }
    for (int fd : conns) ReadSome(fd, 2000);  // the server's settings, or the answer
    std::this_thread::sleep_for(300ms);       // connections give up their threads
    idle[port] = Measure();
    for (int fd : conns) ::close(fd);
    Settle(fds, start.threads);
    idleClosed[port] = Measure();

    conns.clear();
    if (port == 0) {
      // Connections idle after one call each: RemovePod of a pod never added, answered at once.
      std::vector<std::unique_ptr<grpctest::H2Client>> clients;
      const std::string removeNope("\0\0\0\0\x06\x0a\x04nope", 11);
      for (int i = 0; i < kIdle; ++i) {
        auto c = std::make_unique<grpctest::H2Client>(grpcSock);
        std::int32_t id = c->Submit("/wendle.WendleService/RemovePod", removeNope);
        c->PumpUntil([&] { return c->streams[id].closed; });
        clients.push_back(std::move(c));
      }
      std::this_thread::sleep_for(300ms);
      called = Measure();
      clients.clear();
      Settle(fds, start.threads);
      calledClosed = Measure();
    }
    if (port == 0) {
      std::vector<std::unique_ptr<grpctest::H2Client>> clients;
      for (int k = 0; k < kCallConns; ++k) clients.push_back(std::make_unique<grpctest::H2Client>(grpcSock));
      const std::string empty("\0\0\0\0\0", 5);  // an empty request message
      for (int i = 0; i < kCalls; ++i)
        clients[i % kCallConns]->Submit("/wendle.WendleService/AddPod", empty, true, true);
      for (auto& c : clients) {
        c->PumpUntil([&] {
          std::size_t closed = 0;
          for (auto& [id, st] : c->streams) closed += st.closed;
          return closed == kCalls / kCallConns;
        });
        c->Settle();
      }
      calls[port] = Measure();
      for (auto& c : clients) ResetClose(c->fd());
    } else {
      for (int i = 0; i < kCalls; ++i) {
        int fd = Dial(httpSock);
        SendAll(fd, httpGet);
        ResetClose(fd);
      }
      std::this_thread::sleep_for(300ms);
      calls[port] = Measure();
    }
    Settle(fds, start.threads);
    callsClosed[port] = Measure();
  }
  std::printf("program at start: %ld threads, %ld KiB resident\n", start.threads, start.rssKiB);
  bool met = true;
  met &= Print("5,000 silent gRPC conns", silent, base[0], idle[1], base[1], false);
  met &= Print("  after they closed", silentClosed, base[0], idleClosed[1], base[1], true);
  met &= Print("5,000 idle connections", idle[0], base[0], idle[1], base[1], false);
  met &= Print("  after they closed", idleClosed[0], base[0], idleClosed[1], base[1], true);
  met &= Print("5,000 idle after a call", called, base[0], idle[1], base[1], false);
  met &= Print("  after they closed", calledClosed, base[0], idleClosed[1], base[1], true);
  met &= Print("1,000 abandoned calls", calls[0], base[0], calls[1], base[1], false);
  met &= Print("  after they closed", callsClosed[0], base[0], callsClosed[1], base[1], true);
  std::printf(
      "goal: gRPC within 2 threads and 20 MiB of HTTP; after closing, within 2 MiB of where the port began: %s\n",
      met ? "met" : "MISSED");
  std::printf("\nHTTP against gRPC as many parked connections wake at once:\n");
  connsbench::RunBursts(pid, grpcSock, httpSock);
  return 0;
}
