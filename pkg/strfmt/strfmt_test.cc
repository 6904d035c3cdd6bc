/*
 * Formats values of built-in, container and local types and compares the text with exact literals.
 * Failure and Rec take part the way callers' types do, through functions declared beside them, so
 * the tests also cover that lookup. A second test follows the pointer that SprintfWrapping sets
 * for %w.
 */
#include "pkg/strfmt/strfmt.h"

#include <gtest/gtest.h>

namespace {

// An error type as strfmt sees one.
struct Failure {
  std::string text;
};
// Must stay in Failure's namespace, where argument-dependent lookup finds it. With no append
// variant declared, the text goes through FormatError even for a plain %v.
std::string StrfmtErrorText(const Failure& f) { return f.text; }

struct Rec {
  std::string Device;
  std::int64_t Flags = 0;
  std::vector<std::string> Opts;
};
// Each field is held as an Arg that only points at r's member, which is enough because PrintFields
// finishes before r goes away.
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Rec& r) {
  strfmt::PrintFields(out, s, {{"Device", r.Device}, {"Flags", r.Flags}, {"Opts", r.Opts}});
}

// In %05d the sign counts towards the width, so -42 gives -0042. %.2f of 1.005 gives 1.00 because
// the nearest double lies just below 1.005.
TEST(Strfmt, Verbs) {
  std::vector<std::string> list{"-F", "-q"};
  std::vector<std::string> none;
  Rec rec{"/dev/vdb", 1, {"-F"}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {strfmt::Format("%s and %d%%", "a", 42), "a and 42%"},
      {strfmt::Format("%v %v %t", -7, true, false), "-7 true false"},
      {strfmt::Format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {strfmt::Format("%v", list), "[-F -q]"},
      {strfmt::Format("%v", none), "[]"},
      {strfmt::Format("%+v", rec), "{Device:/dev/vdb Flags:1 Opts:[-F]}"},
      {strfmt::Format("&%+v", rec), "&{Device:/dev/vdb Flags:1 Opts:[-F]}"},
      {strfmt::Format("%v", rec), "{/dev/vdb 1 [-F]}"},
      {strfmt::Format("%v|%s|%q|%w", Failure{"boom"}, Failure{"b"}, Failure{"c"}, Failure{"w"}), "boom|b|\"c\"|w"},
      {strfmt::Format("%d", Failure{"boom"}), "%!d(error=boom)"},
      {strfmt::Format("%v", std::vector<Failure>{{"a"}, {"b"}}), "[a b]"},
      {strfmt::Format("%5d|%-4s|%05d|%x", 42, "ab", -42, 255u), "   42|ab  |-0042|ff"},
      {strfmt::Format("%.2f", 1.005), "1.00"},
      {strfmt::Format("%v", 1.5), "1.5"},
      {strfmt::Format("%d", "str"), "%!d(string=str)"},
      {strfmt::Format("%s %s", "one"), "one %!s(MISSING)"},
      {strfmt::Format("%s", "one", 2), "one%!(EXTRA int=2)"},
      {strfmt::Format("%w", 3), "%!w(int=3)"},
      {strfmt::Format("100%"), "100%!(NOVERB)"},
      {strfmt::Quote("\xff\x01"), "\"\\xff\\x01\""},
      {strfmt::Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {strfmt::Escape("a\"b\\c\r\nd\xff\u00e9"), "a\"b\\\\c\\r\\nd\\xff\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The first argument at %w is the one reported; one at %v or %w on a non-error is not.
TEST(Strfmt, WrappingPointsAtTheFirstErrorAtW) {
  const Failure first{"first"}, second{"second"};
  const strfmt::Arg* wrapped = nullptr;
  const std::initializer_list<strfmt::Arg> args = {first, second, first};  // outlives the call, as in Errorf
  EXPECT_EQ(strfmt::SprintfWrapping("%v %w %w", args, &wrapped), "first second first");
  ASSERT_NE(wrapped, nullptr);
  // An Arg keeps the address of its value, so the pointer identifies the second object itself and
  // not an equal copy.
  EXPECT_EQ(wrapped->Get<Failure>(), &second);
  EXPECT_EQ(wrapped->Get<int>(), nullptr);
  // Cleared because the call above left it set, which would hide whether the next call leaves it
  // alone.
  wrapped = nullptr;
  EXPECT_EQ(strfmt::SprintfWrapping("%w %v", {7, first}, &wrapped), "%!w(int=7) first");
  EXPECT_EQ(wrapped, nullptr);
}

}  // namespace
