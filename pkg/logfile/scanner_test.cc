#include "pkg/logfile/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace logfile {
namespace {

// Hands out the given pieces one read each (an empty piece is an empty read), then fails with
// `err` when it is set, else reads as ended. Counts the reads it is asked for after its end.
class Script final : public stream::Reader {
 public:
  Script(std::vector<std::string> pieces, errors::Error err) : pieces_(std::move(pieces)), err_(std::move(err)) {}
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    if (ended_) ++readsAfterEnd;
    if (next_ == pieces_.size()) {
      ended_ = true;
      return {0, err_};
    }
    std::string& p = pieces_[next_];
    std::size_t k = std::min(n, p.size());
    std::memcpy(buf, p.data(), k);
    p.erase(0, k);
    if (p.empty()) ++next_;
    if (k == 0) ended_ = true;
    return {k, {}};
  }
  int readsAfterEnd = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  errors::Error err_;
  bool ended_ = false;
};

TEST(Scanner, CutsLinesUntilTheEndOrAnError) {
  const errors::Error broken = errors::New("disk broken");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    errors::Error err;
    std::size_t max;
    std::vector<std::string> tokens;
    errors::Error want;
  };
  const Case cases[] = {
      {"lines across reads, last unended", {"ab", "c\nde", "f\ng"}, {}, kMaxLineSize, {"abc\n", "def\n", "g"}, {}},
      // An empty read is the end: nothing after it is read.
      {"empty read ends the input", {"a\n", "", "b\n"}, {}, kMaxLineSize, {"a\n"}, {}},
      {"empty input", {}, {}, kMaxLineSize, {}, {}},
      // A failed read ends the scan with its error; what came before is still cut.
      {"read error", {"a\nb"}, broken, kMaxLineSize, {"a\n", "b"}, broken},
      {"token of the largest size at the end", {"0123456", "7"}, {}, 8, {"01234567"}, {}},
      {"token of the largest size with a line feed", {"012345\n", "x"}, {}, 8, {"012345\n", "x"}, {}},
      {"token too long", {"a\n", "012345678\n"}, {}, 8, {"a\n"}, ErrTooLong},
  };
  for (const auto& c : cases) {
    Script in(c.pieces, c.err);
    Scanner sc(in, scanLinesPartial, c.max);
    std::vector<std::string> got;
    while (sc.Scan()) got.emplace_back(sc.Token());
    EXPECT_EQ(got, c.tokens) << c.name;
    EXPECT_EQ(sc.Err(), c.want) << c.name;
    EXPECT_EQ(in.readsAfterEnd, 0) << c.name;
  }
}

}  // namespace
}  // namespace logfile
