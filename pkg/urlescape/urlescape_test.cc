/*
 * Pins the exact output of the three escapers.
 */
#include "pkg/urlescape/urlescape.h"

#include <gtest/gtest.h>

TEST(UrlEscape, PathAndQuery) {
  EXPECT_EQ(urlescape::EscapePath("/v2/a b/manifests/sha256:ab?#%"), "/v2/a%20b/manifests/sha256:ab%3F%23%25");
  // One character of two UTF-8 bytes gives two escapes, since encoding works on bytes.
  EXPECT_EQ(urlescape::EscapePath("/x/\xC3\xA9"), "/x/%C3%A9");
  EXPECT_EQ(urlescape::QueryEscape("repository:a/b:pull&x=1 ~"), "repository%3Aa%2Fb%3Apull%26x%3D1%20~");
}

TEST(UrlEscape, NonPrintable) {
  EXPECT_EQ(urlescape::EscapeNonPrintable("a b:/c 100%\n\t\xC3\xA9~"), "a b:/c 100%25%0A%09%C3%A9~");
}
