#include "pkg/errors/errorf.h"
#include "pkg/loghandler/loghandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/fd/fd.h"
#include "pkg/httpserver/router.h"
#include "test/http/testserver.h"
#include "pkg/limitwriter/limitwriter.h"
#include "pkg/strfmt/strfmt.h"
#include "waitFor/waitFor.h"
#include "test/logfile/lines.h"
#include "test/files/files.h"
#include "test/wendle/records.h"

namespace loghandler {
namespace {

using namespace std::chrono_literals;
namespace ht = httptest;

using wendletest::Lines;
using wendletest::Records;

// Waits for cond, without a deadline a loaded machine could miss.
errors::Error Eventually(const std::function<bool()>& cond) {
  return waitFor::WaitFor([&] { return errors::Result<bool>{cond(), {}}; }, 120s, 5ms);
}

// Container logs in a temporary directory: <root>/<pod>/<container>/<instance>/<n>.log, the
// current instance being 1 and the previous one 0. Pod "ghost" is not registered.
class Fixture : public ::testing::Test {
 protected:
  Fixture() : root_("loghandler") {
    Write("web", "app", 1, 1, Records(1, 3));
    Write("web", "app", 1, 0, Records(4, 6));
    Write("web", "app", 0, 0, "2023-12-31T23:00:00Z|earlier life\n");
    Write("web", "old", 1, 0, "1960-06-01T00:00:00Z|before the epoch\n1990-06-01T00:00:00+02:00|after it\n");
    Write("web", "bad", 1, 0, Records(1, 2) + "no separator here\n" + Records(4, 4));
    router_.HandleAny("/containerLogs/{namespace}/{pod}/{container}",
                      [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
                        Handler(w, r, [this](auto&&... a) { return Lookup(a...); });
                        ++done_;
                      });
    // The header limit is the HTTP server's to test: here a client starved on a loaded machine
    // between connecting and sending must not lose its answer to it.
    httpserver::Options opts;
    opts.headerTimeout = std::chrono::minutes(1);
    server_ = std::make_unique<ht::TestServer>(router_.AsHandler(), opts, "logs");
  }

  void Write(const std::string& pod, const std::string& container, int instance, int n, const std::string& data) {
    std::string dir = Dir(pod, container, instance);
    std::filesystem::create_directories(dir);
    filestest::WriteFile(dir + "/" + std::to_string(n) + ".log", data);
  }
  std::string Dir(const std::string& pod, const std::string& container, int instance) {
    return root_.path() + "/" + pod + "/" + container + "/" + std::to_string(instance);
  }

  errors::Result<std::unique_ptr<logfile::DatedLog>> Lookup(const std::string& ns, const std::string& pod,
                                                            const std::string& container, bool previous) {
    if (ns != "default" || pod == "ghost") return {nullptr, errors::Errorf("pod %s/%s not found", ns, pod)};
    std::string path = Dir(pod, container, previous ? 0 : 1) + "/0.log";
    // As the registry does: nothing is read from outside the pod's disk.
    auto [log, err] = logfile::NewReadOnlyLogBeneath(root_.path(), path);
    if (err) return {nullptr, errors::Errorf("unable to open log file %s: %w", path, err)};
    std::shared_ptr<logfile::LogFile> shared(std::move(log));
    {
      std::lock_guard l(mu_);
      opened_.push_back(shared);
    }
    return {logfile::NewDatedLog(shared), errors::Error()};
  }

  // Descriptors of sockets and of files below the log root: what requests hold (the logger's own
  // files, opened on its first line, are not counted).
  int HeldDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.starts_with("socket:") || target.starts_with(root_.path() + "/")) ++n;
    }
    return n;
  }

  // Every chain a request opened has been destroyed.
  bool AllReleased() {
    std::lock_guard l(mu_);
    for (auto& w : opened_)
      if (!w.expired()) return false;
    return true;
  }

  ht::Response Get(const std::string& target) { return ht::RoundTrip(server_->path(), "GET", target); }

  filestest::TempDir root_;
  httpserver::Router router_;
  std::unique_ptr<ht::TestServer> server_;
  std::mutex mu_;
  std::vector<std::weak_ptr<logfile::LogFile>> opened_;
  std::atomic<int> done_{0};
};

TEST_F(Fixture, StreamsTheLogAsTheOptionsAsk) {
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"", Lines(1, 6)},
      {"tailLines=all", Lines(1, 6)},
      {"tailLines=2", Lines(5, 6)},
      {"tailLines=100", Lines(1, 6)},
      {"sinceTime=2024-01-01T00:00:04Z", Lines(4, 6)},
      {"sinceTime=2024-01-01T00:00:04.5Z", Lines(4, 6)},
      {"sinceTime=2024-01-01T00:00:04.500000001Z", Lines(5, 6)},
      {"sinceTime=2024-01-01T01:00:05%2B01:00", Lines(5, 6)},
      // The tail count picks the last lines first, the since time then thins them.
      {"tailLines=4&sinceTime=2024-01-01T00:00:04Z", Lines(4, 6)},
      {"sinceSeconds=3600", ""},
      {"timestamps=true&tailLines=2",
       "2024-01-01T00:00:05.5Z line 5\n2024-01-01T00:00:06.5Z line 6\n"},
      {"limitBytes=10", "line 1\nlin"},
      {"limitBytes=10&timestamps=1", "2024-01-01"},
      {"limitBytes=1000", Lines(1, 6)},
      {"previous=true", "earlier life\n"},
      {"follow=true", Lines(1, 6)},
      {"follow=true&tailLines=2&timestamps=true",
       "2024-01-01T00:00:05.5Z line 5\n2024-01-01T00:00:06.5Z line 6\n"},
      {"follow=true&limitBytes=3", "lin"},
      {"container=old", Lines(1, 6)},
  };
  for (const auto& c : cases) {
    auto r = Get("/containerLogs/default/web/app?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query << "\n" << r.raw;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.header.Get("Transfer-Encoding"), "chunked") << c.query;
  }
  EXPECT_TRUE(AllReleased());
}

TEST_F(Fixture, EveryWriteIsAChunkOfItsOwn) {
  auto r = Get("/containerLogs/default/web/app?tailLines=2&timestamps=true");
  EXPECT_NE(r.raw.find("\r\n\r\n17\r\n2024-01-01T00:00:05.5Z \r\n7\r\nline 5\n\r\n17\r\n2024-01-01T00:00:06.5Z "
                       "\r\n7\r\nline 6\n\r\n0\r\n\r\n"),
            std::string::npos)
      << r.raw;
}

TEST_F(Fixture, TimesAroundTheEpoch) {
  EXPECT_EQ(Get("/containerLogs/default/web/old").body, "after it\n");
  // A since time before the epoch is no since time: records before the epoch stay out.
  EXPECT_EQ(Get("/containerLogs/default/web/old?sinceTime=1950-01-01T00:00:00Z").body, "after it\n");
  EXPECT_EQ(Get("/containerLogs/default/web/old?timestamps=true").body, "1990-06-01T00:00:00+02:00 after it\n");
}

// A since time further back than year 0000 lets every record through, whatever the host's zone
// and the zones the records were stamped in.
TEST_F(Fixture, SinceSecondsReachingPastTheYearZero) {
  const std::string records =
      "0000-01-01T00:00:00+23:59|the earliest\n0000-01-01T00:00:00+01:00|east\n0000-01-01T00:00:00Z|utc\n"
      "0000-01-01T00:00:00-05:00|west\n";
  Write("web", "zero", 1, 0, records);
  const char* saved = ::getenv("TZ");
  std::string savedTZ = saved ? saved : "";
  for (const char* tz : {"NST3:30NDT,M3.2.0,M11.1.0", "UTC0", "<+14>-14"}) {
    ASSERT_EQ(::setenv("TZ", tz, 1), 0);
    ::tzset();
    for (std::string secs : {"100000000000", "9223372036854775807"}) {
      auto r = Get("/containerLogs/default/web/zero?sinceSeconds=" + secs);
      EXPECT_EQ(r.status, 200) << tz << " " << secs;
      EXPECT_EQ(r.body, "the earliest\neast\nutc\nwest\n") << tz << " " << secs;
    }
  }
  if (saved)
    ::setenv("TZ", savedTZ.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(Fixture, AnEmptyOrMissingLogAnswersNoLines) {
  std::filesystem::create_directories(Dir("web", "fresh", 1));
  for (std::string q : {"", "?follow=true", "?tailLines=3&timestamps=true"}) {
    auto r = Get("/containerLogs/default/web/fresh" + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, "") << q;
    EXPECT_NE(r.raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r.raw;
    EXPECT_TRUE(r.raw.ends_with("\r\n\r\n0\r\n\r\n")) << r.raw;
  }
}

TEST_F(Fixture, FailuresBeforeWritingAre400PlainText) {
  struct Case {
    std::string target;
    std::string text;
  } cases[] = {
      {"/containerLogs/default/web/app?tailLines=-1", "failed to validate log options"},
      {"/containerLogs/default/web/app?limitBytes=0", "failed to validate log options"},
      {"/containerLogs/default/web/app?sinceSeconds=0", "failed to validate log options"},
      {"/containerLogs/default/web/app?sinceSeconds=5&sinceTime=2024-01-01T00:00:00Z",
       "failed to validate log options"},
      {"/containerLogs/default/web/app?tailLines=abc", "unable to decode query"},
      {"/containerLogs/default/ghost/app", "pod default/ghost not found"},
      // Nothing is read from outside the log root, nor from anything but a regular file.
      {"/containerLogs/default/web/passwd", "unable to open log file " + Dir("web", "passwd", 1) + "/0.log: open " +
                                                Dir("web", "passwd", 1) + "/0.log: invalid cross-device link"},
      {"/containerLogs/default/web/fifo",
       "unable to open log file " + Dir("web", "fifo", 1) + "/0.log: open " + Dir("web", "fifo", 1) +
           "/0.log: not a regular file"},
      {"/containerLogs/default/web/device",
       "unable to open log file " + Dir("web", "device", 1) + "/0.log: open " + Dir("web", "device", 1) +
           "/0.log: not a regular file"},
      {"/containerLogs/default/web/flat?previous=true",
       "unable to open log file " + Dir("web", "flat", 0) + "/0.log: open " + Dir("web", "flat", 0) +
           "/0.log: not a directory"},
  };
  for (const char* c : {"passwd", "fifo", "device"}) std::filesystem::create_directories(Dir("web", c, 1));
  std::filesystem::create_symlink("/etc/passwd", Dir("web", "passwd", 1) + "/0.log");
  ASSERT_EQ(::mkfifo((Dir("web", "fifo", 1) + "/0.log").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((Dir("web", "device", 1) + "/0.log").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  std::filesystem::create_directories(root_.path() + "/web/flat");
  filestest::WriteFile(Dir("web", "flat", 0), "a file where the instance's directory belongs");
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, c.text + "\n") << c.target;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

TEST_F(Fixture, ATailOfZeroAnswersAtOnceWithoutLookingUp) {
  for (std::string target : {"/containerLogs/default/ghost/app?tailLines=0", "/containerLogs/x/y/z?tailLines=0&follow"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header.Get("Content-Length"), "0");
  }
  std::lock_guard l(mu_);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Fixture, AFailureAfterWritingBeganIsAppended) {
  auto r = Get("/containerLogs/default/web/bad?limitBytes=8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "line 1\nl");
  // Past the byte cap: the error text is appended all the same.
  for (std::string q : {"", "?limitBytes=15", "?follow=true"}) {
    auto b = Get("/containerLogs/default/web/bad" + q);
    EXPECT_EQ(b.status, 200) << q;
    EXPECT_EQ(b.body, (q == "?limitBytes=15" ? "line 1\nline 2\n" : Lines(1, 2)) +
                          "encountered line without time stamp separator: no separator here\n\n")
        << q;
  }
  EXPECT_TRUE(AllReleased());
}

TEST_F(Fixture, AClientLeavingMidAnswerLeavesNothingBehind) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += strfmt::Format("2024-01-01T00:00:00Z|%0100d\n", i);
  Write("web", "big", 1, 0, big);
  int before = HeldDescriptors();
  int doneBefore = done_;
  for (int round = 0; round < 3; ++round) {
    int fd = server_->Dial();
    ht::SendAll(fd, "GET /containerLogs/default/web/big?timestamps=true HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    ht::ReadUntil(fd, "00000000000000000000000000000000000000042", &got);
    ::close(fd);
  }
  // Every request ends, and its connection and chain are closed.
  EXPECT_FALSE(Eventually([&] { return done_ == doneBefore + 3; })) << done_;
  EXPECT_TRUE(AllReleased());
  EXPECT_FALSE(Eventually([&] { return HeldDescriptors() <= before; })) << HeldDescriptors() << " > " << before;
}

// A writer rotates the chain every few milliseconds while clients read it through the route:
// every answer holds each line once and in order.
TEST_F(Fixture, AnswersDuringRotationHoldEachLineOnceInOrder) {
  std::filesystem::create_directories(Dir("web", "rot", 1));
  // Files stay within one page, so a reader never sees half a record.
  logfiletest::RotatingWriter writer(Dir("web", "rot", 1) + "/0.log", 400, 4, 200us, "2024-01-01T00:00:00Z|");
  std::atomic<int> multiFile{0};
  std::vector<std::thread> clients;
  // A loaded machine may starve the writer: read on until some answer spans rotated files.
  auto until = std::chrono::steady_clock::now() + 60s;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 100 || (multiFile == 0 && std::chrono::steady_clock::now() < until); ++i) {
        auto r = Get("/containerLogs/default/web/rot");
        if (r.status != 200 || r.body.find("unable") != std::string::npos) {
          ADD_FAILURE() << r.raw;
          return;
        }
        if (r.body.empty()) continue;  // before the first line
        std::string wrong = logfiletest::NotConsecutive(r.body);
        if (!wrong.empty()) {
          ADD_FAILURE() << wrong << " in\n" << r.body;
          return;
        }
        if (std::count(r.body.begin(), r.body.end(), '\n') > 14) ++multiFile;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_GT(multiFile, 0);
  EXPECT_TRUE(AllReleased());
}

// Rotated back to back, the chain never holds still while it is opened: every answer still holds
// records, each once and in order.
TEST_F(Fixture, AChainThatNeverHoldsStillIsAnsweredWithItsRecords) {
  // A writer stalled between its renames longer than the opener's window would be read as a gap
  // that stays (answered with nothing, rightly); a loaded machine can stall it that long.
  struct Window {
    std::chrono::milliseconds saved = logfile::rotationMoveWindow.load();
    ~Window() { logfile::rotationMoveWindow = saved; }
  } restore;
  logfile::rotationMoveWindow = std::chrono::minutes(1);
  std::filesystem::create_directories(Dir("web", "busy", 1));
  logfiletest::RotatingWriter writer(Dir("web", "busy", 1) + "/0.log", 400, 5, 0us, "2024-01-01T00:00:00Z|");
  ASSERT_FALSE(Eventually([&] { return writer.written() > 0; }));
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = Get("/containerLogs/default/web/busy");
        ASSERT_EQ(r.status, 200) << r.raw;
        std::string wrong = logfiletest::NotConsecutive(r.body);
        ASSERT_EQ(wrong, "") << "answer " << i << ": " << r.body;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(AllReleased());
}

// A gap that stays (a rotation that failed part-way) ends the chain; it is no rotation under way
// to wait out, so each file is opened once.
TEST_F(Fixture, AChainWithAGapThatStaysIsOpenedOnce) {
  struct Case {
    std::string container;
    std::vector<int> files;
    std::string body;
    std::map<std::string, int> opens;
  } cases[] = {
      {"gap", {0, 2}, Lines(5, 6), {{"0.log", 1}}},
      {"gap2", {0, 1, 3}, Lines(3, 6), {{"0.log", 1}, {"1.log", 1}}},
      {"nonewest", {1}, "", {}},
  };
  for (const auto& c : cases) {
    for (int f : c.files) {
      int first = 5 - 2 * f;
      Write("web", c.container, 1, f, first > 0 ? Records(first, first + 1) : "2024-01-01T00:00:00Z|past the gap\n");
    }
  }
  // A file that moved a moment ago may be a rotation still under way.
  std::this_thread::sleep_for(200ms);
  for (const auto& c : cases) {
    logfiletest::OpenWatch watch(Dir("web", c.container, 1));
    auto r = Get("/containerLogs/default/web/" + c.container);
    EXPECT_EQ(r.status, 200) << c.container;
    EXPECT_EQ(r.body, c.body) << c.container;
    EXPECT_EQ(watch.Opens(), c.opens) << c.container;
  }
}

// The chain ends at the first missing name. What lies past it may add the records of a rotation
// under way; nothing there (a link out of the disk, a loop, a FIFO) fails the answer.
TEST_F(Fixture, WhatLiesPastAMissingNameNeverFailsTheAnswer) {
  // Files written a moment ago past a missing newest name are a rotation stalled past every look.
  struct Window {
    std::chrono::milliseconds saved = logfile::rotationMoveWindow.load();
    ~Window() { logfile::rotationMoveWindow = saved; }
  } restore;
  logfile::rotationMoveWindow = std::chrono::minutes(1);
  enum Kind { kRecords, kLinkOut, kLoop, kRelativeOut, kDangling, kFifo };
  struct File {
    int n;
    Kind kind;
  };
  struct Case {
    std::string container;
    std::vector<File> files;
    std::string body;
  } cases[] = {
      {"out", {{0, kRecords}, {2, kLinkOut}}, Lines(11, 12)},
      {"loop", {{0, kRecords}, {2, kLoop}}, Lines(11, 12)},
      {"relout", {{0, kRecords}, {2, kRelativeOut}}, Lines(11, 12)},
      {"dangling", {{0, kRecords}, {2, kDangling}}, Lines(11, 12)},
      {"two", {{0, kRecords}, {1, kRecords}, {3, kLinkOut}}, Lines(9, 12)},
      {"nonewest", {{1, kLinkOut}}, ""},
      // A rotation stalled with the newest name missing: the files that moved past the gap, up
      // to the first that cannot be read.
      {"stalled-fifo", {{1, kRecords}, {2, kFifo}, {3, kRecords}}, Lines(9, 10)},
      {"stalled-out", {{1, kRecords}, {2, kLinkOut}}, Lines(9, 10)},
  };
  for (const auto& c : cases) {
    std::string dir = Dir("web", c.container, 1);
    std::filesystem::create_directories(dir);
    for (const auto& f : c.files) {
      std::string path = dir + "/" + std::to_string(f.n) + ".log";
      switch (f.kind) {
        case kRecords:
          filestest::WriteFile(path, Records(11 - 2 * f.n, 12 - 2 * f.n));
          break;
        case kLinkOut:
          std::filesystem::create_symlink("/etc/passwd", path);
          break;
        case kLoop:
          std::filesystem::create_symlink(std::to_string(f.n) + ".log", path);
          break;
        case kRelativeOut:
          std::filesystem::create_symlink("../../../../../../../../../../../../etc/passwd", path);
          break;
        case kDangling:
          std::filesystem::create_symlink("/nonexistent/0.log", path);
          break;
        case kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          break;
      }
    }
  }
  for (const auto& c : cases) {
    auto r = Get("/containerLogs/default/web/" + c.container);
    EXPECT_EQ(r.status, 200) << c.container << "\n" << r.raw;
    EXPECT_EQ(r.body, c.body) << c.container;
  }
  EXPECT_TRUE(AllReleased());
}

// Readers of long chains leave half the descriptors that log requests may hold to short chains:
// a request that would take more is answered at once with the bound, and another pod's short log
// is still served.
TEST_F(Fixture, LongChainsLeaveDescriptorsForOtherLogs) {
  constexpr int kFiles = 24;
  std::string dir = Dir("big", "app", 1);
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kFiles; ++i)
    filestest::WriteFile(dir + "/" + std::to_string(i) + ".log", Records(kFiles - i, kFiles - i));
  Write("small", "app", 1, 0, Records(1, 1));
  ASSERT_EQ(Get("/containerLogs/default/small/app").status, 200);  // the server's own descriptors are open
  // The process's own soft limit, lowered, gives the bound.
  logfiletest::SpareDescriptors spare(240);
  int before = logfiletest::OpenDescriptors();
  // Clients that stop reading keep their chains open.
  std::vector<std::unique_ptr<logfile::DatedLog>> held;
  errors::Error refused;
  while (held.size() < 100) {
    auto [log, err] = Lookup("default", "big", "app", false);
    if (err) {
      refused = err;
      break;
    }
    held.push_back(std::move(log));
  }
  EXPECT_TRUE(errors::Is(refused, logfile::ErrTooManyFiles)) << refused.Text();
  EXPECT_FALSE(held.empty());
  // At most half the bound (half the limit) is held by the long chains.
  EXPECT_LE(logfiletest::OpenDescriptors() - before, static_cast<int>(spare.limit() / 4)) << held.size();
  auto r = Get("/containerLogs/default/big/app");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("unable to open log file " + dir + "/0.log: too many log files open")) << r.body;
  for (int i = 0; i < 20; ++i) {
    auto small = Get("/containerLogs/default/small/app");
    ASSERT_EQ(small.status, 200) << small.raw;
    EXPECT_EQ(small.body, Lines(1, 1));
  }
  held.pop_back();
  EXPECT_EQ(Get("/containerLogs/default/big/app").body, Lines(1, kFiles));
}

// A chain longer than one request may hold is refused at once, holding nothing; the bound in all
// comes back as requests end.
TEST_F(Fixture, ChainBoundsAreAnsweredAtOnce) {
  struct Bound {
    std::int64_t saved = logfile::chainFilesInAll.load();
    ~Bound() { logfile::chainFilesInAll = saved; }
  } bound;
  logfile::chainFilesInAll = 40;  // a chain holds 10 files at most, the long ones 20 together
  for (int n : {10, 11}) {
    std::string dir = Dir("web", "c" + std::to_string(n), 1);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < n; ++i) filestest::WriteFile(dir + "/" + std::to_string(i) + ".log", Records(n - i, n - i));
  }
  int before = HeldDescriptors();
  auto r = Get("/containerLogs/default/web/c11");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unable to open log file " + Dir("web", "c11", 1) + "/0.log: log chain longer than 10 files\n");
  std::vector<std::unique_ptr<logfile::DatedLog>> held;
  for (int i = 0; i < 2; ++i) {
    auto [log, err] = Lookup("default", "web", "c10", false);
    ASSERT_FALSE(err) << err.Text();
    held.push_back(std::move(log));
  }
  r = Get("/containerLogs/default/web/c10");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unable to open log file " + Dir("web", "c10", 1) +
                        "/0.log: too many log files open: long log chains hold 20 of their 20\n");
  EXPECT_EQ(Get("/containerLogs/default/web/app").body, Lines(1, 6));
  held.clear();
  EXPECT_EQ(Get("/containerLogs/default/web/c10").body, Lines(1, 10));
  EXPECT_FALSE(Eventually([&] { return HeldDescriptors() <= before; })) << HeldDescriptors() << " > " << before;
}

// A FIFO or a device node in the log's place is refused without being opened: a pod's writer
// blocked opening its FIFO stays blocked, and nothing opens the device.
TEST_F(Fixture, OddFilesAreRefusedWithoutBeingOpened) {
  auto refusal = [this](const std::string& container) {
    std::string path = Dir("web", container, 1) + "/0.log";
    return "unable to open log file " + path + ": open " + path + ": not a regular file\n";
  };
  std::filesystem::create_directories(Dir("web", "pipe", 1));
  std::filesystem::create_directories(Dir("web", "node", 1));
  std::string fifo = Dir("web", "pipe", 1) + "/0.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mknod((Dir("web", "node", 1) + "/0.log").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);

  std::atomic<pid_t> tid{0};
  std::atomic<bool> released{false};
  std::thread podWriter([&] {
    tid = ::gettid();
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    released = true;
    if (fd >= 0) ::close(fd);
  });
  ASSERT_FALSE(Eventually([&] { return tid != 0 && logfiletest::SystemCall(tid) == std::to_string(SYS_openat); }));

  logfiletest::OpenWatch pipeWatch(Dir("web", "pipe", 1));
  logfiletest::OpenWatch nodeWatch(Dir("web", "node", 1));
  for (std::string container : {"pipe", "node"}) {
    auto r = Get("/containerLogs/default/web/" + container);
    EXPECT_EQ(r.status, 400) << container;
    EXPECT_EQ(r.body, refusal(container)) << container;
  }
  EXPECT_EQ(pipeWatch.Opens(), (std::map<std::string, int>{}));
  EXPECT_EQ(nodeWatch.Opens(), (std::map<std::string, int>{}));
  EXPECT_FALSE(released);

  // Set the writer free.
  fd::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(reader.ok());
  podWriter.join();
}

// A writer that appends a record to the chain's newest file on its first write, as another
// component writing while the request reads.
struct GrowingSink : stream::Writer {
  std::string path;
  std::string got;
  bool grown = false;
  errors::Result<std::size_t> Write(std::string_view p) override {
    if (!grown) {
      grown = true;
      std::ofstream(path, std::ios::app) << "2024-01-01T00:00:09Z|grown\n";
    }
    got.append(p);
    return {p.size(), {}};
  }
};

TEST_F(Fixture, FollowEndsQuietlyWhenTheLogGrewDuringTheFirstPass) {
  for (bool follow : {true, false}) {
    Write("web", "grow", 1, 0, Records(1, 2));
    auto [log, err] = Lookup("default", "web", "grow", false);
    ASSERT_FALSE(err);
    GrowingSink sink;
    sink.path = Dir("web", "grow", 1) + "/0.log";
    PodLogOptions opts;
    opts.follow = follow;
    opts.tailLines = -1;
    EXPECT_FALSE(logWriter(*log, opts, sink)) << follow;
    EXPECT_EQ(sink.got, Lines(1, 2) + "grown\n") << follow;
  }
}

TEST_F(Fixture, ByteCapEndsTheAnswerLikeSuccess) {
  Write("web", "cap", 1, 0, Records(1, 3));
  auto [log, err] = Lookup("default", "web", "cap", false);
  ASSERT_FALSE(err);
  GrowingSink sink;
  sink.path = root_.path() + "/unused.log";
  auto lw = limitwriter::New(sink, 4);
  PodLogOptions opts;
  opts.tailLines = -1;
  EXPECT_EQ(logWriter(*log, opts, lw), limitwriter::ErrMaximumWrite);
  EXPECT_EQ(sink.got, "line");
}

}  // namespace
}  // namespace loghandler
