// Test helpers of HTTP servers: a server on a fresh unix socket and a raw client.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pkg/httpserver/server.h"
#include "test/unixsock/unixsock.h"

namespace httptest {

inline std::string TempSocketPath(const std::string& tag) {
  static int seq = 0;
  std::string dir = "/tmp/httpsrv-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(seq++);
  std::filesystem::create_directories(dir);
  return dir + "/s.sock";
}

inline int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) std::abort();
  return fd;
}

// A connection to the unix socket at path, whose reads give up after 10 s; -1 when none is made.
inline int TryDialUnix(const std::string& path) {
  int fd = unixsocktest::Dial(path);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline int DialUnix(const std::string& path) {
  int fd = TryDialUnix(path);
  if (fd < 0) std::abort();
  return fd;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(n);
  }
}

// Reads until the peer closes (or the 10 s receive limit).
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, n);
  }
}

// Reads until `marker` has been seen (or the peer closes).
inline std::string ReadUntil(int fd, std::string_view marker, std::string* acc) {
  char buf[4096];
  while (acc->find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    acc->append(buf, n);
  }
  return *acc;
}

struct Response {
  int status = 0;
  httpserver::Header header;
  std::string body;  // de-chunked
  std::string raw;
};

// Parses one answer that ends with the connection.
inline Response ParseResponse(const std::string& raw) {
  Response r;
  r.raw = raw;
  std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    std::size_t colon = line.find(": ");
    r.header.Add(line.substr(0, colon), line.substr(colon + 2));
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (r.header.Get("Transfer-Encoding") != "chunked") {
    r.body = rest;
    return r;
  }
  for (std::size_t p = 0; p < rest.size();) {
    std::size_t eol = rest.find("\r\n", p);
    if (eol == std::string::npos) break;
    std::size_t n = std::stoul(rest.substr(p, eol - p), nullptr, 16);
    if (n == 0) break;
    r.body += rest.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
  return r;
}

// One request on a new connection to a unix socket.
inline Response RoundTrip(const std::string& socketPath, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& extraHeaders = "") {
  int fd = DialUnix(socketPath);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  SendAll(fd, req);
  std::string raw = ReadToEnd(fd);
  ::close(fd);
  return ParseResponse(raw);
}

// A server running on its own thread over a unix socket.
class TestServer {
 public:
  explicit TestServer(httpserver::Handler h, httpserver::Options opts = {}, const std::string& tag = "t")
      : path_(TempSocketPath(tag)), server_(std::move(h), std::move(opts)) {
    int fd = ListenUnix(path_);
    thread_ = std::thread([this, fd] { result_ = server_.Serve(fd::Fd(fd)); });
  }
  ~TestServer() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path());
  }
  const std::string& path() const { return path_; }
  int Dial() const { return DialUnix(path_); }
  httpserver::Server& server() { return server_; }
  errors::Error Stop() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::string path_;
  httpserver::Server server_;
  std::thread thread_;
  errors::Error result_;
};

}  // namespace httptest
