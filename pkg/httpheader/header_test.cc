/*
 * Checks lookup, replacement and removal on one header that each step changes further, so the
 * order of the steps matters.
 */
#include "pkg/httpheader/header.h"

#include <gtest/gtest.h>

namespace httpheader {
namespace {

TEST(Header, NamesMatchInAnyCaseAndOrderIsKept) {
  Header h;
  h.Add("WWW-Authenticate", "Basic realm=a");
  h.Add("Content-Type", "text/plain");
  h.Add("www-authenticate", "Bearer realm=b");
  EXPECT_EQ(h.Get("www-AUTHENTICATE"), "Basic realm=a");
  EXPECT_EQ(h.Values("WWW-Authenticate"), (std::vector<std::string>{"Basic realm=a", "Bearer realm=b"}));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("Missing"), "");

  h.Set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string>{"application/json"});
  h.Del("www-authenticate");
  // Three fields were added, Set swapped one for one, and Del removed both spellings of
  // www-authenticate: one is left.
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].first, "CONTENT-TYPE");
  h.Clear();
  EXPECT_TRUE(h.Fields().empty());
}

}  // namespace
}  // namespace httpheader
