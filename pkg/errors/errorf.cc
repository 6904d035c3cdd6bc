#include "pkg/errors/errorf.h"

namespace errors {

Error ErrorfImpl(std::string_view format, std::initializer_list<strfmt::Arg> args) {
  const Error* wrapped = nullptr;
  std::string text = strfmt::SprintfWrapping(format, args, &wrapped);
  return Wrap(wrapped ? *wrapped : Error(), std::move(text));
}

}  // namespace errors
