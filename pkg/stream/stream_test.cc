#include "pkg/stream/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test/files/files.h"

namespace stream {
namespace {

// Hands out at most `step` bytes a call, then either ends or fails after `fail_at` bytes.
struct Trickle : Reader {
  std::string data;
  std::size_t step = 1;
  std::size_t fail_at = std::string::npos;
  std::size_t pos = 0;
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    if (pos >= fail_at) return {0, errors::New("broken source")};
    std::size_t k = std::min({n, step, data.size() - pos, fail_at - pos});
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return {k, {}};
  }
};

TEST(ReadFull, GathersShortReadsAndStopsAtTheEnd) {
  struct Case {
    std::string data;
    std::size_t step, want;
    std::size_t got;
  } cases[] = {
      {"abcdef", 1, 4, 4},  // many short reads fill the buffer
      {"abcdef", 4, 6, 6},  // exactly the stream
      {"abc", 2, 8, 3},     // the end comes first: fewer bytes, no error
      {"", 3, 5, 0},        // an empty stream
  };
  for (const auto& c : cases) {
    Trickle r;
    r.data = c.data;
    r.step = c.step;
    std::vector<std::uint8_t> buf(c.want);
    auto [n, err] = ReadFull(r, buf.data(), buf.size());
    EXPECT_FALSE(err) << c.data;
    EXPECT_EQ(n, c.got) << c.data;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), c.data.substr(0, c.got));
  }
}

TEST(ReadFull, ReportsTheCountReadBeforeAFailure) {
  Trickle r;
  r.data = "abcdef";
  r.step = 2;
  r.fail_at = 3;
  std::uint8_t buf[6];
  auto [n, err] = ReadFull(r, buf, sizeof buf);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(err.Text(), "broken source");
}

// Random access to a string that fails at and past `fail_at`, after the bytes before it.
struct MemAt : ReaderAt {
  std::string data;
  std::size_t fail_at = std::string::npos;
  errors::Result<std::size_t> ReadAt(std::uint8_t* buf, std::size_t n, std::int64_t off) override {
    auto o = static_cast<std::size_t>(off);
    if (o >= fail_at) return {0, errors::New("broken source")};
    std::size_t end = std::min({data.size(), fail_at, o + n});
    std::size_t k = o < end ? end - o : 0;
    std::copy_n(data.data() + o, k, buf);
    return {k, end == fail_at && k < n ? errors::New("broken source") : errors::Error{}};
  }
};

TEST(OffsetReader, ReadsOnFromItsOffsetToTheEndOrAFailure) {
  MemAt src;
  src.data = "0123456789";
  OffsetReader r(src, 3);
  std::uint8_t buf[4];
  std::string got;
  for (int i = 0; i < 10; ++i) {  // bounded: a reader that never advances must not hang the test
    auto [n, err] = r.Read(buf, sizeof buf);
    ASSERT_FALSE(err);
    if (n == 0) break;
    got.append(buf, buf + n);
  }
  EXPECT_EQ(got, "3456789");

  src.fail_at = 6;
  OffsetReader f(src, 1);
  auto [n, err] = f.Read(buf, sizeof buf);
  EXPECT_EQ(n, 4u);
  EXPECT_FALSE(err);
  auto [last, failed] = f.Read(buf, sizeof buf);
  EXPECT_EQ(last, 1u);  // the byte before the failure comes with it
  EXPECT_EQ(buf[0], '5');
  EXPECT_TRUE(failed);
}

TEST(ReadFile, ReadsEveryByteAndReportsAMissingFile) {
  filestest::TempDir dir("stream-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "f";
  std::string big(200 * 1024, '\0');  // longer than one read, with NUL bytes
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary) << big;

  auto [data, err] = ReadFile(path);
  EXPECT_FALSE(err);
  EXPECT_EQ(data, big);

  auto [none, missing] = ReadFile(dir / "absent");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(errors::Is(missing, errors::Errno(ENOENT))) << missing.Text();
}

}  // namespace
}  // namespace stream
