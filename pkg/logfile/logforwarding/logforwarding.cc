/*
 * Delivers log text as single datagrams over a Unix socket that is connected on demand.
 * ForwardLogToHost builds the datagram and passes it to Send; on failure it calls
 * reInitializeConnection and sends the same bytes again. One mutex covers the whole sequence, so
 * concurrent callers cannot use the descriptor while it is being replaced.
 */
#include "pkg/logfile/logforwarding/logforwarding.h"

#include <glog/logging.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace logfile::logforwarding {

std::string devLogPath = "/dev/log";

namespace {

errors::Error Send(int fd, const std::string& datagram) {
  // Having no socket counts as ENOTCONN, so a first forward takes the same reconnect path as a
  // broken connection.
  if (fd < 0) return errors::Errno(ENOTCONN);
  for (;;) {
    if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return errors::Errno(errno);
  }
}

}  // namespace

errors::Error LogForwarder::reInitializeConnection() {
  // Never keep a closed descriptor: its number may be reused by another file.
  devLogSocket.Reset();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  errors::Error err;
  fd::Fd fd;
  // The bound keeps room for a final zero byte: with a 108-byte sun_path, the longest path
  // accepted has 107 characters.
  if (devLogPath.size() >= sizeof addr.sun_path) {
    err = errors::Errno(ENAMETOOLONG);
  } else {
    std::memcpy(addr.sun_path, devLogPath.data(), devLogPath.size());
    fd = fd::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.ok() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      err = errors::Errno(errno);
    }
  }
  if (err) return errors::Errorf("could not Dial /dev/log: %w", errors::Annotate(err, "connect " + devLogPath));
  // Only a connected socket gets stored; after a failure the member stays empty and the next
  // forward tries to connect again.
  devLogSocket = std::move(fd);
  return {};
}

errors::Error LogForwarder::ForwardLogToHost(std::string_view ident, std::string_view text) {
  std::string datagram = strfmt::Format("<14>Nov 15 12:12:12 %s: %s", ident, text);
  std::lock_guard lk(devLogSocketLock);
  auto err = Send(devLogSocket.get(), datagram);
  if (!err) return {};
  LOG(INFO) << strfmt::Format("Need to reconnect: %v", err);
  if (auto rerr = reInitializeConnection())
    return errors::Errorf("could not write to /dev/log: %w, failed to reconnect: %w", err, rerr);
  if (auto serr = Send(devLogSocket.get(), datagram)) return errors::Errorf("could not write to /dev/log: %w", serr);
  return {};
}

}  // namespace logfile::logforwarding
