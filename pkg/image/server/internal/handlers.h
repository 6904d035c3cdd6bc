// The six operation handlers. Each decodes its request, calls the module that does the work
// through the operations record, logs arrival and outcome, and answers a record or an error.
#pragma once

#include <string>

#include "pkg/httpserver/http.h"
#include "pkg/image/server/operations.h"

namespace server {

class Handlers {
 public:
  explicit Handlers(Operations ops) : ops_(std::move(ops)) {}

  void ResolveImageHandler(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  void PullImageLayersHandler(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  void DisksMountHandler(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  void DisksUnmountHandler(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  void NetConfigureHandler(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  void NetShutdownHandler(httpserver::ResponseWriter& w, httpserver::Request& r) const;

 private:
  // Traceroute towards the registry after a network failure, unless DEBUG_TRACEROUTE is "false".
  void doNetDebug(const std::string& image) const;

  Operations ops_;
};

}  // namespace server
