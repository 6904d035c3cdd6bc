#include "pkg/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "pkg/logfile/internal/linebuf.h"
#include "pkg/logfile/scanner.h"
#include "test/files/files.h"
#include "test/logfile/lines.h"
#include "verify/verify.h"

namespace logfile {
namespace {

using filestest::ReadFile;
using filestest::TempDir;
using filestest::WriteFile;
using logfiletest::Lines;
using logfiletest::Numbered;

using namespace std::chrono_literals;

std::shared_ptr<LogFile> ReadOnly(const std::string& path) {
  auto [log, err] = NewReadOnlyLog(path);
  EXPECT_FALSE(err) << err.Text();
  return std::shared_ptr<LogFile>(std::move(log));
}

std::shared_ptr<LogFile> Writable(const std::string& path, std::int64_t maxSize, std::int64_t maxLogFiles) {
  WriteOptions o;
  o.maxSize = maxSize;
  o.maxLogFiles = maxLogFiles;
  auto [log, err] = NewWritableLog(path, o);
  EXPECT_FALSE(err) << err.Text();
  return std::shared_ptr<LogFile>(std::move(log));
}

void Put(LogFile& log, const std::string& data) {
  auto [n, err] = log.Write(data);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(n, data.size());
}

TEST(ReadOnlyChain, ReadsEveryFileOldestFirst) {
  TempDir dir("logfile");
  WriteFile(dir / "2.log", Numbered(1, 3));
  WriteFile(dir / "1.log", Numbered(4, 5));
  WriteFile(dir / "0.log", Numbered(6, 7));
  WriteFile(dir / "4.log", "not part of the chain: 3.log is missing\n");
  auto log = ReadOnly(dir / "0.log");
  Lines sink;
  auto [pos, err] = log->Tail(-1, log->GetPositionDesc(0), sink);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(sink.Joined(), Numbered(1, 7));
  EXPECT_EQ(pos, (PositionDesc{2, static_cast<std::int64_t>(Numbered(1, 7).size())}));
  EXPECT_TRUE(errors::Is(log->Write("x\n").second, ErrReadOnly));
  EXPECT_EQ(ReadFile(dir / "0.log"), Numbered(6, 7));
}

// A writer stalled between its renames leaves the newest name missing through every look; the
// files that just moved past it are the chain's records. A gap that has stayed ends the chain.
TEST(ReadOnlyChain, AStalledRotationIsAnsweredWithTheFilesPastTheGap) {
  auto saved = rotationMoveWindow.load();
  struct Case {
    std::chrono::milliseconds window;
    std::string want;
  } cases[] = {{std::chrono::minutes(10), Numbered(1, 5)}, {std::chrono::milliseconds(0), ""}};
  for (const auto& c : cases) {
    rotationMoveWindow = c.window;
    TempDir dir("logfile");
    WriteFile(dir / "2.log", Numbered(1, 3));
    WriteFile(dir / "1.log", Numbered(4, 5));
    auto log = ReadOnly(dir / "0.log");
    Lines sink;
    auto [pos, err] = log->Tail(-1, log->GetPositionDesc(0), sink);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(sink.Joined(), c.want);
  }
  rotationMoveWindow = saved;
}

// A file that moved within the window before the look that found it past a missing name is a
// rotation under way, however long the opener is held between that look and its decision: the
// window is the real one, and the writer ends the rotation while the opener is held.
TEST(ReadOnlyChain, TheMoveWindowEndsAtTheLook) {
  ASSERT_EQ(rotationMoveWindow.load(), 100ms);
  struct Restore {
    ~Restore() { lookedAtChain = nullptr; }
  } restore;
  auto realNow = [] {
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // A loaded machine may start the look only after the window has passed; such a try shows
  // nothing and is made again.
  bool shown = false;
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    TempDir dir("logfile");
    WriteFile(dir / "0.log", Numbered(1, 3));
    // The writer has renamed the newest file and not yet made the next one.
    ASSERT_EQ(::rename((dir / "0.log").c_str(), (dir / "1.log").c_str()), 0);
    struct stat st;
    ASSERT_EQ(::stat((dir / "1.log").c_str(), &st), 0);
    auto moved = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    bool lookInWindow = false;
    int looks = 0;
    lookedAtChain = [&] {
      if (looks++ > 0) return;
      lookInWindow = realNow() - moved < rotationMoveWindow.load();
      // Held past the window, while the writer ends the rotation.
      while (realNow() - moved <= rotationMoveWindow.load() + 20ms) std::this_thread::sleep_for(1ms);
      WriteFile(dir / "0.log", Numbered(4, 4));
    };
    auto log = ReadOnly(dir / "0.log");
    lookedAtChain = nullptr;
    Lines sink;
    EXPECT_FALSE(log->Tail(-1, log->GetPositionDesc(0), sink).second);
    if (!lookInWindow) continue;
    shown = true;
    EXPECT_EQ(sink.Joined(), Numbered(1, 4));
  }
  EXPECT_TRUE(shown) << "no look ran within the window";
}

// While a chain is opened it holds one descriptor per file, plus the one being looked at; once
// open, one per file; once closed, none.
TEST(ReadOnlyChain, HoldsOneDescriptorPerFile) {
  constexpr int kFiles = 300;
  TempDir dir("logfile");
  for (int i = 0; i < kFiles; ++i) WriteFile(dir / (std::to_string(i) + ".log"), Numbered(kFiles - i, kFiles - i));
  struct Bound {
    std::int64_t saved = chainFilesInAll.load();
    ~Bound() { chainFilesInAll = saved; }
  } bound;
  chainFilesInAll = 4 * kFiles;
  int before = logfiletest::OpenDescriptors();
  errors::Result<std::unique_ptr<LogFile>> opened;
  int held = 0;
  {
    logfiletest::SpareDescriptors spare(kFiles + 1);
    opened = NewReadOnlyLog(dir / "0.log");
    held = logfiletest::OpenDescriptors();
  }
  auto& [log, err] = opened;
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(held, before + kFiles);
  Lines sink;
  EXPECT_FALSE(log->Tail(-1, log->GetPositionDesc(0), sink).second);
  EXPECT_EQ(sink.Joined(), Numbered(1, kFiles));
  EXPECT_FALSE(log->Close());
  EXPECT_EQ(logfiletest::OpenDescriptors(), before);
}

// A name linked to a file that an earlier name holds does not read the file twice.
TEST(ReadOnlyChain, AFileLinkedTwiceIsReadOnce) {
  TempDir dir("logfile");
  WriteFile(dir / "2.log", Numbered(1, 2));
  WriteFile(dir / "0.log", Numbered(3, 4));
  ASSERT_EQ(::link((dir / "0.log").c_str(), (dir / "1.log").c_str()), 0);
  auto log = ReadOnly(dir / "0.log");
  Lines sink;
  EXPECT_FALSE(log->Tail(-1, log->GetPositionDesc(0), sink).second);
  EXPECT_EQ(sink.Joined(), Numbered(1, 4));
}

TEST(ReadOnlyChain, FailsWhenACandidateCannotBeTested) {
  TempDir dir("logfile");
  WriteFile(dir / "file", "x");
  auto [log, err] = NewReadOnlyLog(dir / "file/0.log");
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::ErrnoOf(err), ENOTDIR);
  EXPECT_EQ(log, nullptr);
}

// Files resolved beneath a root: links may go anywhere inside it and nowhere out of it, and only
// regular files are read.
TEST(ReadOnlyChain, OnlyRegularFilesBeneathTheRoot) {
  namespace fs = std::filesystem;
  TempDir top("logfile");
  std::string root = top / "disk";
  fs::create_directories(root + "/logs/a/0");
  fs::create_directories(root + "/logs/b");
  WriteFile(root + "/logs/a/0/0.log", Numbered(1, 2));
  WriteFile(top / "secret", "outside the disk\n");
  fs::create_symlink("../a/0", root + "/logs/b/inside");  // a directory link that stays inside
  fs::create_directories(root + "/logs/b/file");
  fs::create_symlink("../../a/0/0.log", root + "/logs/b/file/0.log");
  fs::create_symlink(top.path(), root + "/logs/b/outside");  // a directory link that leaves
  fs::create_directories(root + "/logs/b/up");
  fs::create_symlink("../../../../secret", root + "/logs/b/up/0.log");
  fs::create_directories(root + "/logs/b/abs");
  fs::create_symlink(root + "/logs/a/0/0.log", root + "/logs/b/abs/0.log");
  fs::create_directories(root + "/logs/b/older");
  WriteFile(root + "/logs/b/older/0.log", Numbered(3, 3));
  fs::create_symlink("/etc/passwd", root + "/logs/b/older/1.log");
  fs::create_directories(root + "/logs/b/fifo");
  ASSERT_EQ(::mkfifo((root + "/logs/b/fifo/0.log").c_str(), 0600), 0);
  fs::create_directories(root + "/logs/b/dir/0.log");
  fs::create_directories(root + "/logs/b/dev");
  fs::create_symlink("/dev/null", root + "/logs/b/dev/0.log");

  struct Case {
    std::string rel;
    std::string lines;  // what a pass reads, when the chain opens
    std::string err;    // else the error's text, after "open <path>: "
  } cases[] = {
      {"logs/a/0/0.log", Numbered(1, 2), ""},
      {"logs/b/inside/0.log", Numbered(1, 2), ""},
      {"logs/b/file/0.log", Numbered(1, 2), ""},
      {"logs/b/missing/0.log", "", ""},
      {"logs/b/outside/secret", "", "invalid cross-device link"},
      {"logs/b/up/0.log", "", "invalid cross-device link"},
      {"logs/b/abs/0.log", "", "invalid cross-device link"},
      {"logs/b/older/0.log", "", "invalid cross-device link"},
      {"logs/b/fifo/0.log", "", "not a regular file"},
      {"logs/b/dir/0.log", "", "not a regular file"},
      {"logs/b/dev/0.log", "", "invalid cross-device link"},
  };
  for (const auto& c : cases) {
    std::string path = root + "/" + c.rel;
    // A FIFO with no writer must not hold the opening: it runs apart, and a writer set free
    // after a generous wait would end a blocked open.
    auto opening = std::async(std::launch::async, [&] { return NewReadOnlyLogBeneath(root, path); });
    if (opening.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << c.rel << ": opening blocked";
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    auto [log, err] = opening.get();
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(),
                "open " + (c.rel == "logs/b/older/0.log" ? root + "/logs/b/older/1.log" : path) + ": " + c.err)
          << c.rel;
      continue;
    }
    ASSERT_FALSE(err) << c.rel << ": " << err.Text();
    Lines sink;
    EXPECT_FALSE(log->Tail(-1, log->GetPositionDesc(0), sink).second) << c.rel;
    EXPECT_EQ(sink.Joined(), c.lines) << c.rel;
  }
  // Without a root the lookup is the system's, regular files only all the same.
  for (std::string rel : {"logs/b/dev/0.log", "logs/b/fifo/0.log"}) {
    auto [log, err] = NewReadOnlyLog(root + "/" + rel);
    EXPECT_TRUE(errors::Is(err, ErrNotRegular)) << rel << ": " << err.Text();
  }
  EXPECT_FALSE(NewReadOnlyLog(root + "/logs/b/up/0.log").second);
}

// A writer rotates the chain every few milliseconds while readers open and read it: each reader
// sees every line of the files it opened once and in order, and never fails.
TEST(ReadOnlyChain, ReadersDuringRotationSeeEachLineOnceInOrder) {
  TempDir dir("logfile");
  logfiletest::RotatingWriter writer(dir / "0.log", 120, 4, 200us);
  std::atomic<int> multiFile{0};
  std::vector<std::thread> readers;
  // A loaded machine may starve the writer: read on until some answer spans rotated files.
  auto until = std::chrono::steady_clock::now() + 60s;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300 || (multiFile == 0 && std::chrono::steady_clock::now() < until); ++i) {
        auto [log, err] = NewReadOnlyLog(dir / "0.log");
        if (err) {
          ADD_FAILURE() << err.Text();
          return;
        }
        Lines sink;
        auto [pos, terr] = log->Tail(-1, log->GetPositionDesc(0), sink);
        EXPECT_FALSE(terr) << terr.Text();
        EXPECT_FALSE(log->Close());
        if (sink.got.empty()) continue;  // before the first line
        std::string wrong = logfiletest::NotConsecutive(sink.Joined());
        if (!wrong.empty()) {
          ADD_FAILURE() << wrong << " in\n" << sink.Joined();
          return;
        }
        if (sink.got.size() > 12) ++multiFile;
      }
    });
  }
  for (auto& t : readers) t.join();
  // The readers did read across rotated files.
  EXPECT_GT(multiFile, 0);
  EXPECT_GT(writer.written(), 12);
}

// Recorded sizes, oldest first: 100 (2.log), 50 (1.log), 30 (0.log); 10-byte lines.
TEST(ReadOnlyChain, PositionsCountOverTheWholeChain) {
  TempDir dir("logfile");
  auto lines = [](char c, int n) { return std::string(n * 10, c); };
  auto tenths = [](std::string s) {
    for (std::size_t i = 9; i < s.size(); i += 10) s[i] = '\n';
    return s;
  };
  WriteFile(dir / "2.log", tenths(lines('a', 10)));
  WriteFile(dir / "1.log", tenths(lines('b', 5)));
  WriteFile(dir / "0.log", tenths(lines('c', 3)));
  auto log = ReadOnly(dir / "0.log");
  // Appended after opening: beyond the recorded sizes, still read to the file's real end.
  {
    std::FILE* f = std::fopen((dir / "0.log").c_str(), "a");
    std::fputs("dd\n", f);
    std::fclose(f);
  }
  std::string all = tenths(lines('a', 10)) + tenths(lines('b', 5)) + tenths(lines('c', 3)) + "dd\n";
  struct Case {
    std::int64_t offset;
    std::string want;
    std::string err;
  } cases[] = {
      {0, all, ""},
      {120, all.substr(120), ""},
      {105, all.substr(105), ""},  // mid-line: the first line is the rest of it
      {95, all.substr(95), ""},
      {180, "dd\n", ""},  // the recorded end: only what was appended since
      {181, "", "failed to find logs for pos: 1"},
      {200, "", "failed to find logs for pos: 20"},
  };
  for (const auto& c : cases) {
    Lines sink;
    auto [pos, err] = log->Tail(-1, log->GetPositionDesc(c.offset), sink);
    EXPECT_EQ(sink.Joined(), c.want) << c.offset;
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.offset << ": " << err.Text();
      EXPECT_EQ(pos.pos, c.offset + static_cast<std::int64_t>(c.want.size()));
    } else {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(pos.pos, c.offset);
    }
  }
}

TEST(Tail, KeepsTheLastLinesOfThePass) {
  TempDir dir("logfile");
  WriteFile(dir / "1.log", Numbered(1, 4));
  WriteFile(dir / "0.log", Numbered(5, 9) + "line 10");  // the last line has no line feed
  auto log = ReadOnly(dir / "0.log");
  std::int64_t end = Numbered(1, 9).size() + 7;
  struct Case {
    std::int64_t n;
    int first;
  } cases[] = {{1, 10}, {3, 8}, {10, 1}, {20, 1}, {-1, 1}};
  for (const auto& c : cases) {
    Lines sink;
    auto [pos, err] = log->Tail(c.n, log->GetPositionDesc(0), sink);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(sink.Joined(), Numbered(c.first, 9) + "line 10") << c.n;
    EXPECT_EQ(sink.got.back(), "line 10");
    EXPECT_EQ(pos.pos, end) << c.n;
  }
}

TEST(Tail, LinesUpTo64KiBAndNoLonger) {
  TempDir dir("logfile");
  const std::string head = "first\n";
  struct Case {
    const char* name;
    std::string body;
    bool tooLong;
  } cases[] = {
      {"exactly 64 KiB with its line feed", std::string(kMaxLineSize - 1, 'x') + "\n", false},
      {"one byte more", std::string(kMaxLineSize, 'x') + "\n", true},
      {"a last line of 64 KiB without line feed", std::string(kMaxLineSize, 'x'), false},
      {"a last line of 64 KiB and one byte", std::string(kMaxLineSize + 1, 'x'), true},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "0.log", head + c.body + (c.body.back() == '\n' ? "after\n" : ""));
    auto log = ReadOnly(dir / "0.log");
    for (std::int64_t n : {std::int64_t{-1}, std::int64_t{5}}) {
      Lines sink;
      auto [pos, err] = log->Tail(n, log->GetPositionDesc(0), sink);
      if (c.tooLong) {
        EXPECT_TRUE(errors::Is(err, ErrTooLong)) << c.name << ": " << err.Text();
        EXPECT_EQ(sink.got.size(), 1u) << c.name;
        EXPECT_EQ(sink.got.at(0), head) << c.name;
        EXPECT_EQ(pos.pos, static_cast<std::int64_t>(head.size())) << c.name;
      } else {
        EXPECT_FALSE(err) << c.name << ": " << err.Text();
        ASSERT_GE(sink.got.size(), 2u) << c.name;
        EXPECT_TRUE(sink.got[1] == c.body) << c.name;
      }
    }
  }
}

TEST(Tail, ASinkFailureEndsThePassAtItsStart) {
  TempDir dir("logfile");
  WriteFile(dir / "0.log", Numbered(1, 5));
  auto log = ReadOnly(dir / "0.log");
  for (std::int64_t n : {std::int64_t{-1}, std::int64_t{3}}) {
    Lines sink;
    sink.failAt = 0;
    auto start = log->GetPositionDesc(7);
    auto [pos, err] = log->Tail(n, start, sink);
    EXPECT_EQ(err, sink.failWith) << n;
    EXPECT_EQ(pos, start) << n;
  }
}

TEST(Tail, AnInvalidLineCountIsABrokenInvariant) {
  TempDir dir("logfile");
  WriteFile(dir / "0.log", Numbered(1, 2));
  auto log = ReadOnly(dir / "0.log");
  Lines sink;
  try {
    // Never returns: the check aborts before there is a result.
    log->Tail(0, log->GetPositionDesc(0), sink).second.IgnoreError();
    FAIL() << "no abort";
  } catch (const verify::Abort& a) {
    EXPECT_EQ(a.text(), "invalid limit: 0");
  }
  // The lock was released on the way out.
  EXPECT_FALSE(log->Tail(-1, log->GetPositionDesc(0), sink).second);
}

TEST(Closing, AClosedChainEndsWithEndOfFile) {
  TempDir dir("logfile");
  WriteFile(dir / "0.log", Numbered(1, 2));
  for (bool withFile : {true, false}) {
    auto log = ReadOnly(dir / (withFile ? "0.log" : "missing.log"));
    Lines sink;
    auto [pos, err] = log->Tail(-1, log->GetPositionDesc(0), sink);
    EXPECT_FALSE(err) << err.Text();
    if (!withFile) {
      EXPECT_EQ(pos.pos, 0);
      EXPECT_EQ(log->Tail(-1, log->GetPositionDesc(5), sink).second.Text(), "failed to find logs for pos: 5");
    }
    ASSERT_FALSE(log->Close());
    for (auto start : {PositionDesc{}, pos}) {
      EXPECT_EQ(log->Tail(-1, start, sink).second, errors::ErrEOF) << withFile;
      EXPECT_EQ(log->WaitForTail(-1, start, sink).second, errors::ErrEOF) << withFile;
    }
  }
}

TEST(Closing, ASecondCloseNeverReachesTheSystem) {
  TempDir dir("logfile");
  WriteFile(dir / "1.log", Numbered(1, 2));
  WriteFile(dir / "0.log", Numbered(3, 4));
  auto log = ReadOnly(dir / "0.log");
  ASSERT_FALSE(log->Reopen());  // two references
  EXPECT_FALSE(log->Close());
  Lines sink;
  EXPECT_FALSE(log->Tail(-1, log->GetPositionDesc(0), sink).second) << "one reference left";
  EXPECT_FALSE(log->Close());
  // The freed descriptor numbers go to other files now.
  std::vector<int> others;
  for (int i = 0; i < 4; ++i) others.push_back(::open((dir / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  auto err = log->Close();
  EXPECT_EQ(err.Text(), "close " + (dir / "0.log") + ": file already closed");
  EXPECT_TRUE(errors::Is(err, ErrClosed));
  for (int fd : others) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the log";
    ::close(fd);
  }
  EXPECT_EQ(log->Tail(-1, log->GetPositionDesc(0), sink).second, errors::ErrEOF);
}

TEST(Closing, ReopenRecordsTheSizesAfresh) {
  TempDir dir("logfile");
  WriteFile(dir / "0.log", Numbered(1, 2));
  auto log = ReadOnly(dir / "0.log");
  ASSERT_FALSE(log->Close());
  WriteFile(dir / "0.log", Numbered(1, 3));
  ASSERT_FALSE(log->Reopen());
  Lines sink;
  auto end = static_cast<std::int64_t>(Numbered(1, 3).size());
  auto [pos, err] = log->Tail(-1, log->GetPositionDesc(end), sink);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(sink.got.empty());
  EXPECT_EQ(log->Tail(-1, log->GetPositionDesc(end + 1), sink).second.Text(), "failed to find logs for pos: 1");
}

TEST(WaitForTail, WokenByAWriterThread) {
  TempDir dir("logfile");
  auto log = Writable(dir / "0.log", 1 << 20, 3);
  Put(*log, "before\n");
  ASSERT_FALSE(log->Reopen());  // the reader's reference
  std::atomic<bool> done{false};
  Lines sink;
  errors::Result<PositionDesc> got;
  std::thread reader([&] {
    got = log->WaitForTail(-1, log->GetPositionDesc(7), sink);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "returned without a write";
  Put(*log, "after\n");
  reader.join();
  EXPECT_FALSE(got.second) << got.second.Text();
  EXPECT_EQ(sink.got, std::vector<std::string>{"after\n"});
  EXPECT_EQ(got.first.pos, 13);
  EXPECT_FALSE(log->Close());
  EXPECT_FALSE(log->Close());
}

TEST(WaitForTail, WokenByTheLastClose) {
  TempDir dir("logfile");
  WriteFile(dir / "0.log", Numbered(1, 2));
  for (const char* name : {"0.log", "missing.log"}) {
    auto log = ReadOnly(dir / name);
    std::atomic<bool> done{false};
    Lines sink;
    errors::Error err;
    std::int64_t end = std::string(name) == "0.log" ? 14 : 0;
    std::thread reader([&] {
      err = log->WaitForTail(-1, log->GetPositionDesc(end), sink).second;
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << name;
    ASSERT_FALSE(log->Close());
    reader.join();
    EXPECT_EQ(err, errors::ErrEOF) << name << ": " << err.Text();
    EXPECT_TRUE(sink.got.empty());
  }
}

TEST(Rotation, KeepsAtMostMaxLogFiles) {
  TempDir dir("logfile");
  auto log = Writable(dir / "0.log", 20, 3);
  auto line = [](int i) { return std::string(9, static_cast<char>('0' + i)) + "\n"; };
  auto lines = [&](int a, int b) {
    std::string s;
    for (int i = a; i <= b; ++i) s += line(i);
    return s;
  };
  Put(*log, line(1));
  Put(*log, line(2));  // exactly maxSize: no rotation
  EXPECT_FALSE(std::filesystem::exists(dir / "1.log"));
  Put(*log, line(3));  // one byte more rotates
  EXPECT_EQ(ReadFile(dir / "1.log"), lines(1, 3));
  EXPECT_EQ(ReadFile(dir / "0.log"), "");
  for (int i = 4; i <= 6; ++i) Put(*log, line(i));
  PositionDesc atEnd = log->GetPositionDesc(60);
  PositionDesc inDropped = log->GetPositionDesc(15);
  PositionDesc inKept = log->GetPositionDesc(35);
  EXPECT_EQ(atEnd.rotationCount, 2);
  for (int i = 7; i <= 9; ++i) Put(*log, line(i));
  EXPECT_EQ(ReadFile(dir / "2.log"), lines(4, 6));
  EXPECT_EQ(ReadFile(dir / "1.log"), lines(7, 9));
  EXPECT_EQ(ReadFile(dir / "0.log"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "3.log"));

  struct Case {
    PositionDesc from;
    std::string want;
  } cases[] = {
      {atEnd, lines(7, 9)},
      {inDropped, lines(4, 9)},  // 15 bytes of dropped data are lost
      {inKept, lines(4, 9).substr(5)},
      {log->GetPositionDesc(0), lines(4, 9)},
  };
  for (const auto& c : cases) {
    Lines sink;
    auto [pos, err] = log->Tail(-1, c.from, sink);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(sink.Joined(), c.want) << c.from.rotationCount << "/" << c.from.pos;
    EXPECT_EQ(pos, (PositionDesc{3, 60}));
  }
  // A reader opening the chain sees the same lines.
  auto reader = ReadOnly(dir / "0.log");
  Lines sink;
  EXPECT_FALSE(reader->Tail(-1, reader->GetPositionDesc(0), sink).second);
  EXPECT_EQ(sink.Joined(), lines(4, 9));
}

TEST(Rotation, OneFileKeptStartsAnEmptyFile) {
  TempDir dir("logfile");
  for (std::int64_t from : {30, 29}) {
    auto log = Writable(dir / (std::to_string(from) + ".log"), 20, 1);
    PositionDesc p;
    Put(*log, "aaaaaaaaa\nbbbbbbbbb\n");
    p = log->GetPositionDesc(from);
    Put(*log, "ccccccccc\n");
    EXPECT_EQ(ReadFile(log->Path()), "");
    Put(*log, "ddd\n");
    Lines sink;
    auto [pos, err] = log->Tail(-1, p, sink);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(sink.Joined(), "ddd\n");
    EXPECT_EQ(pos, (PositionDesc{1, 4}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "1.log"));
}

TEST(Rotation, WritableLogContinuesAnExistingChain) {
  TempDir dir("logfile");
  WriteFile(dir / "0.log", "b\n");
  WriteFile(dir / "1.log", "a\n");
  logfiletest::OpenWatch watch(dir.path());
  auto log = Writable(dir / "0.log", 3, 3);
  // Each file once (the newest for writing and, back to back, for reading).
  EXPECT_EQ(watch.Opens(), (std::map<std::string, int>{{"0.log", 1}, {"1.log", 1}}));
  Put(*log, "c\n");  // 4 bytes: rotates
  EXPECT_EQ(ReadFile(dir / "2.log"), "a\n");
  EXPECT_EQ(ReadFile(dir / "1.log"), "b\nc\n");
  Lines sink;
  auto [pos, err] = log->Tail(-1, log->GetPositionDesc(0), sink);
  EXPECT_EQ(sink.Joined(), "a\nb\nc\n");
  EXPECT_EQ(pos, (PositionDesc{2, 6}));
  WriteOptions none;
  none.maxLogFiles = 0;
  EXPECT_TRUE(NewWritableLog(dir / "0.log", none).second);
}

// A rotation waits for the other holders' references, but never forever.
TEST(Rotation, WhileAReaderHoldsAPosition) {
  TempDir dir("logfile");
  auto saved = rotationWaitLimit;
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool parked;     // the reader waits in WaitForTail
    bool closesSoon;  // the reader gives its reference back once the rotation waits for it
    // below: the limit, where the rotation must not wait it out; for the idle holder only "not
    // forever" (how soon a loaded machine gets there has no bound).
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"parked reader", 10s, true, false, 0ms, 10s},
      {"idle holder", 300ms, false, false, 300ms, 120s},
      {"holder that closes", 10s, false, true, 0ms, 10s},
  };
  for (const auto& c : cases) {
    rotationWaitLimit = c.limit;
    auto log = Writable(dir / (std::string(c.name) + ".log"), 10, 3);
    Put(*log, "123456789\n");  // exactly maxSize
    ASSERT_FALSE(log->Reopen());
    Lines sink;
    errors::Result<PositionDesc> got;
    std::atomic<pid_t> tid{0};
    pid_t writer = ::gettid();
    std::thread reader([&] {
      tid = ::gettid();
      if (c.parked) got = log->WaitForTail(-1, log->GetPositionDesc(10), sink);
      if (c.closesSoon) {
        // The writer waits in the rotation (the log's lock is free until then).
        while (logfiletest::SystemCall(writer) != std::to_string(SYS_futex)) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(log->Close());
      }
    });
    std::this_thread::sleep_for(100ms);
    // A loaded machine may start the reader late: it must be parked before the write.
    while (c.parked && (tid == 0 || logfiletest::SystemCall(tid) != std::to_string(SYS_futex)))
      std::this_thread::sleep_for(1ms);
    auto t0 = std::chrono::steady_clock::now();
    Put(*log, "x\n");
    auto took = std::chrono::steady_clock::now() - t0;
    reader.join();
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    EXPECT_EQ(ReadFile(log->Path()), "") << c.name << ": rotated";
    if (c.parked) {
      EXPECT_FALSE(got.second) << got.second.Text();
      EXPECT_EQ(sink.got, std::vector<std::string>{"x\n"});
      EXPECT_EQ(got.first, (PositionDesc{1, 12}));
    }
    // The references held survive the rotation: closing the reader's leaves the log open.
    if (!c.closesSoon) {
      EXPECT_FALSE(log->Close());
    }
    Lines after;
    EXPECT_FALSE(log->Tail(-1, log->GetPositionDesc(0), after).second) << c.name;
    EXPECT_EQ(after.Joined(), "123456789\nx\n");
    EXPECT_FALSE(log->Close());
    EXPECT_EQ(log->Tail(-1, log->GetPositionDesc(0), after).second, errors::ErrEOF);
  }
  rotationWaitLimit = saved;
}

TEST(LineBufTest, KeepsTheNewestLines) {
  auto buf = internal::LineBuf::NewBuf(2);
  for (const char* l : {"a\n", "b\n", "c\n"}) buf.Append(l);
  std::string seen;
  EXPECT_FALSE(buf.Iterate([&](std::string_view l) {
    seen += l;
    return errors::Error();
  }));
  EXPECT_EQ(seen, "b\nc\n");
  EXPECT_EQ(buf.Len(), 2);
  EXPECT_THROW(internal::LineBuf::NewBuf(-2), verify::Abort);
}

TEST(Split, PartialScanDeliversTheRestAtTheEnd) {
  EXPECT_EQ(ScanLines("ab\ncd", false), (std::pair<std::size_t, std::string_view>{3, "ab\n"}));
  EXPECT_EQ(ScanLines("cd", true).first, 0u);
  EXPECT_EQ(scanLinesPartial("cd", false).first, 0u);
  EXPECT_EQ(scanLinesPartial("cd", true), (std::pair<std::size_t, std::string_view>{2, "cd"}));
  EXPECT_EQ(scanLinesPartial("", true).first, 0u);
}

}  // namespace
}  // namespace logfile
