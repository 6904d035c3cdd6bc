// Formatted wraps: errors::Errorf("... %w", cause) with the verbs of pkg/strfmt.
#pragma once

#include <initializer_list>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/strfmt/strfmt.h"

namespace errors {

// A formatted wrap: the text is strfmt::Format(format, args...); the first %w argument that
// holds an error becomes what Is() sees through.
Error ErrorfImpl(std::string_view format, std::initializer_list<strfmt::Arg> args);
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfImpl(format, {strfmt::Arg(args)...});
}

}  // namespace errors
