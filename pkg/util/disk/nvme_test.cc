/*
 * Checks the NVMe UUID conversion from outside: the accepted spellings, the order of the output
 * digits, and the full error text of inputs that must fail.
 */
#include "pkg/util/disk/nvme.h"

#include <gtest/gtest.h>

namespace util::disk {
namespace {

// The inputs differ only in wrapping and letter case, including an upper-case "URN", so one
// expected value serves them all.
TEST(Nvme13, TheFourFormsOfOneUUID) {
  const std::string want = "b8c9daef-c0d1-e2f3-0a1b-2c3d4e5f6a7b";
  for (std::string in : {"0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3", "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3",
                         "{0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3}", "URN:uuid:0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"}) {
    auto [out, err] = GetNativeFromNvme13UUID(in);
    EXPECT_FALSE(err) << in << ": " << err.Text();
    EXPECT_EQ(out, want) << in;
  }
}

TEST(Nvme13, DigitPermutation) {
  // Output digits: d22, d16..d21, d23, d24..d31, d0..d15 of the input.
  auto [out, err] = GetNativeFromNvme13UUID("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_FALSE(err);
  // Input byte 11 is bb, and its two digits end up at the two ends of the first group, b8899aab.
  EXPECT_EQ(out, "b8899aab-ccdd-eeff-0011-223344556677");
}

TEST(Nvme13, ParseFailures) {
  // The rows fail at different checks: length first, then a wrong character where a dash belongs,
  // a non-hex last digit, parentheses of the right total length, and a misspelt prefix of the
  // right length.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "failed to parse UUID : invalid UUID length: 0"},
      {"0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f", "failed to parse UUID 0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f: invalid UUID length: 35"},
      {"0a1b2c3dx4e5f-6a7b-8c9d-aebfc0d1e2f3", "failed to parse UUID 0a1b2c3dx4e5f-6a7b-8c9d-aebfc0d1e2f3: invalid UUID format"},
      {"0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2fg", "failed to parse UUID 0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2fg: invalid UUID format"},
      {"(0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3)", "failed to parse UUID (0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3): invalid bracketed UUID format"},
      {"urn:uuix:0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3", "failed to parse UUID urn:uuix:0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3: invalid urn prefix: \"urn:uuix:\""},
  };
  for (const Case& c : cases) {
    auto [out, err] = GetNativeFromNvme13UUID(c.in);
    // A failure must give no partial text.
    EXPECT_EQ(out, "");
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.err);
  }
}

}  // namespace
}  // namespace util::disk
