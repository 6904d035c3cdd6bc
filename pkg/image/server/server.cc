/*
 * Builds the router that ties each POST path to its handler method and mounts the profiling pages
 * under their own prefix.
 */
#include "pkg/image/server/server.h"

#include "pkg/image/debug/pprof.h"
#include "pkg/image/server/internal/handlers.h"

namespace server {

std::unique_ptr<httpserver::Router> SetupHTTPHandlers(Operations ops) {
  // Each route's closure holds a share of this one object, so the handlers and their operations
  // live as long as the router does, after this function has returned.
  auto h = std::make_shared<const Handlers>(std::move(ops));
  auto router = std::make_unique<httpserver::Router>();
  auto route = [&](const char* path, void (Handlers::*fn)(httpserver::ResponseWriter&, httpserver::Request&) const) {
    router->Handle("POST", path, [h, fn](httpserver::ResponseWriter& w, httpserver::Request& r) { ((*h).*fn)(w, r); });
  };
  route("/image/resolve", &Handlers::ResolveImageHandler);
  route("/image/pulllayers", &Handlers::PullImageLayersHandler);
  route("/disk/mount", &Handlers::DisksMountHandler);
  route("/disk/unmount", &Handlers::DisksUnmountHandler);
  route("/net/configure", &Handlers::NetConfigureHandler);
  route("/net/shutdown", &Handlers::NetShutdownHandler);
  router->HandlePrefix("/debug/pprof/", debug::PprofHandler());
  return router;
}

}  // namespace server
