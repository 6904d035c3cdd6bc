/*
 * Turns a query's name and value pairs into a PodLogOptions and judges the result. Decoding looks
 * up each known parameter by name, passes the value to a boolean, integer or time decoder, and
 * stops at the first one that does not parse. Ranges and conflicts are a separate, later step:
 * "-1" as a tail count decodes without error and is refused only by ValidPodLogOptions.
 */
#include "pkg/loghandler/logoptions.h"

#include <charconv>
#include <strings.h>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace loghandler {
namespace {

// Null means the name is absent, which callers must tell apart from an empty value: "follow=" sets
// the flag, no "follow" leaves it alone. The pointer is into q and lives no longer than q's entry.
const std::string* FirstValue(const QueryValues& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The length of the white-space character (ASCII or Unicode space) at the start of s, or 0.
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  // Assembles the code point of a three-byte UTF-8 sequence; the next check rejects bytes that do
  // not have that form. E2 80 83 gives 0x2000 + 0 + 3 = 0x2003, a space of length 3.
  std::uint32_t cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
                     (static_cast<unsigned char>(s[2]) & 0x3Fu);
  if ((c & 0xF0) != 0xE0 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// The length of the white-space character that ends s, or 0.
std::size_t SpaceBefore(std::string_view s) {
  // Tries the shortest tail first and accepts it only if one space fills it exactly. For "7"
  // followed by C2 A0, the lone A0 is no space, but the two-byte tail is.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (SpaceAt(tail) == len) return len;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

void DecodeBool(const std::string& v, bool* out) { *out = !(v == "0" || ::strcasecmp(v.c_str(), "false") == 0); }

errors::Error DecodeInt64(const std::string& v, std::optional<std::int64_t>* out) {
  std::string_view s = TrimSpace(v);
  if (s.empty()) {
    out->reset();
    return {};
  }
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // Syntax is judged before range. from_chars stops at the first non-digit, so "1.5" leaves end
  // short of the text, and the first-digit test refuses a second sign as in "+-1".
  if (digits.empty() || digits[0] < '0' || digits[0] > '9' || end != digits.data() + digits.size() ||
      ec == std::errc::invalid_argument)
    return errors::Errorf("parsing %q: invalid syntax", std::string(s));
  // A minus sign allows one more, 9223372036854775808, which is INT64_MIN. Negating as unsigned
  // below avoids signed overflow for that value.
  if (ec == std::errc::result_out_of_range || mag > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0))
    return errors::Errorf("parsing %q: value out of range", std::string(s));
  *out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return {};
}

// A failed parse leaves *out untouched.
errors::Error DecodeTime(const std::string& v, std::optional<rfc3339::Time>* out) {
  rfc3339::Time t;
  if (!v.empty() && v != "null") {
    if (auto err = rfc3339::Parse(v, &t)) return err;
  }
  *out = t;
  return {};
}

}  // namespace

// Values go straight into *out, so after an error the fields decoded earlier keep their new
// values.
errors::Error DecodePodLogOptions(const QueryValues& query, PodLogOptions* out) {
  if (auto v = FirstValue(query, "container")) out->container = *v;
  if (auto v = FirstValue(query, "follow")) DecodeBool(*v, &out->follow);
  if (auto v = FirstValue(query, "previous")) DecodeBool(*v, &out->previous);
  if (auto v = FirstValue(query, "sinceSeconds")) {
    if (auto err = DecodeInt64(*v, &out->sinceSeconds)) return err;
  }
  if (auto v = FirstValue(query, "sinceTime")) {
    if (auto err = DecodeTime(*v, &out->sinceTime)) return err;
  }
  if (auto v = FirstValue(query, "timestamps")) DecodeBool(*v, &out->timestamps);
  if (auto v = FirstValue(query, "tailLines")) {
    if (auto err = DecodeInt64(*v, &out->tailLines)) return err;
  }
  if (auto v = FirstValue(query, "limitBytes")) {
    if (auto err = DecodeInt64(*v, &out->limitBytes)) return err;
  }
  if (auto v = FirstValue(query, "insecureSkipTLSVerifyBackend")) DecodeBool(*v, &out->insecureSkipTLSVerifyBackend);
  return {};
}

bool ValidPodLogOptions(const PodLogOptions& opts) {
  if (opts.tailLines && *opts.tailLines < 0) return false;
  if (opts.limitBytes && *opts.limitBytes < 1) return false;
  if (opts.sinceSeconds && opts.sinceTime) return false;
  if (opts.sinceSeconds && *opts.sinceSeconds < 1) return false;
  return true;
}

}  // namespace loghandler
