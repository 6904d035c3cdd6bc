#include "pkg/httpserver/router.h"
#include "pkg/urlescape/urlescape.h"

#include <utility>

namespace httpserver {

namespace {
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

bool IsVar(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }
}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> stack;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!seg.empty() && seg != ".") {
      stack.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : stack) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}


void Router::Handle(std::string method, std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(method), Split(pattern), false, {}, std::move(h)});
}

void Router::HandleAny(std::string pattern, Handler h) { Handle("", std::move(pattern), std::move(h)); }

void Router::HandlePrefix(std::string prefix, Handler h) {
  routes_.push_back(Route{"", {}, true, std::move(prefix), std::move(h)});
}

bool Router::Match(const Route& route, std::string_view path, Request* r) const {
  if (route.prefix) return path.substr(0, route.prefixText.size()) == route.prefixText;
  std::vector<std::string> segs = Split(path);
  if (segs.size() != route.segments.size()) return false;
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
