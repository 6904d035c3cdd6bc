/*
 * Times one pull by the Pellum service. PellumPull starts the program, reads its memory, posts the
 * request over the unix socket with a small HTTP client, reads the memory again and stops the
 * program. Fail exits at once, so the process is stopped before any failure is reported.
 */
#include "bench/pull/service.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bench/process/pellum.h"
#include "bench/pull/measure.h"
#include "test/unixsock/unixsock.h"

namespace pullbench {
namespace {

// Posts body to path over the unix socket; the status code (0 when the exchange failed) and the answer.
std::pair<int, std::string> Post(const std::string& sock, const std::string& path, const std::string& body) {
  int fd = unixsocktest::Dial(sock);
  if (fd < 0) {
    return {0, "connect " + sock + ": " + strerror(errno)};
  }
  // Post reads until the connection ends, so the request asks the server to close it after the
  // answer.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may take only part of the request. MSG_NOSIGNAL makes a closed peer an error here instead
  // of a SIGPIPE that would kill the benchmark.
  for (std::size_t done = 0; done < req.size();) {
    ssize_t n = send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return {0, "send failed"};
    }
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  int status = 0;
  // The prefix is nine characters long, so "HTTP/1.1 200 OK" gives 200; an answer that starts
  // otherwise leaves 0.
  if (answer.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(answer.c_str() + 9);
  return {status, answer};
}

}  // namespace

OursPull PellumPull(const std::string& binary, const BenchImage& img, const std::string& target,
                    const std::string& logFile) {
  auto [pid, sock] = processbench::StartPellum(binary, logFile);
  if (pid < 0) Fail("cannot start " + binary);
  if (sock.empty()) {
    Stop(pid);
    Fail(binary + " did not start (log: " + logFile + ")");
  }
  OursPull p;
  p.idleKiB = StatusKiB(pid, "VmHWM:");
  // The body is put together before the clock starts; only its dump to text falls within the
  // measured time.
  nlohmann::json body = {{"PlainHTTP", true}, {"Image", img.ref}, {"TargetPath", target}};
  body["Layers"] = nlohmann::json::parse(img.layersJSON);
  auto start = Clock::now();
  auto [status, answer] = Post(sock, "/image/pulllayers", body.dump());
  p.seconds = Seconds(start, Clock::now());
  p.peakKiB = StatusKiB(pid, "VmHWM:");
  Stop(pid);
  if (status != 200) Fail("pull of " + img.ref + " answered: " + answer.substr(0, 500) + " (log: " + logFile + ")");
  return p;
}

}  // namespace pullbench
