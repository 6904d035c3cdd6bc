/*
 * Dispatches a request by its path. Handle and HandlePrefix append to routes_, with patterns
 * already split at '/', and ServeHTTP walks that list until Match accepts a route whose method
 * fits. Routes are to be added before serving starts, since routes_ has no lock.
 */
#include "pkg/httpserver/router.h"

#include <utility>

#include "pkg/pathclean/pathclean.h"
#include "pkg/urlescape/urlescape.h"

namespace httpserver {

std::string CleanPath(std::string_view p) {
  std::string out = pathclean::Clean("/" + std::string(p));
  // Clean drops a trailing slash, so it is put back here; the root is left out, or "/" would
  // become "//".
  if (out != "/" && !p.empty() && p.back() == '/') out += '/';
  return out;
}

namespace {
// A trailing slash yields a last empty segment: "/a/b/" gives "a", "b", "", so it never matches
// the pattern "/a/b".
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  for (;;) {
    std::size_t j = path.find('/', i);
    out.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// "{}" has no name and counts as literal text.
bool IsVar(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }
}  // namespace



void Router::Handle(std::string method, std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(method), Split(pattern), false, {}, std::move(h)});
}

void Router::HandleAny(std::string pattern, Handler h) { Handle("", std::move(pattern), std::move(h)); }

void Router::HandlePrefix(std::string prefix, Handler h) {
  routes_.push_back(Route{"", {}, true, std::move(prefix), std::move(h)});
}

bool Router::Match(const Route& route, std::string_view path, Request* r) const {
  // Compares plain text, not segments: "/debug/pprof/" does not match "/debug/pprof".
  if (route.prefix) return path.substr(0, route.prefixText.size()) == route.prefixText;
  std::vector<std::string> segs = Split(path);
  if (segs.size() != route.segments.size()) return false;
  // Collected locally, so a failed match leaves the request's vars untouched.
  std::map<std::string, std::string> vars;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& want = route.segments[i];
    if (IsVar(want)) {
      if (segs[i].empty()) return false;
      vars[want.substr(1, want.size() - 2)] = segs[i];
    } else if (want != segs[i]) {
      return false;
    }
  }
  if (r) r->vars = std::move(vars);
  return true;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    // r.path is already unescaped, so it is escaped again; rawQuery was never decoded and goes on
    // as it came.
    std::string location = urlescape::EscapePath(clean);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  bool pathKnown = false;
  for (const Route& route : routes_) {
    if (!Match(route, r.path, nullptr)) continue;
    if (!route.method.empty() && route.method != r.method) {
      // A later route may hold the same path for this method, so the search goes on.
      pathKnown = true;
      continue;
    }
    Match(route, r.path, &r);
    route.handler(w, r);
    return;
  }
  if (pathKnown) {
    w.WriteHeader(405);
    return;
  }
  Error(w, "404 page not found", 404);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace httpserver
