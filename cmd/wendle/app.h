// Wendle's start-up: options and logging, PATH, the pod registry with its gRPC service, and the two
// serving tasks (gRPC on vsock port 1143, the container-log route over HTTP on vsock port 1144).
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"

namespace wendle {

constexpr unsigned kGrpcPort = 1143;
constexpr unsigned kHTTPPort = 1144;

// Listener creation, replaceable so that tests serve the same program over another socket.
extern std::function<errors::Result<fd::Fd>(unsigned port)> listenVsock;
// The pause before a failed listen is tried again, and after a gRPC serving error.
extern std::chrono::milliseconds retryInterval;

// The program's main body; its result is the exit status.
int Main(int argc, char** argv);

}  // namespace wendle
