// Copies written log data to the local system log socket as syslog datagrams.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"

namespace logfile::logforwarding {

// The system log socket, "/dev/log"; tests point it elsewhere before forwarding.
extern std::string devLogPath;

class LogForwarder {
 public:
  // Starts without a socket: the first forward connects (a missing socket counts as a failed
  // send), so creating a forwarder never fails and never blocks on the system log.
  LogForwarder() = default;
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  // Sends "<14>Nov 15 12:12:12 <ident>: <text>" as one datagram; after a failed send it
  // reconnects once and sends once more.
  errors::Error ForwardLogToHost(std::string_view ident, std::string_view text);

 private:
  // Replaces the socket by a new one connected to devLogPath; requires devLogSocketLock.
  errors::Error reInitializeConnection();

  fd::Fd devLogSocket;  // empty: none (never a closed descriptor)
  std::mutex devLogSocketLock;
};

}  // namespace logfile::logforwarding
