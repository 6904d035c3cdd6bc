/*
 * Checks digests against known values, once through the one-call Sum and once through a Hash fed
 * in pieces, so both routes must agree.
 */
#include "pkg/sha256/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Published test vectors, given whole and in uneven pieces that cross the 64-byte blocks.
TEST(Sha256, KnownVectorsWholeAndInPieces) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "sha256:248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "sha256:cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256::Sum(c.data), c.want);
    sha256::Hash h;
    // Pieces grow 1, 4, 13, 40, 121, 364 and then wrap to 93, staying between 1 and 1000. pos
    // advances by the old step before step changes, so no byte is skipped, and empty data reaches
    // Sum without an Update.
    for (std::size_t pos = 0, step = 1; pos < c.data.size(); pos += step, step = step * 3 % 1000 + 1) {
      h.Update(c.data.data() + pos, std::min(step, c.data.size() - pos));
    }
    EXPECT_EQ(h.size(), static_cast<std::int64_t>(c.data.size()));
    EXPECT_EQ(h.Sum(), c.want) << c.data.size() << " bytes in pieces";
  }
}

}  // namespace
