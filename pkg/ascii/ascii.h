// ASCII case folding, independent of the C locale: protocol names, header fields, JSON member
// names, options. Bytes outside A-Z and a-z are never changed.
#pragma once

#include <string>
#include <string_view>

namespace ascii {

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string Lower(std::string s) {
  for (char& c : s) c = ToLower(c);
  return s;
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = ToUpper(c);
  return s;
}

// Equal under ASCII case folding.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}

// s begins with prefix under ASCII case folding.
constexpr bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace ascii
