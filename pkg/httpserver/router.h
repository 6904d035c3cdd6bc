// Request router: exact paths and {name} templates per method or for any method, and path
// prefixes. A path that is not in clean form is redirected (301) to its cleaned form; a known path
// asked with another method gets 405 with an empty body; anything else "404 page not found".
// Routes are tried in the order they were added.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpserver/http.h"

namespace httpserver {

class Router {
 public:
  // `pattern` is an exact path whose segments may be "{name}" (one non-empty segment, found again
  // in Request::vars).
  void Handle(std::string method, std::string pattern, Handler h);
  void HandleAny(std::string pattern, Handler h);
  // Every path that begins with `prefix`, whatever the method.
  void HandlePrefix(std::string prefix, Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as the server's handler; the router must outlive the server.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;  // empty: any
    std::vector<std::string> segments;
    bool prefix = false;
    std::string prefixText;
    Handler handler;
  };
  bool Match(const Route& route, std::string_view path, Request* r) const;

  std::vector<Route> routes_;
};

// The path in clean form: rooted, no empty, "." or ".." segments; a trailing slash is kept.
std::string CleanPath(std::string_view p);

}  // namespace httpserver
