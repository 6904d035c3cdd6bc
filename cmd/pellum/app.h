// Pellum's start-up: options, loggers, the entropy daemon, the memory monitor and the listener.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/image/server/operations.h"

namespace pellum {

constexpr int kVsockPort = 8500;
constexpr int kVsockBacklog = 4096;
inline const std::string kUDSPath = "/var/run/pellum.sock";

// Listener creation, replaceable so that tests serve the same program over another socket.
extern std::function<errors::Result<fd::Fd>(int port, int backlog)> listenVsock;
extern std::function<errors::Result<fd::Fd>(const std::string& path)> listenUnix;

// The real modules behind the handlers' operations.
server::Operations DefaultOperations();

int Main(int argc, char** argv);

}  // namespace pellum
