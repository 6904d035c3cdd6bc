/*
 * Percent-encodes strings byte by byte: each public function supplies its own set of bytes to
 * keep, and EscapeIf does the rest.
 */
#include "pkg/urlescape/urlescape.h"

namespace urlescape {
namespace {

template <class Plain>
std::string EscapeIf(std::string_view s, Plain plain) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give valid indexes into hex: 0xC3 becomes %C3.
  for (unsigned char c : s) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Escape(std::string_view s, std::string_view keep) {
  return EscapeIf(s, [keep](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           keep.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

// "%" is not kept, so an already escaped "%20" becomes "%2520".
std::string EscapePath(std::string_view p) { return Escape(p, "-._~/!$&'()*+,;=:@"); }

std::string QueryEscape(std::string_view s) { return Escape(s, "-._~"); }

std::string EscapeNonPrintable(std::string_view s) {
  return EscapeIf(s, KeptPrintable);
}

}  // namespace urlescape
