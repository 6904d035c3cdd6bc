// Image references as the host side sends them: "host[:port]/repository" followed by an object
// (":tag", "@digest" or ":tag@digest"). Nothing is implied: no default host, repository prefix or
// tag.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace registryclient {

struct Reference {
  std::string Locator;  // host, "/", repository path
  std::string Object;   // "tag", "@digest", "tag@digest", or empty

  // The locator up to its first "/" (the whole locator when it has none); may carry a port.
  std::string Hostname() const;
  // The repository path: the locator without its leading hostname and "/".
  std::string Repository() const;
  // The text after the object's first "@" (empty when there is none).
  std::string Digest() const;
  std::string String() const;
};

// Fails with ErrInvalidReference or ErrHostnameRequired (wrapped, the reference quoted).
errors::Result<Reference> ParseReference(std::string_view ref);

}  // namespace registryclient
