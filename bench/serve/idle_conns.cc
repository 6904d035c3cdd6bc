// Opens N kept-alive connections to a unix socket, sends one request on each and reads its
// answer, then leaves them idle. Prints "ready" and, once a line arrives on standard input, the
// time one request on a fresh connection takes while the idle ones stay open; then exits.
//   serve_idle_conns SOCKET PATH CONNECTIONS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench/serve/client.h"
#include "test/unixsock/unixsock.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET PATH CONNECTIONS\n", argv[0]);
    return 2;
  }
  std::string sock = argv[1];
  std::string req = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  int n = std::atoi(argv[3]);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = unixsocktest::Dial(sock);
    std::string buf;
    if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        !benchserve::ReadAnswer(fd, buf)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  auto start = std::chrono::steady_clock::now();
  int fd = unixsocktest::Dial(sock);
  std::string buf;
  if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
      !benchserve::ReadAnswer(fd, buf)) {
    std::fprintf(stderr, "the fresh connection failed\n");
    return 1;
  }
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
