// Closed-loop HTTP load over a unix socket: N kept-alive connections, each sending one request
// after the other for a fixed time. Prints the completed requests per second.
//   serve_loadgen SOCKET METHOD PATH CONNECTIONS SECONDS
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/serve/client.h"

using benchserve::Dial;
using benchserve::ReadAnswer;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SOCKET METHOD PATH CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  std::string sock = argv[1], method = argv[2], path = argv[3];
  int conns = std::atoi(argv[4]);
  double seconds = std::atof(argv[5]);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  std::atomic<long> done{0}, failed{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      int fd = Dial(sock);
      if (fd < 0) {
        failed++;
        return;
      }
      std::string buf;
      while (std::chrono::steady_clock::now() < until) {
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) || !ReadAnswer(fd, buf)) {
          failed++;
          break;
        }
        done++;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%.0f\n", done.load() / seconds);
  if (failed.load() > 0) std::fprintf(stderr, "%ld connections failed\n", failed.load());
  return failed.load() > 0 ? 1 : 0;
}
