// Cond: the assertion for broken internal invariants. A false condition calls the flush hook and
// aborts the calling task by throwing Abort, which deliberately does not derive from
// std::exception, so that ordinary `catch (const std::exception&)` blocks let it pass through to
// the recovery point (the HTTP server ends the connection that hit it).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "pkg/strfmt/strfmt.h"

namespace verify {

// Called just before an abort. Does nothing by default; set before any task asserts.
extern std::function<void()> flush;

class Abort {
 public:
  explicit Abort(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void Fail(std::string text);

namespace detail {
template <class T>
std::string FirstText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return strfmt::Text(v);
  }
}
}  // namespace detail

// Cond(ok); Cond(ok, value); Cond(ok, format, values...). A single argument is never a format.
template <class... A>
void Cond(bool ok, const A&... args) {
  if (ok) [[likely]] return;
  if constexpr (sizeof...(A) == 0) {
    Fail("assertion violated");
  } else {
    auto call = [](const auto& first, const auto&... rest) {
      std::string head = detail::FirstText(first);
      if constexpr (sizeof...(rest) == 0) {
        return head;
      } else {
        return strfmt::Format(head, rest...);
      }
    };
    Fail(call(args...));
  }
}

}  // namespace verify
