/*
 * Runs single monitor passes against a statm file in a temporary directory, with the release and
 * statistics hooks replaced by recorders. The event list shows which hooks ran and in what order,
 * and the log capture shows what was reported. One test reads the real kernel file instead, and
 * the last calls the parser directly, without the fixture.
 */
#include "pkg/image/debug/memstats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test/pellum/logcapture.h"

namespace debug {
namespace {

using pellumtest::Entry;

class MemoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("memmon-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    statmFilePath = (dir_ / "statm").string();
    releaseMemory = [this] { events_.push_back("release"); };
    readMemStats = [this] {
      events_.push_back("stats");
      return MemStat{1, 2, 3, 4, 5, 6, 7};
    };
  }
  // The hooks capture this fixture: later tests of the same process must get the real ones back.
  void TearDown() override {
    statmFilePath = "/proc/self/statm";
    releaseMemory = savedRelease_;
    readMemStats = savedStats_;
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a pass reads it.
  void WriteStatm(const std::string& content) { std::ofstream(statmFilePath) << content; }

  // Initialised when the fixture is constructed, before SetUp replaces the hooks, so these copies
  // hold the previous ones.
  std::function<void()> savedRelease_ = releaseMemory;
  std::function<MemStat()> savedStats_ = readMemStats;
  std::filesystem::path dir_;
  std::vector<std::string> events_;
  pellumtest::LogCapture log_;
};

// The page counts lie on either side of each limit: 6400 stays silent, 6401 warns, 10240 still
// only warns, and 10241 releases before the statistics are read.
TEST_F(MemoryMonitorTest, Thresholds) {
  const std::string stats = "MemStat {Arena:1 Ordblks:2 Hblks:3 Hblkhd:4 Uordblks:5 Fordblks:6 Keepcost:7}";
  struct Case {
    std::string statm;
    std::vector<std::string> events;
    bool warns;
  } cases[] = {
      {"9000 6400 300 20 0 7000 0\n", {}, false},
      {"9000 6401 300 20 0 7000 0\n", {"stats"}, true},
      {"9000 10240 300 20 0 7000 0\n", {"stats"}, true},
      {"9000 10241 300 20 0 7000 0\n", {"release", "stats"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statm);
    events_.clear();
    log_.Take();
    WriteStatm(c.statm);
    internal::checkMemory();
    EXPECT_EQ(events_, c.events);
    std::vector<Entry> want;
    if (c.warns) {
      // The expected text lacks the trailing newline because procOSMemStats cuts it off before the
      // line is logged.
      want.push_back({"warning", statmFilePath + " " + c.statm.substr(0, c.statm.size() - 1) + ", C++ " + stats});
    }
    EXPECT_EQ(log_.Take(), want);
  }
}

TEST_F(MemoryMonitorTest, MalformedOrMissingStatmCountsAsZero) {
  struct Case {
    std::optional<std::string> content;
    std::string error;
  } cases[] = {
      {"12345\n", "Invalid statm data 12345"},
      {"1 x2 3\n", "Invalid statm data 1 x2 3"},
      {"1  20000\n", "Invalid statm data 1  20000"},  // split at every single blank: field two is empty
      {"", "Failed to read " + std::string("")},
      {std::nullopt, "Failed to read "},
  };
  for (const auto& c : cases) {
    // Without the removal, the case that has no content would read the file left by the case
    // before it.
    std::filesystem::remove(statmFilePath);
    if (c.content) WriteStatm(*c.content);
    events_.clear();
    log_.Take();
    internal::checkMemory();
    EXPECT_TRUE(events_.empty());
    // The empty and the absent file share one message, completed here with the path.
    std::string want = c.error == "Failed to read " ? c.error + statmFilePath : c.error;
    EXPECT_EQ(log_.Take(), (std::vector<Entry>{{"error", want}}));
  }
}

TEST_F(MemoryMonitorTest, RealStatmFileIsReadable) {
  statmFilePath = "/proc/self/statm";
  auto [data, pages] = internal::procOSMemStats();
  EXPECT_GT(pages, 0);
  EXPECT_EQ(data.find('\n'), std::string::npos);
  EXPECT_TRUE(log_.Take().empty());
}

TEST(RssFromStatmData, Numbers) {
  pellumtest::LogCapture log;
  EXPECT_EQ(internal::rssFromStatmData("1 42 3"), 42);
  EXPECT_EQ(internal::rssFromStatmData("1 +42"), 42);
  EXPECT_EQ(internal::rssFromStatmData("1 99999999999999999999 3"), std::numeric_limits<std::int64_t>::max());
  // The one entry comes from the overflowing value; a leading plus sign is accepted silently.
  EXPECT_EQ(log.Take().size(), 1u);
}

}  // namespace
}  // namespace debug
