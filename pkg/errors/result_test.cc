// Result stands wherever a std::pair of a value and an error stood. That a dropped Result is a
// compile warning is checked by compiling result_discard.cc (see CMakeLists.txt).
#include "pkg/errors/result.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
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

// Returned from a Result of a value that converts, and from a plain pair.
errors::Result<std::unique_ptr<Base>> MakeBase(bool fail) { return MakeDerived(fail); }
errors::Result<int> FromPair(int v) { return std::make_pair(v, errors::Error()); }
errors::Result<long> FromOtherPair(int v) { return std::make_pair(v, kFailed); }
errors::Result<std::vector<int>> Empty() { return {{}, kFailed}; }

TEST(Result, UnpacksLikeAPair) {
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

  std::string tied;
  errors::Error tiedErr;
  std::tie(tied, tiedErr) = Named(true);
  EXPECT_EQ(tiedErr, kFailed);
  EXPECT_EQ(std::get<0>(Named(false)), "name");
}

TEST(Result, MadeFromBracesPairsAndConvertibleResults) {
  auto [base, err] = MakeBase(false);
  ASSERT_FALSE(err);
  EXPECT_NE(dynamic_cast<Derived*>(base.get()), nullptr);
  auto [none, ferr] = MakeBase(true);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ferr, kFailed);

  EXPECT_EQ(FromPair(7).first, 7);
  EXPECT_EQ(FromOtherPair(8).first, 8L);
  EXPECT_EQ(FromOtherPair(8).second, kFailed);
  EXPECT_TRUE(Empty().first.empty());

  // A plain pair, a Result and back: nothing is lost.
  errors::Result<std::string> plain{"p", kFailed};
  errors::Result<std::string> fromLvalue = plain;
  EXPECT_EQ(fromLvalue.first, "p");
  errors::Result<std::string> fromRvalue = std::move(plain);
  EXPECT_EQ(fromRvalue.second, kFailed);
  errors::Result<std::string> back = fromRvalue;
  EXPECT_EQ(back, fromRvalue);
  errors::Result<std::string> defaulted;
  EXPECT_TRUE(defaulted.first.empty());
  EXPECT_FALSE(defaulted.second);

  // Elements and hooks written with braces and lambdas of either type.
  std::vector<errors::Result<std::string>> cases = {{"a", {}}, {"b", kFailed}};
  EXPECT_EQ(cases[1].second, kFailed);
  std::function<errors::Result<int>()> hook = [] { return std::make_pair(3, errors::Error()); };
  EXPECT_EQ(hook().first, 3);
  hook = []() -> errors::Result<int> { return {4, kFailed}; };
  EXPECT_EQ(hook().second, kFailed);
}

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
