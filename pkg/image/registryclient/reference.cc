/*
 * Splits an image reference into a locator and an object, and refuses text whose parts do not fit
 * the allowed characters. ParseReference cuts at the first "/" and then at the first ":" or "@",
 * and hands each part to its own check before anything is stored. The accessors keep no state of
 * their own: they search Locator and Object again at each call, so they rely on the shape the
 * parser leaves, with a leading ":" dropped from Object and a leading "@" kept.
 */
#include "pkg/image/registryclient/reference.h"

#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/strfmt/strfmt.h"

namespace registryclient {
namespace {

// Plain range tests, unlike the <cctype> functions, do not depend on the locale and are defined
// for negative char values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (!IsDigit(c)) return false;
  return true;
}

// name[:port] with name of letters, digits, "." and "-", or a bracketed IPv6 address.
bool ValidHost(std::string_view h) {
  std::string_view name = h;
  std::string_view port;
  // Tells "host" from "host:", whose empty port has to fail.
  bool hasPort = false;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : h.substr(1, close - 1))
      if (!(IsAlnum(c) || c == ':' || c == '.')) return false;
    std::string_view rest = h.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && ValidPort(rest.substr(1));
  }
  if (auto colon = h.find(':'); colon != std::string_view::npos) {
    name = h.substr(0, colon);
    port = h.substr(colon + 1);
    hasPort = true;
  }
  if (name.empty()) return false;
  for (char c : name)
    if (!(IsAlnum(c) || c == '.' || c == '-')) return false;
  return !hasPort || ValidPort(port);
}

// Repository path components: letters, digits, ".", "_", "-"; never empty, "." or "..", so that
// the path cannot leave the repository's part of the registry API.
bool ValidRepository(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing "/" is seen: for "a/" the second round
  // starts at 2, finds an empty component and refuses the path.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (c.empty() || c == "." || c == "..") return false;
    for (char ch : c)
      if (!(IsAlnum(ch) || ch == '.' || ch == '_' || ch == '-')) return false;
    start = end + 1;
  }
  return true;
}

// An empty tag passes, since "h/r" and "h/r@sha256:..." have none.
bool ValidTag(std::string_view t) {
  if (t.size() > 128 || (!t.empty() && (t.front() == '.' || t.front() == '-'))) return false;
  for (char c : t)
    if (!(IsAlnum(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace

std::string Reference::Hostname() const {
  auto slash = Locator.find('/');
  return slash == std::string::npos ? Locator : Locator.substr(0, slash);
}

std::string Reference::Repository() const {
  auto slash = Locator.find('/');
  return slash == std::string::npos ? Locator : Locator.substr(slash + 1);
}

std::string Reference::Digest() const {
  auto at = Object.find('@');
  return at == std::string::npos ? std::string() : Object.substr(at + 1);
}

std::string Reference::String() const {
  if (Object.empty()) return Locator;
  // The "@" is still in Object here, while the ":" before a tag was dropped by the parser and has
  // to be put back.
  if (Object.front() == '@') return Locator + Object;
  return Locator + ":" + Object;
}

errors::Result<Reference> ParseReference(std::string_view ref) {
  auto invalid = [&] {
    return errors::Result<Reference>{{}, errors::Errorf("%q: %w", std::string(ref), ErrInvalidReference)};
  };
  if (ref.empty() || ref.find("://") != std::string_view::npos) return invalid();
  for (char c : ref) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return invalid();
  }
  auto slash = ref.find('/');
  if (slash == 0) return {{}, errors::Errorf("%q: %w", std::string(ref), ErrHostnameRequired)};
  Reference r;
  // With no "/" a colon can only start a port, so "busybox:1" is read as host busybox with port 1,
  // and Object stays empty.
  if (slash == std::string_view::npos) {
    // A bare host: nothing names a repository or an object.
    if (!ValidHost(ref)) return invalid();
    r.Locator = std::string(ref);
    return {r, {}};
  }
  std::string_view host = ref.substr(0, slash);
  std::string_view rest = ref.substr(slash + 1);
  if (!ValidHost(host)) return invalid();
  // The host is already cut off, so the colon of its port cannot be taken for the start of a tag.
  auto split = rest.find_first_of(":@");
  std::string_view path = rest.substr(0, split);
  std::string_view object = split == std::string_view::npos ? std::string_view() : rest.substr(split);
  if (!object.empty() && object.front() == ':') object.remove_prefix(1);
  if (!ValidRepository(path)) return invalid();
  auto at = object.find('@');
  std::string_view tag = object.substr(0, at);
  if (!ValidTag(tag)) return invalid();
  if (at != std::string_view::npos) {
    std::string_view digest = object.substr(at + 1);
    // An empty digest, as in "h/r:t@", is let through; Digest() then returns the same empty string
    // as for a reference without "@".
    if (!digest.empty() && ValidateDigest(digest)) return invalid();
  }
  r.Locator = std::string(host) + "/" + std::string(path);
  r.Object = std::string(object);
  return {r, {}};
}

}  // namespace registryclient
