#include "pkg/urlescape/urlescape.h"

namespace urlescape {
namespace {

std::string Escape(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view p) { return Escape(p, "-._~/!$&'()*+,;=:@"); }

std::string QueryEscape(std::string_view s) { return Escape(s, "-._~"); }

}  // namespace urlescape
