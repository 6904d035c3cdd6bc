// A Result is made, unpacked and moved like the value and error it holds. What the compiler
// refuses (a dropped Result, one made from empty braces) is checked by compiling
// result_discard.cc (see CMakeLists.txt).
#include "pkg/errors/result.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

const errors::Error kFailed = errors::New("failed");

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

errors::Result<std::string> Named(bool fail) {
  if (fail) return {"", kFailed};
  return {"name", errors::Error()};
}

errors::Result<std::unique_ptr<Derived>> MakeDerived(bool fail) {
  if (fail) return {nullptr, kFailed};
  return {std::make_unique<Derived>(), errors::Error()};
}

// Returned from a Result of a value that converts.
errors::Result<std::unique_ptr<Base>> MakeBase(bool fail) { return MakeDerived(fail); }
errors::Result<std::vector<int>> Empty() { return {{}, kFailed}; }

TEST(Result, Unpacks) {
  auto [name, err] = Named(false);
  static_assert(std::is_same_v<decltype(name), std::string>);
  static_assert(std::is_same_v<decltype(err), errors::Error>);
  EXPECT_EQ(name, "name");
  EXPECT_FALSE(err);

  const auto& [cname, cerr] = Named(true);
  EXPECT_EQ(cname, "");
  EXPECT_EQ(cerr, kFailed);

  auto r = Named(false);
  EXPECT_EQ(r.first, "name");
  EXPECT_FALSE(r.second);
  r.second = kFailed;
  auto& [ref, referr] = r;
  ref = "changed";
  EXPECT_EQ(r.first, "changed");
  EXPECT_EQ(referr, kFailed);
}

TEST(Result, MadeFromBracesAndConvertibleResults) {
  auto [base, err] = MakeBase(false);
  ASSERT_FALSE(err);
  EXPECT_NE(dynamic_cast<Derived*>(base.get()), nullptr);
  auto [none, ferr] = MakeBase(true);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ferr, kFailed);
  EXPECT_TRUE(Empty().first.empty());
  EXPECT_EQ(Empty().second, kFailed);

  errors::Result<std::string> plain{"p", kFailed};
  errors::Result<std::string> copied = plain;
  EXPECT_EQ(copied, plain);
  EXPECT_NE(copied, (errors::Result<std::string>{"p", {}}));
  errors::Result<std::string> defaulted;
  EXPECT_TRUE(defaulted.first.empty());
  EXPECT_FALSE(defaulted.second);

  // Elements and hooks written with braces, and a value and an error whose type is deduced.
  std::vector<errors::Result<std::string>> cases = {{"a", {}}, {"b", kFailed}};
  EXPECT_EQ(cases[1].second, kFailed);
  std::function<errors::Result<int>()> hook = [] { return errors::Result(3, errors::Error()); };
  EXPECT_EQ(hook(), errors::Result(3, errors::Error()));
  hook = []() -> errors::Result<int> { return {4, kFailed}; };
  EXPECT_EQ(hook().second, kFailed);
}

// None of the ways a std::pair dropped an error unseen is left: no slicing to a pair, no pair
// made into a Result, no Result from empty braces (checked by compiling result_discard.cc).
static_assert(!std::is_convertible_v<errors::Result<int>, std::pair<int, errors::Error>>);
static_assert(!std::is_constructible_v<std::pair<int, errors::Error>, errors::Result<int>>);
static_assert(!std::is_constructible_v<errors::Result<int>, std::pair<int, errors::Error>>);

TEST(Result, MovesItsValue) {
  auto r = MakeDerived(false);
  Derived* held = r.first.get();
  errors::Result<std::unique_ptr<Derived>> moved = std::move(r);
  EXPECT_EQ(moved.first.get(), held);
  EXPECT_EQ(r.first, nullptr);
  errors::Result<std::unique_ptr<Derived>> assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.first.get(), held);
  auto [owned, err] = std::move(assigned);
  EXPECT_EQ(owned.get(), held);
  static_assert(!std::is_copy_constructible_v<errors::Result<std::unique_ptr<int>>>);
  static_assert(std::is_nothrow_move_constructible_v<errors::Result<std::unique_ptr<int>>>);
}

}  // namespace
