/*
 * Tests the time-stamped log and the RecordWriter that turns its records back into plain text. The
 * DatedLog tests write to files in a temporary directory, then parse the file or read it through a
 * tail pass. The RecordWriter tests mostly feed single record lines and look at what reaches
 * Capture. Between them they cover splitting of long lines, retry after a failed write, the held
 * rest, filtering by time, stamp formatting and forwarding to the host log.
 */
#include "pkg/logfile/datedlog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>

#include "pkg/logfile/recordwriter.h"
#include "pkg/rfc3339/rfc3339.h"
#include "test/files/files.h"
#include "test/logfile/lines.h"

namespace logfile {
namespace {

using filestest::ReadFile;
using filestest::TempDir;
using filestest::WriteFile;
using logfiletest::Lines;
using logfiletest::Numbered;

// Keeps each write as its own element, so tests can check how output was divided as well as its
// joined text. Once failWith is set, writes are refused and nothing more is stored.
struct Capture : stream::Writer {
  std::vector<std::string> writes;
  errors::Error failWith;
  errors::Result<std::size_t> Write(std::string_view p) override {
    if (failWith) return {0, failWith};
    writes.emplace_back(p);
    return {p.size(), {}};
  }
  std::string Joined() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

struct Record {
  rfc3339::Time time;
  std::string text;
};

// Splits a file of records; every time stamp must be in the record format.
std::vector<Record> Records(const std::string& data) {
  std::vector<Record> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    // The last record may lack a line feed, as the one flushed by Close does, and then runs to the
    // end of the data.
    std::size_t end = nl == std::string::npos ? data.size() : nl + 1;
    std::string rec = data.substr(pos, end - pos);
    pos = end;
    // Only the first bar separates the stamp from the text, so a text such as "b|c" keeps its own
    // bar.
    std::size_t bar = rec.find('|');
    EXPECT_NE(bar, std::string::npos) << rec;
    if (bar == std::string::npos) continue;
    Record r;
    std::string stamp = rec.substr(0, bar);
    EXPECT_FALSE(rfc3339::Parse(stamp, &r.time)) << stamp;
    // Formatting the parsed time again must give the same characters, which catches stamps that
    // parse but are written differently, for instance with trailing zeros in the fraction.
    EXPECT_EQ(rfc3339::Format(r.time), stamp) << "not in the record format";
    r.text = rec.substr(bar + 1);
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> Texts(const std::string& data) {
  std::vector<std::string> out;
  for (auto& r : Records(data)) out.push_back(r.text);
  return out;
}

std::unique_ptr<DatedLog> Dated(const std::string& path, WriteOptions o = {}) {
  auto [log, err] = NewWritableLog(path, std::move(o));
  // ASSERT macros need a function returning void, so this helper can only use EXPECT.
  EXPECT_FALSE(err) << err.Text();
  return NewDatedLog(std::move(log));
}

TEST(DatedLog, OneRecordForEachCompleteLine) {
  TempDir dir("datedlog");
  auto dl = Dated(dir / "0.log");
  auto before = rfc3339::Now();
  // The steps share one log, so each builds on the rest held by the one before. "abc" is taken but
  // writes nothing; "def\nxy" completes "abcdef\n" and leaves "xy" held, yet all 6 of its bytes
  // count as taken. The next write starts with the line feed that completes "xy".
  struct Step {
    std::string write;
    std::size_t taken;
    std::vector<std::string> texts;  // every record in the file after the step
  } steps[] = {
      {"abc", 3, {}},
      {"", 0, {}},
      {"def\nxy", 6, {"abcdef\n"}},
      {"\na\nb|c\n", 7, {"abcdef\n", "xy\n", "a\n", "b|c\n"}},
      {"tail", 4, {"abcdef\n", "xy\n", "a\n", "b|c\n"}},
  };
  for (const auto& s : steps) {
    auto [n, err] = dl->Write(s.write);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, s.taken) << s.write;
    EXPECT_EQ(Texts(ReadFile(dir / "0.log")), s.texts) << s.write;
  }
  ASSERT_FALSE(dl->Close());
  auto records = Records(ReadFile(dir / "0.log"));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.back().text, "tail") << "flushed without line feed";
  auto after = rfc3339::Now();
  // The two clock readings around the writes bound each stamp, including the one made when Close
  // flushes "tail".
  for (const auto& r : records) {
    EXPECT_FALSE(rfc3339::Before(r.time, before));
    EXPECT_FALSE(rfc3339::Before(after, r.time));
    EXPECT_EQ(r.time.offsetMinutes, before.offsetMinutes) << "local zone";
  }
}

TEST(DatedLog, CloseWithNothingPendingWritesNothing) {
  TempDir dir("datedlog");
  auto dl = Dated(dir / "0.log");
  ASSERT_FALSE(dl->Write("x\n").second);
  ASSERT_FALSE(dl->Close());
  EXPECT_EQ(Texts(ReadFile(dir / "0.log")), std::vector<std::string>{"x\n"});
}

// A line too long for one record is written as several, so that every record stays readable
// and later writes go on.
TEST(DatedLog, LongLinesAreSplitIntoReadableRecords) {
  TempDir dir("datedlog");
  // The third case is the longest line that still fits one record: its line feed is the last byte
  // of the window that is searched. One more byte before the line feed would cause a cut.
  struct Case {
    const char* name;
    std::string write;
  } cases[] = {
      {"terminated", std::string(200000, 'x') + "\n"},
      {"unterminated", std::string(200000, 'y')},
      {"just fits", std::string(kMaxRecordLine - 1, 'z') + "\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir / (std::string(c.name) + ".log");
    auto dl = Dated(path);
    auto [n, err] = dl->Write(c.write);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(n, c.write.size());
    // In the unterminated case this completes the held rest, so "next" ends up in the same record
    // as the last y bytes. In the other cases it forms a record of its own. It also guarantees
    // that the file ends in a line feed, which the loop below relies on.
    ASSERT_FALSE(dl->Write("next\n").second) << c.name;
    std::string data = ReadFile(path);
    std::size_t pos = 0, records = 0;
    while (pos < data.size()) {
      std::size_t end = data.find('\n', pos);
      // The limit applies to the whole record, with stamp, bar and line feed included.
      EXPECT_LE(end + 1 - pos, kMaxLineSize) << c.name;
      pos = end + 1;
      ++records;
    }
    // Read back: the text comes out whole, with a line feed after every full piece.
    ASSERT_FALSE(dl->log().Reopen());
    Capture out;
    RecordWriter rw(out, false, rfc3339::UnixEpoch());
    auto [end, rerr] = dl->Tail(-1, dl->GetPositionDesc(0), rw);
    EXPECT_FALSE(rerr) << c.name << ": " << rerr.Text();
    bool terminated = c.write.back() == '\n';
    std::string body = terminated ? c.write.substr(0, c.write.size() - 1) : c.write;
    std::string want;
    std::size_t i = 0;
    // Follows the cutting rule of Write: while at least kMaxRecordLine bytes are left without a
    // line feed, one byte less than that is taken and a line feed is added in the remaining place.
    for (; body.size() - i >= kMaxRecordLine; i += kMaxRecordLine - 1) want += body.substr(i, kMaxRecordLine - 1) + "\n";
    want += body.substr(i) + (terminated ? "\n" : "");
    EXPECT_TRUE(out.Joined() == want + "next\n") << c.name;
    // Without time stamps RecordWriter makes one write for each record, so the two counts must
    // agree.
    EXPECT_EQ(records, out.writes.size());
    ASSERT_FALSE(dl->Close());
    ASSERT_FALSE(dl->ReleaseRef());
  }
}

TEST(DatedLog, AFailedRecordKeepsTheRestForARetry) {
  TempDir dir("datedlog");
  auto dl = Dated(dir / "0.log");
  ASSERT_FALSE(dl->Write("ab").second);
  ASSERT_FALSE(dl->ReleaseRef());  // the handles are closed: writes fail
  // The stream is "abc\nd\n" and its first record already fails, so none of the new bytes are
  // taken and "ab" stays held. That is why writing just "c\n" after Reopen yields "abc\n".
  auto [n, err] = dl->Write("c\nd\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "write " + (dir / "0.log") + ": file already closed");
  EXPECT_EQ(ReadFile(dir / "0.log"), "");
  ASSERT_FALSE(dl->Reopen());
  ASSERT_FALSE(dl->Write("c\n").second);
  EXPECT_EQ(Texts(ReadFile(dir / "0.log")), std::vector<std::string>{"abc\n"});
  // Readers never see the rest: a read-only dated log holds nothing.
  ASSERT_FALSE(dl->Close());
}

TEST(DatedLog, PartialTailDeliversTheRestAsALastRecord) {
  TempDir dir("datedlog");
  auto dl = Dated(dir / "0.log");
  ASSERT_FALSE(dl->Write("one\ntw").second);
  Lines lines;
  auto [pos, err] = dl->PartialTail(-1, dl->GetPositionDesc(0), lines);
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(Texts(lines.got[1]), std::vector<std::string>{"tw"});
  // The returned position counts the bytes of the held record as if they were already in the file,
  // although it was delivered from memory.
  EXPECT_EQ(pos.pos, static_cast<std::int64_t>(ReadFile(dir / "0.log").size() + lines.got[1].size()));
  Lines plain;
  EXPECT_FALSE(dl->Tail(-1, dl->GetPositionDesc(0), plain).second);
  // A plain Tail sees only what is in the file. It also shows that PartialTail did not write the
  // held rest out.
  EXPECT_EQ(plain.got.size(), 1u);
  ASSERT_FALSE(dl->Close());
}

TEST(RecordWriter, SkipsRecordsBeforeSince) {
  rfc3339::Time since;
  ASSERT_FALSE(rfc3339::Parse("2024-05-01T10:00:00Z", &since));
  struct Case {
    std::string record;
    std::string text;  // written; empty: skipped
  } cases[] = {
      {"2024-05-01T10:00:00Z|at since\n", "at since\n"},
      {"2024-05-01T09:59:59.999999999Z|one nanosecond earlier\n", ""},
      {"2024-05-01T12:00:00+02:00|the same instant elsewhere\n", "the same instant elsewhere\n"},
      {"2024-05-01T11:59:59.999999999+02:00|earlier elsewhere\n", ""},
      {"2024-05-01T10:00:00.5Z|a|b|c\n", "a|b|c\n"},
      {"2024-05-01T10:00:01Z|no line feed", "no line feed"},
      {"0001-01-01T00:00:00Z|year one\n", ""},
  };
  for (const auto& c : cases) {
    Capture out;
    RecordWriter rw(out, false, since);
    EXPECT_FALSE(rw.WriteLine(c.record)) << c.record;
    EXPECT_EQ(out.Joined(), c.text) << c.record;
  }
}

TEST(RecordWriter, ExtremeSinceTimesCannotOverflow) {
  const std::string rec = "0001-01-01T00:00:00Z|old\n";
  struct Case {
    const char* name;
    rfc3339::Time since;
    // Even a record from year one passes when since lies as far back as possible, and is skipped
    // when since lies as far ahead as possible. A wrapped sum would swap these results.
    bool written;
  } cases[] = {
      {"year one", rfc3339::Time{}, true},
      {"a huge number of seconds back", rfc3339::AddSeconds(rfc3339::Now(), -INT64_MAX), true},
      {"the latest time", rfc3339::AddSeconds(rfc3339::Now(), INT64_MAX), false},
  };
  for (const auto& c : cases) {
    Capture out;
    RecordWriter rw(out, false, c.since);
    EXPECT_FALSE(rw.WriteLine(rec));
    EXPECT_EQ(out.Joined(), c.written ? "old\n" : "") << c.name;
  }
}

TEST(RecordWriter, ReformatsTimeStamps) {
  struct Case {
    std::string record;
    std::string stamp;
  } cases[] = {
      {"2024-05-01T10:00:00.500Z|hello\n", "2024-05-01T10:00:00.5Z "},
      {"2024-05-01T10:00:00.000Z|hello\n", "2024-05-01T10:00:00Z "},
      {"2024-05-01T10:00:00.123456789+01:00|hello\n", "2024-05-01T10:00:00.123456789+01:00 "},
      {"2024-05-01T10:00:00.1200-05:30|hello\n", "2024-05-01T10:00:00.12-05:30 "},
      {"2024-05-01T10:00:00+00:00|hello\n", "2024-05-01T10:00:00Z "},
  };
  for (const auto& c : cases) {
    Capture out;
    RecordWriter rw(out, true, rfc3339::UnixEpoch());
    EXPECT_FALSE(rw.WriteLine(c.record));
    EXPECT_EQ(out.writes, (std::vector<std::string>{c.stamp, "hello\n"})) << c.record;
  }
}

TEST(RecordWriter, Failures) {
  Capture out;
  RecordWriter rw(out, true, rfc3339::UnixEpoch());
  EXPECT_EQ(rw.WriteLine("hello\n").Text(), "encountered line without time stamp separator: hello\n");
  EXPECT_EQ(rw.WriteLine("yesterday|x\n").Text(), "parsing time \"yesterday\" as RFC 3339: invalid time");
  // Neither malformed line may leave anything in the output, not even a stamp.
  EXPECT_TRUE(out.writes.empty());
  out.failWith = errors::New("peer gone");
  EXPECT_EQ(rw.WriteLine("2024-05-01T10:00:00Z|x\n"), out.failWith);
}

// A pass stops at the first record the sink refuses, after the records before it.
TEST(RecordWriter, APassStopsAtARecordWithoutSeparator) {
  TempDir dir("datedlog");
  WriteFile(dir / "0.log", "2024-05-01T10:00:00Z|one\nhello\n2024-05-01T10:00:01Z|three\n");
  auto [log, err] = NewReadOnlyLog(dir / "0.log");
  ASSERT_FALSE(err);
  auto dl = NewDatedLog(std::move(log));
  Capture out;
  RecordWriter rw(out, false, rfc3339::UnixEpoch());
  // A log opened for reading holds no rest, so no extra record is added to this pass.
  auto [pos, perr] = dl->PartialTail(-1, dl->GetPositionDesc(0), rw);
  EXPECT_EQ(perr.Text(), "encountered line without time stamp separator: hello\n");
  EXPECT_EQ(out.Joined(), "one\n");
  EXPECT_EQ(pos.pos, 0) << "a sink error leaves the position where the pass started";
  EXPECT_FALSE(dl->ReleaseRef());
}

TEST(DatedLog, WritesAreForwardedToTheHostLog) {
  TempDir dir("datedlog");
  std::string sock = dir / "devlog";
  int peer = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto saved = logforwarding::devLogPath;
  // Points the forwarder at the test's own datagram socket. The path is a global, so it is saved
  // above and restored at the end.
  logforwarding::devLogPath = sock;
  WriteOptions o;
  o.logIdent = "app";
  o.logToHost = true;
  o.logForwarder = std::make_shared<logforwarding::LogForwarder>();
  auto dl = Dated(dir / "0.log", o);
  ASSERT_FALSE(dl->Write("hello\n").second);
  char buf[512];
  // With MSG_DONTWAIT a missing datagram fails the test instead of blocking it. It also requires
  // that the message was sent by the time Write returned.
  ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  // The forwarded message carries the full record, time stamp and bar included, exactly as it
  // stands in the file.
  EXPECT_EQ(std::string(buf, n), "<14>Nov 15 12:12:12 app: " + ReadFile(dir / "0.log"));
  ASSERT_FALSE(dl->Close());
  ::close(peer);
  logforwarding::devLogPath = saved;
}

}  // namespace
}  // namespace logfile
