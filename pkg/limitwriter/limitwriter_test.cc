/*
 * Checks the byte cap against small in-memory writers. The table test feeds a series of writes
 * through one limited writer and compares each result as well as the bytes that got through. The
 * other two tests settle which error wins when the underlying writer fails too: its own while
 * allowance remains, the cap's once the allowance is used up.
 */
#include "pkg/limitwriter/limitwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace limitwriter {
namespace {

// Keeps what it is given; fails every write once `failAfter` writes have passed.
struct Sink : stream::Writer {
  std::string got;
  int writes = 0;
  // A negative value means writes never fail.
  int failAfter = -1;
  errors::Error failure = errors::New("peer went away");
  errors::Result<std::size_t> Write(std::string_view p) override {
    if (failAfter >= 0 && writes >= failAfter) return {0, failure};
    ++writes;
    got.append(p);
    return {p.size(), {}};
  }
};

// One write with its expected outcome: n is the reported byte count, and capped says whether
// ErrMaximumWrite comes with it.
struct Step {
  std::string in;
  std::size_t n;
  bool capped;
};

TEST(LimitWriter, CutsAtTheCapAndReportsItFromThenOn) {
  struct Case {
    std::string name;
    std::int64_t cap;
    std::vector<Step> steps;
    std::string passed;
  } cases[] = {
      {"under the cap", 10, {{"abc", 3, false}, {"def", 3, false}}, "abcdef"},
      {"exactly the cap", 6, {{"abc", 3, false}, {"def", 3, true}, {"g", 0, true}}, "abcdef"},
      {"cut inside a write", 4, {{"abc", 3, false}, {"def", 1, true}, {"ghi", 0, true}}, "abcd"},
      {"one byte", 1, {{"xyz", 1, true}, {"", 0, true}}, "x"},
      {"empty writes", 2, {{"", 0, false}, {"ab", 2, true}}, "ab"},
      {"no bytes allowed", 0, {{"abc", 0, true}}, ""},
      {"negative cap", -5, {{"abc", 0, true}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    auto lw = New(sink, c.cap);
    for (const auto& s : c.steps) {
      auto [n, err] = lw.Write(s.in);
      EXPECT_EQ(n, s.n) << s.in;
      EXPECT_EQ(err == ErrMaximumWrite, s.capped) << s.in << ": " << err.Text();
      // Below the cap there must be no error of any kind, not merely a different one.
      if (!s.capped) {
        EXPECT_FALSE(err);
      }
    }
    EXPECT_EQ(sink.got, c.passed);
  }
  EXPECT_EQ(ErrMaximumWrite.Text(), "maximum write");
}

// A failed write that reports 0 bytes uses up no allowance. After "ab" 3 of 5 bytes remain, and
// they still remain after "cd" fails, so "cdefg" is trimmed to 3 bytes and fails with the sink's
// error.
TEST(LimitWriter, PassesTheWritersErrorUntilTheCapIsReached) {
  Sink sink;
  sink.failAfter = 1;
  auto lw = New(sink, 5);
  EXPECT_EQ(lw.Write("ab"), errors::Result(std::size_t{2}, errors::Error()));
  auto [n, err] = lw.Write("cd");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, sink.failure);
  // A failing write that would have reached the cap: the cap is not reached, the error stands.
  auto [n2, err2] = lw.Write("cdefg");
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(err2, sink.failure);
}

TEST(LimitWriter, ReachingTheCapHidesTheWritersError) {
  struct Partial : stream::Writer {
    errors::Result<std::size_t> Write(std::string_view p) override { return {p.size(), errors::New("short")}; }
  } partial;
  auto lw = New(partial, 3);
  // The input is cut to "abc", and the writer reports 3 bytes along with its error. That brings
  // the allowance to 0, so the cap's error replaces "short".
  auto [n, err] = lw.Write("abcdef");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(err, ErrMaximumWrite);
}

}  // namespace
}  // namespace limitwriter
