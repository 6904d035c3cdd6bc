/*
 * Formats the text and keeps the error given to %w as the cause; without one the result is still
 * an error, with a null cause.
 */
#include "pkg/errors/errorf.h"

namespace errors {

Error ErrorfImpl(std::string_view format, std::initializer_list<strfmt::Arg> args) {
  const strfmt::Arg* wrapped = nullptr;
  std::string text = strfmt::SprintfWrapping(format, args, &wrapped);
  const Error* cause = wrapped ? wrapped->Get<Error>() : nullptr;
  return Wrap(cause ? *cause : Error(), std::move(text));
}

}  // namespace errors
