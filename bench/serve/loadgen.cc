// Closed-loop HTTP load over a unix socket: N kept-alive connections, each sending one request
// after the other for a fixed time. Every answer's status is checked against STATUS. Prints the
// completed requests per second; when any answer failed (another status, a broken connection, a
// connection refused) it says how many on standard error and exits 1: the figure is not valid.
//   serve_loadgen SOCKET METHOD PATH CONNECTIONS SECONDS [STATUS]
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
#include "test/unixsock/unixsock.h"

using benchserve::ReadAnswer;
using unixsocktest::Dial;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s SOCKET METHOD PATH CONNECTIONS SECONDS [STATUS]\n", argv[0]);
    return 2;
  }
  std::string sock = argv[1], method = argv[2], path = argv[3];
  int conns = std::atoi(argv[4]);
  double seconds = std::atof(argv[5]);
  int want = argc == 7 ? std::atoi(argv[6]) : 200;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  std::atomic<long> done{0}, wrongStatus{0}, broken{0};
  std::atomic<int> lastWrong{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      int fd = Dial(sock);
      if (fd < 0) {
        broken++;
        return;
      }
      std::string buf;
      while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            !ReadAnswer(fd, buf, &status)) {
          broken++;
          break;
        }
        if (status != want) {
          wrongStatus++;
          lastWrong = status;
        } else {
          done++;
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%.0f\n", done.load() / seconds);
  if (wrongStatus.load() == 0 && broken.load() == 0) return 0;
  std::fprintf(stderr, "%ld answers with a status other than %d (last %d), %ld connections broken or refused\n",
               wrongStatus.load(), want, lastWrong.load(), broken.load());
  return 1;
}
