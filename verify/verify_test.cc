/*
 * Checks which text a failed assertion carries, when the flush hook runs, and that the abort gets
 * past handlers for standard exceptions. AbortText runs a call and turns its outcome into a
 * string, so that a table of cases can compare aborts and normal returns alike. The hook is a
 * global shared by all tests, so a test that replaces it has to put it back.
 */
#include "verify/verify.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "pkg/errors/errors.h"

namespace {

std::string AbortText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception&) {
    ADD_FAILURE() << "the abort must not be caught as std::exception";
    return "";
  } catch (const verify::Abort& a) {
    return a.text();
  }
  // A marker for a call that came back, distinct from the abort texts expected here.
  return "<returned>";
}

struct Unprintable {};
// No StrfmtFormat for Unprintable: a true condition must not need one, so Cond is never
// instantiated with it through formatting. We only pass it where the condition holds.

TEST(Cond, AbortTexts) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"no arguments", [] { verify::Cond(false); }, "assertion violated"},
      {"single text is never a format", [] { verify::Cond(false, "100% %s sure"); }, "100% %s sure"},
      {"single number", [] { verify::Cond(false, 42); }, "42"},
      {"format with values", [] { verify::Cond(false, "uid and key mismatch: %s vs %s", "a", "b"); },
       "uid and key mismatch: a vs b"},
      {"error value", [] { verify::Cond(false, errors::New("bad")); }, "bad"},
      {"true condition returns", [] { verify::Cond(true, "%d", "not a number"); }, "<returned>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AbortText(c.call), c.want);
  }
}

TEST(Cond, FlushHookRunsOnlyOnAbort) {
  int flushed = 0;
  auto saved = verify::flush;
  verify::flush = [&] { ++flushed; };
  verify::Cond(true);
  EXPECT_EQ(flushed, 0);
  EXPECT_EQ(AbortText([] { verify::Cond(false); }), "assertion violated");
  EXPECT_EQ(flushed, 1);
  // The hook holds a reference to the local flushed, which must not outlive this test.
  verify::flush = saved;
}

TEST(Cond, AbortUnwindsPastStdExceptionHandlers) {
  bool inner_continued = false;
  std::string text;
  try {
    try {
      verify::Cond(false, "broken");
      inner_continued = true;
    } catch (const std::runtime_error&) {
      inner_continued = true;
    } catch (const std::exception&) {
      inner_continued = true;
    }
  } catch (const verify::Abort& a) {
    text = a.text();
  }
  // Neither the statement after Cond nor an inner handler may have run; only the outer handler
  // sees the abort.
  EXPECT_FALSE(inner_continued);
  EXPECT_EQ(text, "broken");
}

}  // namespace
