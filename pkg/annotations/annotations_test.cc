/*
 * Checks the lookup's three outcomes on small maps: a filled value, an empty one and no entry.
 */
#include "pkg/annotations/annotations.h"

#include <gtest/gtest.h>

namespace annotations {
namespace {

TEST(PodAnnotation, PresentEmptyAndMissing) {
  std::map<std::string, std::string> a = {{std::string(EphemeralDiskUUID), "0a1b"}, {std::string(EnableVNVMe), ""}};
  auto [v, err] = PodAnnotation(a, EphemeralDiskUUID);
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "0a1b");
  auto [empty, err2] = PodAnnotation(a, EnableVNVMe);
  EXPECT_FALSE(err2);  // an empty value counts as present
  EXPECT_EQ(empty, "");
  // The braces make an empty map, so the key found above is missing here.
  auto [none, err3] = PodAnnotation({}, EphemeralDiskUUID);
  EXPECT_EQ(err3, ErrPodVMAnnotationsMissing);
  EXPECT_EQ(err3.Text(), "PodVMAnnotationsMissing");
}

}  // namespace
}  // namespace annotations
