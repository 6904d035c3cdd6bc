// The result of an operation that can fail: a value and an error.
#pragma once

#include <type_traits>
#include <utility>

#include "pkg/errors/errors.h"

namespace errors {

// A value and an error. It unpacks with `auto [v, err] = f();` and is made with `return {v, err};`,
// `return {{}, err};` or `errors::Result(v, err)`, also from a Result of a value that converts.
//
// What the compiler checks: a whole call's Result thrown away (`f();`) is a warning, and a Result
// from empty braces (`return {};`) does not compile. What it does not check: taking `f().first`
// alone, or binding `auto [v, err]` and never reading `err`; both drop the error unseen.
template <class T>
struct [[nodiscard]] Result {
  T first{};
  Error second;

  explicit Result() = default;
  template <class U = T, std::enable_if_t<std::is_convertible_v<U&&, T>, int> = 0>
  Result(U&& value, Error err) : first(std::forward<U>(value)), second(std::move(err)) {}
  template <class U, std::enable_if_t<!std::is_same_v<U, T> && std::is_convertible_v<U&&, T>, int> = 0>
  Result(Result<U>&& o) : first(std::move(o.first)), second(std::move(o.second)) {}

  friend bool operator==(const Result&, const Result&) = default;
};

template <class T>
Result(T, Error) -> Result<T>;

}  // namespace errors
