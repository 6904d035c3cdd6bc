/*
 * Checks the logger through its public functions: line layout, time zone suffix, level parsing and
 * filtering, and how fatal and panic entries end. Most output is collected by Capture, which
 * replaces the global output for the length of a test. The fatal cases write to real standard
 * error in a child process instead, because the call never returns.
 */
#include "pkg/kvlog/kvlog.h"

#include <regex>

#include <gtest/gtest.h>

#include "verify/verify.h"

namespace {

// The output function holds a pointer to this object, so the destructor must replace it before
// lines goes away. It also puts the level back to Info, so a test that changes the level does not
// affect later ones.
struct Capture {
  std::vector<std::string> lines;
  Capture() {
    kvlog::SetOutput([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Capture() {
    kvlog::SetOutput(nullptr);
    kvlog::SetLevel(kvlog::Level::Info);
  }
};

TEST(Kvlog, LineFormat) {
  Capture cap;
  kvlog::Infof("Listening for requests on %s...", "/var/run/pellum.sock");
  kvlog::Errorf("plain");
  kvlog::Warnf("%s", "");
  kvlog::Infof("quote \"x\"\n");
  ASSERT_EQ(cap.lines.size(), 4u);
  std::regex time_re(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)" )re");
  for (const auto& l : cap.lines) EXPECT_TRUE(std::regex_search(l, time_re)) << l;
  // Drops the time, which varies from run to run, and keeps the text from the level onwards.
  auto tail = [](const std::string& l) { return l.substr(l.find(" level=")); };
  EXPECT_EQ(tail(cap.lines[0]), " level=info msg=\"Listening for requests on /var/run/pellum.sock...\"\n");
  EXPECT_EQ(tail(cap.lines[1]), " level=error msg=plain\n");
  EXPECT_EQ(tail(cap.lines[2]), " level=warning msg=\n");
  EXPECT_EQ(tail(cap.lines[3]), " level=info msg=\"quote \\\"x\\\"\\n\"\n");
}

TEST(Kvlog, TimeZoneOffsetForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto utc = kvlog::FormatLine(kvlog::Level::Info, "x");
  EXPECT_NE(utc.find("Z\" level=info"), std::string::npos) << utc;
  // POSIX TZ strings count hours west of UTC, so -5:30 means five and a half hours ahead, printed
  // as +05:30. tzset is called because localtime_r need not reread TZ by itself.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  auto ist = kvlog::FormatLine(kvlog::Level::Info, "x");
  EXPECT_NE(ist.find("+05:30\" level=info"), std::string::npos) << ist;
  unsetenv("TZ");
  tzset();
}

TEST(Kvlog, LevelsAndParsing) {
  struct Case {
    const char* name;
    bool ok;
    kvlog::Level level;
  } cases[] = {
      {"WARN", true, kvlog::Level::Warning}, {"warning", true, kvlog::Level::Warning}, {"Trace", true, kvlog::Level::Trace},
      {"panic", true, kvlog::Level::Panic},  {"verbose", false, kvlog::Level::Panic},   {"", false, kvlog::Level::Panic},
  };
  for (const auto& c : cases) {
    auto [l, err] = kvlog::ParseLevel(c.name);
    EXPECT_EQ(!err, c.ok) << c.name;
    // For rejected names only the error counts, and the returned level is not compared.
    if (c.ok) {
      EXPECT_EQ(l, c.level) << c.name;
    }
  }
  Capture cap;
  kvlog::SetLevel(kvlog::Level::Warning);
  kvlog::Infof("dropped");
  kvlog::Debugf("dropped");
  kvlog::Warnf("kept");
  kvlog::Errorf("kept");
  ASSERT_EQ(cap.lines.size(), 2u);
}

TEST(KvlogDeathTest, FatalEndsWithStatusOneEvenBelowLevel) {
  EXPECT_EXIT(
      {
        kvlog::Fatalf("Failed to open vsock listener. Err %v", errors::New("boom"));
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Failed to open vsock listener. Err boom\"");
  // SetLevel runs in the child process, so the parent keeps its level. The pattern requires empty
  // standard error: the line is dropped, yet the exit status is still 1.
  EXPECT_EXIT(
      {
        kvlog::SetLevel(kvlog::Level::Panic);
        kvlog::Fatalf("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST(Kvlog, PanicAbortsTheTaskAfterItsLine) {
  Capture cap;
  bool aborted = false;
  try {
    kvlog::Panicf("bad %d", 1);
  } catch (const verify::Abort& a) {
    aborted = a.text() == "bad 1";
  }
  EXPECT_TRUE(aborted);
  ASSERT_EQ(cap.lines.size(), 1u);
}

}  // namespace
