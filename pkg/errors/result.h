// The result of an operation that can fail: a value and an error, which a caller must use.
#pragma once

#include <utility>

#include "pkg/errors/errors.h"

namespace errors {

// A std::pair of the value and the error that may not be dropped: a discarded Result is a compile
// warning. It unpacks like the pair (auto [v, err] = f(); .first, .second; std::tie) and is made
// like one (return {v, err}; return {{}, err};), also from a std::pair or a Result of a value that
// converts.
template <class T>
struct [[nodiscard]] Result : std::pair<T, Error> {
  using std::pair<T, Error>::pair;
  Result() = default;
  // The inherited constructors do not take the base itself.
  Result(const std::pair<T, Error>& p) : std::pair<T, Error>(p) {}
  Result(std::pair<T, Error>&& p) : std::pair<T, Error>(std::move(p)) {}
};

}  // namespace errors
