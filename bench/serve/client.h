// Client pieces of the serving benchmarks: reading one answer.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchserve {

// Reads one answer (Content-Length or chunked body); false on a broken connection. The answer's
// status goes to *status (0 when its status line is not one) when status is given.
inline bool ReadAnswer(int fd, std::string& buf, int* status = nullptr) {
  for (;;) {
    std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf.substr(0, end);
      if (status) {
        int code = 0;
        *status = std::sscanf(head.c_str(), "HTTP/1.%*1[01] %3d", &code) == 1 ? code : 0;
      }
      std::size_t bodyStart = end + 4;
      if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
        std::size_t last = buf.find("0\r\n\r\n", bodyStart);
        if (last != std::string::npos) {
          buf.erase(0, last + 5);
          return true;
        }
      } else {
        std::size_t cl = head.find("Content-Length: ");
        std::size_t len = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= bodyStart + len) {
          buf.erase(0, bodyStart + len);
          return true;
        }
      }
    }
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, n);
  }
}

}  // namespace benchserve
