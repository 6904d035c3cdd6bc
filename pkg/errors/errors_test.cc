/*
 * Tests the error kinds through their public functions: text, identity, wrapping, system codes and
 * lookup by node type. Two file-level sentinels with equal text are shared across tests, so a
 * match that relied on text rather than identity would show. The formatting test runs one set of
 * checks over a list of errors, and the chain tests nest annotations and wraps to tell what Is(),
 * Cause(), ErrnoOf() and As() follow.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace {

const errors::Error kSentinel = errors::New("Unsupported Filesystem Type");
// Same text as kSentinel but its own node, so Is() must tell them apart.
const errors::Error kOther = errors::New("Unsupported Filesystem Type");

TEST(Errors, SentinelsCompareByIdentityNotText) {
  EXPECT_TRUE(errors::Is(kSentinel, kSentinel));
  EXPECT_FALSE(errors::Is(kSentinel, kOther));
  EXPECT_EQ(kSentinel.Text(), kOther.Text());
  EXPECT_FALSE(errors::Error());
  EXPECT_EQ(errors::Error().Text(), "<nil>");
}

TEST(Errors, TextsOfAnnotationAndWrap) {
  auto ann = errors::Annotate(errors::New("Timedout"), "Failed to find disk /dev/vdb");
  EXPECT_EQ(ann.Text(), "Failed to find disk /dev/vdb: Timedout");
  auto wrapped = errors::Errorf("failed to bring up interface %s: %w", "eth0", ann);
  EXPECT_EQ(wrapped.Text(), "failed to bring up interface eth0: Failed to find disk /dev/vdb: Timedout");
  // Errorf() adds no separator of its own; only Annotate() puts in a colon.
  auto no_colon = errors::Errorf("lease failed %w", kSentinel);
  EXPECT_EQ(no_colon.Text(), "lease failed Unsupported Filesystem Type");
}

// Every kind prints as its text however it is formatted: appended as it stands under the plain
// verbs, through the text under the others.
TEST(Errors, EveryKindFormatsAsItsText) {
  const std::string longText(100000, 'u');
  // Covers the four node kinds of errors.cc, some nested in each other, and the null handle.
  const errors::Error kinds[] = {
      kSentinel,
      errors::Annotate(errors::Errno(ENOENT), "open " + longText),
      errors::Wrap(kSentinel, "wrapped " + longText),
      errors::Errorf("outer %s: %w", longText, errors::Annotate(kSentinel, "inner")),
      errors::Errno(EACCES),
      errors::Annotate(errors::Annotate(kSentinel, "b"), "a"),
      errors::Error(),
  };
  for (const errors::Error& e : kinds) {
    const std::string text = e.Text();
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(e.TextSize(), text.size());
    EXPECT_EQ(strfmt::Format("%v|%s|%w", e, e, e), text + "|" + text + "|" + text);
    EXPECT_EQ(strfmt::Format("%.3v", e), text.substr(0, 3));
    EXPECT_EQ(strfmt::Format("%q", e), strfmt::Format("%q", text));
    // Width pads on the left and never cuts: "<nil>" has 5 characters and gets 3 spaces, the other
    // texts are longer than 8.
    EXPECT_EQ(strfmt::Format("[%8v]", e), "[" + std::string(text.size() < 8 ? 8 - text.size() : 0, ' ') + text + "]");
    // Prefixes: cut inside, at and just past each sentence and separator, and beyond the end.
    for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                            std::size_t{5}, std::size_t{6}, text.size() / 2, text.size() - 1, text.size(),
                            text.size() + 1, std::string::npos}) {
      // The leading bar shows that the prefix is appended and does not replace what out held.
      std::string out = "|";
      e.AppendTextPrefix(out, max);
      EXPECT_EQ(out, "|" + text.substr(0, max)) << max;
    }
  }
}

TEST(Errors, ErrorfWrapsOnlyErrorsGivenToW) {
  auto base = errors::New("Timedout");
  auto with_w = errors::Errorf("wait: %w", base);
  // %v copies only the text, so the cause is lost to Is() though both messages read the same.
  auto with_v = errors::Errorf("wait: %v", base);
  EXPECT_EQ(with_w.Text(), "wait: Timedout");
  EXPECT_EQ(with_v.Text(), "wait: Timedout");
  EXPECT_TRUE(errors::Is(with_w, base));
  EXPECT_FALSE(errors::Is(with_v, base));
  // A verb that does not fit an error prints a marker with the type and text instead of failing.
  EXPECT_EQ(strfmt::Format("%v|%d", errors::Error(), base), "<nil>|%!d(error=Timedout)");
}

TEST(Errors, IsSeesThroughBothKindsCauseFollowsAnnotationsOnly) {
  auto wrap = errors::Errorf("while applying: %w", kSentinel);
  auto ann_over_wrap = errors::Annotate(wrap, "outer");
  auto ann_over_ann = errors::Annotate(errors::Annotate(kSentinel, "Given fsType xfs"), "outer");

  struct Case {
    const char* name;
    errors::Error err;
    bool is_sentinel;
    // Null marks the wrap made inline, which Cause() returns unchanged; the loop then compares
    // texts.
    errors::Error cause;
  } cases[] = {
      {"sentinel", kSentinel, true, kSentinel},
      {"wrap", wrap, true, wrap},
      {"annotation over wrap", ann_over_wrap, true, wrap},
      {"annotation over annotation", ann_over_ann, true, kSentinel},
      {"unrelated", errors::Annotate(kOther, "x"), false, kOther},
      {"wrap without cause", errors::Errorf("plain %d", 1), false, errors::Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors::Is(c.err, kSentinel), c.is_sentinel);
    if (c.cause) {
      EXPECT_TRUE(errors::Cause(c.err) == c.cause);
    } else {
      EXPECT_EQ(errors::Cause(c.err).Text(), c.err.Text());
    }
  }
}

TEST(Errors, SystemCodesMatchByCodeThroughChains) {
  // The code sits two levels down, under a wrap and an annotation.
  auto err = errors::Annotate(errors::Errorf("write: %w", errors::Errno(ENOSPC)), "Failed to apply layer");
  EXPECT_TRUE(errors::Is(err, errors::Errno(ENOSPC)));
  EXPECT_FALSE(errors::Is(err, errors::Errno(EINVAL)));
  EXPECT_EQ(errors::ErrnoOf(err), ENOSPC);
  EXPECT_EQ(errors::ErrnoOf(kSentinel), 0);
  EXPECT_EQ(errors::Errno(ENOENT).Text(), "no such file or directory");
}

// A kind defined outside errors.cc: it overrides only Text() and relies on Node's defaults for the
// rest.
struct Classified : errors::Node {
  int kind = 4;
  std::string Text() const override { return "classified"; }
};

TEST(Errors, AsFindsDerivedNodesThroughWraps) {
  errors::Error base(std::make_shared<Classified>());
  auto err = errors::Annotate(errors::Errorf("x: %w", base), "y");
  auto* found = errors::As<Classified>(err);
  // ASSERT ends the test on null, so the next line can dereference found.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, 4);
  EXPECT_EQ(errors::As<Classified>(kSentinel), nullptr);
}

}  // namespace
