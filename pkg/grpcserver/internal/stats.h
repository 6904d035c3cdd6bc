// What a server holds right now, for its tests and benchmarks.
#pragma once

#include <cstddef>

#include "pkg/grpcserver/server.h"

namespace grpcserver::internal {

struct ServerStats {
  std::size_t calls = 0;      // calls whose handler has not returned
  std::size_t waiting = 0;    // of them, those in the share of waiting calls
  std::size_t heldBytes = 0;  // request bytes received and not yet handed to a call or dropped
  std::size_t sessions = 0;   // HTTP/2 sessions made so far, rebuilt ones included

  static ServerStats Of(const Server& s);
};

}  // namespace grpcserver::internal
