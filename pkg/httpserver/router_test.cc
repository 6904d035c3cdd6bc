/*
 * Drives the router, CleanPath and ParseQuery in memory, without a socket. Serve builds a Request,
 * passes it through ServeHTTP with a RecordingWriter and returns what was recorded, along with the
 * template variables left in the request. The handlers from Named only set X-Who, which tells the
 * tests which route ran.
 */
#include "pkg/httpserver/router.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

// Records what a handler does, for driving the router without a connection.
class RecordingWriter : public ResponseWriter {
 public:
  Header& header() override { return h; }
  // The first status wins, as in the server's own writer, so a later call cannot hide what was
  // sent first.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  errors::Result<std::size_t> Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return {d.size(), {}};
  }
  errors::Error Flush() override { return {}; }
  Header h;
  int status = 0;
  std::string body;
};

struct Served {
  int status;
  std::string body;
  std::string location;
  std::string who;
  std::map<std::string, std::string> vars;
};

Served Serve(const Router& router, const std::string& method, const std::string& path, const std::string& query = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.rawQuery = query;
  RecordingWriter w;
  router.ServeHTTP(w, r);
  // Status 0 means the handler neither set a status nor wrote; the server answers 200 then, and so
  // does this.
  return {w.status == 0 ? 200 : w.status, w.body, w.h.Get("Location"), w.h.Get("X-Who"), r.vars};
}

Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) { w.header().Set("X-Who", name); };
}

// "/net/shutdown" is added for POST before GET, so a GET must pass over a route that fits by path
// but not by method.
Router MakeRouter() {
  Router r;
  r.Handle("POST", "/image/resolve", Named("resolve"));
  r.Handle("POST", "/net/shutdown", Named("shutdown"));
  r.Handle("GET", "/net/shutdown", Named("shutdown-get"));
  r.HandleAny("/containerLogs/{namespace}/{pod}/{container}", Named("logs"));
  r.HandlePrefix("/debug/pprof/", Named("pprof"));
  return r;
}

// The rows cover each outcome of ServeHTTP. "/image/resolve/" is already clean, so it is not
// redirected; its extra empty segment makes three against the pattern's two, hence 404.
// "/image/./resolve" with query "a=1" shows that a redirect keeps the query.
TEST(RouterTest, Dispatch) {
  Router router = MakeRouter();
  struct Case {
    std::string method, path, query;
    int status;
    std::string who, location, body;
  } cases[] = {
      {"POST", "/image/resolve", "", 200, "resolve", "", ""},
      {"GET", "/image/resolve", "", 405, "", "", ""},
      {"POST", "/image", "", 404, "", "", "404 page not found\n"},
      {"POST", "/image/resolve/", "", 404, "", "", "404 page not found\n"},
      {"GET", "/net/shutdown", "", 200, "shutdown-get", "", ""},
      {"POST", "/image//resolve", "", 301, "", "/image/resolve", ""},
      {"POST", "/image/./resolve", "a=1", 301, "", "/image/resolve?a=1", ""},
      {"GET", "/x/../debug/pprof/heap", "", 301, "", "/debug/pprof/heap", ""},
      {"DELETE", "/debug/pprof/anything/else", "", 200, "pprof", "", ""},
      {"GET", "/debug/pprof", "", 404, "", "", "404 page not found\n"},
      {"PUT", "/containerLogs/ns/pod/c", "", 200, "logs", "", ""},
      {"GET", "/containerLogs/ns/pod", "", 404, "", "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, as all rows share the same checks.
    SCOPED_TRACE(c.method + " " + c.path);
    Served s = Serve(router, c.method, c.path, c.query);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.who, c.who);
    EXPECT_EQ(s.location, c.location);
    EXPECT_EQ(s.body, c.body);
  }
}

TEST(RouterTest, TemplateVariables) {
  Router router = MakeRouter();
  Served s = Serve(router, "GET", "/containerLogs/kube-system/dns-1/main");
  // The keys are the pattern's names without their braces.
  EXPECT_EQ(s.vars, (std::map<std::string, std::string>{{"namespace", "kube-system"}, {"pod", "dns-1"}, {"container", "main"}}));
}

// Covers the empty path, relative input, ".." above the root, and a trailing slash, which stays on
// "/a/b/" but is not added to "/a/b/..".
TEST(RouterTest, CleanPath) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},          {"/", "/"},           {"//", "/"},         {"/a//b", "/a/b"},   {"/a/./b/", "/a/b/"},
               {"/a/../../b", "/b"}, {"/a/b/..", "/a"}, {"a/b", "/a/b"},     {"/a/b/", "/a/b/"}, {"/..", "/"}};
  for (auto c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(RouterTest, QueryParsing) {
  auto q = ParseQuery("follow=true&tailLines=10&sinceTime=2024-01-01T00%3A00%3A00Z&a+b=c+d&bad=%zz");
  // Five pairs go in and four come out: "bad=%zz" is dropped for its invalid escape. ASSERT stops
  // the test here on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"follow", "true"}));
  EXPECT_EQ(q[2].second, "2024-01-01T00:00:00Z");
  // '+' decodes to a space in keys as well as in values.
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"a b", "c d"}));
}

}  // namespace
}  // namespace httpserver
