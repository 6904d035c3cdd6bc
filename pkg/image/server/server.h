// Pellum's HTTP front: the router with the six operations and the process diagnostics.
#pragma once

#include <memory>

#include "pkg/httpserver/router.h"
#include "pkg/image/server/operations.h"

namespace server {

// POST /image/resolve, /image/pulllayers, /disk/mount, /disk/unmount, /net/configure,
// /net/shutdown, and everything below /debug/pprof/.
std::unique_ptr<httpserver::Router> SetupHTTPHandlers(Operations ops);

}  // namespace server
