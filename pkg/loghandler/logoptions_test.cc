/*
 * Checks the way from a raw query string to finished log options by calling parseLogOptions, so
 * that query splitting, defaults and the route's container are covered along with decoding and
 * validation. One table holds queries that must succeed and another those that must fail, each
 * failure paired with the stage that refuses it. Separate tests cover the since time and the
 * container name.
 */
#include <gtest/gtest.h>

#include "pkg/loghandler/loghandler.h"

namespace loghandler {
namespace {

// Only the raw query and the route's container variable are set on the request.
errors::Result<PodLogOptions> Parse(const std::string& query, const std::string& container = "app") {
  httpserver::Request r;
  r.rawQuery = query;
  r.vars["container"] = container;
  return parseLogOptions(r);
}

// Shows an absent number as "-", so that it cannot be mistaken for a given 0.
std::string Show(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// A tail of "-1" is expected when no count was given, when it is empty and when it is "all",
// although a written tailLines=-1 is a validation failure below. In the semicolon case the whole
// pair up to the next ampersand is lost, so neither the 5 nor the follow takes effect.
TEST(LogOptions, QueryDecoding) {
  struct Case {
    std::string query;
    bool follow, previous, timestamps;
    std::string tail, since, limit;
  } cases[] = {
      {"", false, false, false, "-1", "-", "-"},
      {"follow=true&previous=1&timestamps=yes", true, true, true, "-1", "-", "-"},
      // Only "0" and "false" in any letter case are false; an empty value is true.
      {"follow=&previous=FaLsE&timestamps=0", true, false, false, "-1", "-", "-"},
      {"follow", true, false, false, "-1", "-", "-"},
      // The first value of a name counts.
      {"follow=false&follow=true&tailLines=3&tailLines=x", false, false, false, "3", "-", "-"},
      {"tailLines=all", false, false, false, "-1", "-", "-"},
      {"tailLines=all&tailLines=5", false, false, false, "-1", "-", "-"},
      {"tailLines=5&tailLines=all", false, false, false, "5", "-", "-"},
      {"tailLines=0", false, false, false, "0", "-", "-"},
      // Numbers: white space trimmed (also Unicode spaces), a sign allowed, empty means absent.
      {"tailLines=%20+7%09&limitBytes=%C2%A010", false, false, false, "7", "-", "10"},
      {"tailLines=&sinceSeconds=+30", false, false, false, "-1", "30", "-"},
      {"limitBytes=9223372036854775807", false, false, false, "-1", "-", "9223372036854775807"},
      {"tailLines=007", false, false, false, "7", "-", "-"},
      // Pairs that do not decode are dropped, as is one holding a semicolon.
      {"tailLines=5;follow=true&limitBytes=%zz&sinceSeconds=9", false, false, false, "-1", "9", "-"},
      // Names are case-sensitive; unknown ones are ignored.
      {"TailLines=3&Follow=true&tail=4&kind=Pod", false, false, false, "-1", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [o, err] = Parse(c.query);
    // A failed ASSERT leaves the test function, so the remaining cases do not run; the EXPECT
    // checks below let the loop go on.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(o.follow, c.follow);
    EXPECT_EQ(o.previous, c.previous);
    EXPECT_EQ(o.timestamps, c.timestamps);
    EXPECT_EQ(Show(o.tailLines), c.tail);
    EXPECT_EQ(Show(o.sinceSeconds), c.since);
    EXPECT_EQ(Show(o.limitBytes), c.limit);
  }
}

TEST(LogOptions, SinceTime) {
  // The offset's plus sign is written %2B because a bare + stands for a space in a form-encoded
  // query.
  auto [o, err] = Parse("sinceTime=2024-02-03T04:05:06.5%2B01:00");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(o.sinceTime);
  EXPECT_EQ(rfc3339::Format(*o.sinceTime), "2024-02-03T04:05:06.5+01:00");
  // An empty value and "null" are the zero time, which counts as given.
  for (std::string q : {"sinceTime=", "sinceTime=null"}) {
    auto [z, zerr] = Parse(q);
    ASSERT_FALSE(zerr) << q;
    ASSERT_TRUE(z.sinceTime) << q;
    EXPECT_EQ(rfc3339::Format(*z.sinceTime), "0001-01-01T00:00:00Z");
    // sinceSeconds=5 is valid on its own, so the failure shows that the zero time alone is enough
    // to break the rule against giving both since options.
    EXPECT_EQ(Parse(q + "&sinceSeconds=5").second, ErrValidateOptions) << q;
  }
}

TEST(LogOptions, TheRoutesContainerWins) {
  // The decoder would store "other", the first value; the expected "app" comes from the route
  // variable.
  auto [o, err] = Parse("container=other&container=x", "app");
  ASSERT_FALSE(err);
  EXPECT_EQ(o.container, "app");
}

// The 64-bit border separates the two errors: sinceSeconds=-9223372036854775808 still decodes and
// then fails the minimum of 1, while one lower does not decode at all. "ALL" fails because only
// the lower-case word is accepted.
TEST(LogOptions, Failures) {
  struct Case {
    std::string query;
    errors::Error want;
  } cases[] = {
      {"tailLines=abc", ErrDecodeQuery},
      {"tailLines=1.5", ErrDecodeQuery},
      {"tailLines=1_000", ErrDecodeQuery},
      {"tailLines=0x10", ErrDecodeQuery},
      {"tailLines=%2B-1", ErrDecodeQuery},
      {"limitBytes=9223372036854775808", ErrDecodeQuery},
      {"sinceSeconds=-9223372036854775809", ErrDecodeQuery},
      {"sinceTime=2024-02-03", ErrDecodeQuery},
      {"sinceTime=yesterday", ErrDecodeQuery},
      {"tailLines=ALL", ErrDecodeQuery},
      {"tailLines=-1", ErrValidateOptions},
      {"limitBytes=0", ErrValidateOptions},
      {"limitBytes=-3", ErrValidateOptions},
      {"sinceSeconds=0", ErrValidateOptions},
      {"sinceSeconds=-9223372036854775808", ErrValidateOptions},
      {"sinceSeconds=10&sinceTime=2024-01-01T00:00:00Z", ErrValidateOptions},
  };
  for (const auto& c : cases) {
    auto [o, err] = Parse(c.query);
    EXPECT_EQ(err, c.want) << c.query << ": " << err.Text();
  }
  EXPECT_EQ(ErrDecodeQuery.Text(), "unable to decode query");
  EXPECT_EQ(ErrValidateOptions.Text(), "failed to validate log options");
}

}  // namespace
}  // namespace loghandler
