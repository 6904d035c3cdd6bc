/*
 * Drives the diagnostics handler through a router and a test server, so each request takes the
 * path a client's request would. One test walks the pages and checks status and telltale text; the
 * other, built only with the profiler library, points TMPDIR at an empty directory and checks that
 * taking a profile leaves no file there.
 */
#include "pkg/image/debug/pprof.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/httpserver/router.h"
#include "test/http/testserver.h"

namespace debug {
namespace {

using httptest::RoundTrip;

class PprofTest : public ::testing::Test {
 protected:
  // Must be the prefix the handler expects: it cuts the first 13 characters off the path without
  // comparing them.
  PprofTest() { router_.HandlePrefix("/debug/pprof/", PprofHandler()); }
  httpserver::Router router_;
  // Declared after router_, so it is built from a live router and destroyed before it.
  httptest::TestServer server_{router_.AsHandler(), {}, "pprof"};
};

TEST_F(PprofTest, Pages) {
  auto index = RoundTrip(server_.path(), "GET", "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  for (const char* name : {"cmdline", "heap", "profile", "threads"}) EXPECT_NE(index.body.find(name), std::string::npos);

  auto cmdline = RoundTrip(server_.path(), "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("debug_test"), std::string::npos) << cmdline.body;

  // POST on purpose: the handler does not look at the method.
  auto heap = RoundTrip(server_.path(), "POST", "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_NE(heap.body.find("MemStat {Arena:"), std::string::npos) << heap.body;

  auto threads = RoundTrip(server_.path(), "GET", "/debug/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_TRUE(threads.body.starts_with("threads: ")) << threads.body;

  auto unknown = RoundTrip(server_.path(), "GET", "/debug/pprof/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Unknown profile\n");

  // The number is parsed before the build's profiler support matters, so 400 comes back in both
  // kinds of build.
  EXPECT_EQ(RoundTrip(server_.path(), "GET", "/debug/pprof/profile?seconds=x").status, 400);
}

#ifdef PELLUM_HAVE_PROFILER
TEST_F(PprofTest, CpuProfileLeavesNothingInTheTemporaryDirectory) {
  auto tmp = std::filesystem::temp_directory_path() / ("pprof-tmp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // While the profile runs, and after it.
  std::thread peek([&] {
    // Looks about halfway through the one-second profile.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  });
  auto prof = RoundTrip(server_.path(), "GET", "/debug/pprof/profile?seconds=1");
  peek.join();
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(prof.status, 200);
  EXPECT_EQ(prof.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_GT(prof.body.size(), 16u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
}
#endif

}  // namespace
}  // namespace debug
