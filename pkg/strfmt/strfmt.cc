/*
 * Renders printf-like formats over typed arguments. FormatAll copies literal text, parses each
 * directive into a Spec and hands it to the next Arg, whose Format takes that Spec; the detail
 * functions turn values into text, and Pad applies the width. Mistakes in a format do not fail:
 * they leave a marker beginning with "%!" in the output. In a Spec, a negative width or precision
 * means none was given.
 */
#include "pkg/strfmt/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pkg/ascii/ascii.h"
#include "pkg/strfmt/utf8.h"

namespace strfmt {
namespace {

// Left alignment wins over zero fill, and zeros go in after the sign: -42 in width 6 becomes
// -00042.
void Pad(std::string& out, const Spec& s, std::string_view body, bool numeric) {
  int fill = s.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
  } else if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && numeric) {
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// False for control characters, including DEL and 0x80 to 0x9F, and for the line separator,
// paragraph separator and byte order mark, which would be invisible or break a line.
bool IsPrintable(int r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

// The body of a quoted string; `quote` also escapes the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    int r = DecodeRune(s, i, &len);
    // A negative result marks a byte that does not decode, and s[i] alone is written as \x and two
    // digits. len must then be 1: 0 would loop forever and more would lose bytes.
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if ((r == '"' && quote) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", r);
          else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
          else std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
      }
    }
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

// Adds no surrounding quotes and leaves double quotes inside the text alone, but still doubles
// backslashes.
std::string Escape(std::string_view s) {
  std::string out;
  AppendEscaped(out, s, false);
  return out;
}

namespace detail {

// Gives text such as %!d(string=abc). The value is formatted with a default Spec, free of the
// refused verb, flags and width; that default verb must suit every type, or this would call itself
// without end.
void BadVerb(std::string& out, const Spec& s, const char* type, const Arg& value) {
  out += "%!";
  out += s.verb;
  out += '(';
  out += type;
  out += '=';
  Spec plain;
  value.Format(out, plain);
  out += ')';
}

void FormatBool(std::string& out, const Spec& s, bool v) {
  if (s.verb != 'v' && s.verb != 't') return BadVerb(out, s, "bool", Arg(v));
  Pad(out, s, v ? "true" : "false", false);
}

// Takes sign and magnitude apart so that signed and unsigned values share one path over the full
// 64-bit range.
static void FormatMagnitude(std::string& out, const Spec& s, bool neg, std::uint64_t mag) {
  int base = 10;
  switch (s.verb) {
    case 'v': case 'd': break;
    case 'x': case 'X': base = 16; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    // The number is a code point, encoded here as UTF-8: 0x20AC gives the bytes E2 82 AC.
    case 'c': case 'q': {
      std::string ch;
      auto r = static_cast<std::uint32_t>(mag);
      if (r < 0x80) ch += static_cast<char>(r);
      else if (r < 0x800) { ch += static_cast<char>(0xC0 | (r >> 6)); ch += static_cast<char>(0x80 | (r & 0x3F)); }
      else if (r < 0x10000) { ch += static_cast<char>(0xE0 | (r >> 12)); ch += static_cast<char>(0x80 | ((r >> 6) & 0x3F)); ch += static_cast<char>(0x80 | (r & 0x3F)); }
      else { ch += static_cast<char>(0xF0 | (r >> 18)); ch += static_cast<char>(0x80 | ((r >> 12) & 0x3F)); ch += static_cast<char>(0x80 | ((r >> 6) & 0x3F)); ch += static_cast<char>(0x80 | (r & 0x3F)); }
      if (s.verb == 'q') {
        std::string q = Quote(ch);
        // Quote has put double quotes at both ends; they are swapped for single ones, so 65 prints
        // as 'A'.
        q.front() = q.back() = '\'';
        return Pad(out, s, q, false);
      }
      return Pad(out, s, ch, false);
    }
    default: {
      std::string body = (neg ? "-" : "") + std::to_string(mag);
      out += "%!";
      out += s.verb;
      out += "(int=" + body + ")";
      return;
    }
  }
  // Base 2 needs up to 64 digits. to_chars writes no terminating NUL, so the end comes from
  // res.ptr.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (s.verb == 'X') digits = ascii::Upper(std::move(digits));
  // Precision is a minimum digit count and excludes the sign, which is added later: -42 with %.5d
  // is -00042.
  if (s.prec >= 0 && static_cast<int>(digits.size()) < s.prec) digits.insert(0, s.prec - digits.size(), '0');
  std::string body;
  if (neg) body += '-';
  else if (s.plus && s.verb != 'v') body += '+';  // %+v means field names, not a sign
  else if (s.space) body += ' ';
  // The prefix follows the sign, so -255 with %#x is -0xff.
  if (s.sharp && base == 16) body += s.verb == 'X' ? "0X" : "0x";
  if (s.sharp && base == 8) body += '0';
  body += digits;
  Pad(out, s, body, true);
}

void FormatInt(std::string& out, const Spec& s, std::int64_t v) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined: it yields 9223372036854775808, which
  // no int64_t can hold.
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  FormatMagnitude(out, s, v < 0, mag);
}

void FormatUint(std::string& out, const Spec& s, std::uint64_t v) { FormatMagnitude(out, s, false, v); }

void FormatFloat(std::string& out, const Spec& s, double v) {
  std::string body;
  if (std::isnan(v)) body = "NaN";
  else if (std::isinf(v)) body = v > 0 ? "+Inf" : "-Inf";
  else if (s.verb == 'v' || (s.verb == 'g' && s.prec < 0)) {
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // so 0.1 stays 0.1.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    body.assign(buf, res.ptr);
    if (s.plus && s.verb != 'v' && v >= 0) body.insert(0, "+");
  } else if (s.verb == 'f' || s.verb == 'e' || s.verb == 'g' || s.verb == 'F' || s.verb == 'E' || s.verb == 'G') {
    char fmt[8] = "%.*";
    // In C, F differs from f only in the case of infinities and NaN, which were dealt with above.
    fmt[3] = s.verb == 'F' ? 'f' : s.verb;
    fmt[4] = 0;
    // The largest double at the default six decimals takes 316 characters; snprintf cuts anything
    // beyond 511.
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, s.prec < 0 ? 6 : s.prec, v);
    body = buf;
    if (s.plus && v >= 0) body.insert(0, "+");
  } else {
    return BadVerb(out, s, "float64", Arg(v));
  }
  Pad(out, s, body, true);
}

void FormatString(std::string& out, const Spec& s, std::string_view v) {
  switch (s.verb) {
    case 'v': case 's': {
      std::string_view body = v;
      // Precision is a maximum here, in bytes: %.2s of abc gives ab.
      if (s.prec >= 0 && static_cast<std::size_t>(s.prec) < body.size()) body = body.substr(0, s.prec);
      return Pad(out, s, body, false);
    }
    case 'q': return Pad(out, s, Quote(v), false);
    case 'x': case 'X': {
      static const char* lower = "0123456789abcdef";
      static const char* upper = "0123456789ABCDEF";
      const char* digits = s.verb == 'x' ? lower : upper;
      std::string body;
      for (unsigned char c : v) {
        body += digits[c >> 4];
        body += digits[c & 15];
      }
      return Pad(out, s, body, false);
    }
    default: {
      std::string copy(v);
      return BadVerb(out, s, "string", Arg(copy));
    }
  }
}

// %w prints as %v. Other verbs are refused here, before FormatString, so that the marker says
// "error" and %x does not give hex as it would for a string.
void FormatError(std::string& out, const Spec& s, std::string_view text) {
  Spec inner = s;
  if (inner.verb == 'w') inner.verb = 'v';
  if (inner.verb != 'v' && inner.verb != 's' && inner.verb != 'q') {
    std::string copy(text);
    return BadVerb(out, s, "error", Arg(copy));
  }
  FormatString(out, inner, text);
}

}  // namespace detail

namespace {

std::string FormatAll(std::string_view f, std::initializer_list<Arg> args, const Arg** wrapped) {
  std::string out;
  // Only a guess to spare reallocations; the output may outgrow it.
  std::size_t size = f.size() + 32;
  for (const Arg& a : args) size += a.size();
  out.reserve(size);
  auto it = args.begin();
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      std::size_t next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out.append(f.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    Spec s;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '+') s.plus = true;
      else if (fl == '-') s.minus = true;
      else if (fl == '#') s.sharp = true;
      else if (fl == '0') s.zero = true;
      else if (fl == ' ') s.space = true;
      else break;
    }
    auto number = [&](int* dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        *dst = 0;  // '*' widths are not used by the service; consume no argument
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        // Capping after each digit keeps the next step at 1000009 or less, so a long run of digits
        // cannot overflow int.
        if (n > 100000) n = 100000;
        ++i;
      }
      *dst = n;
    };
    number(&s.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      number(&s.prec);
      // A point without digits means precision 0, as in %.f, not an absent precision.
      if (s.prec < 0) s.prec = 0;
    }
    // The format ended inside a directive: "50%" gives "50%!(NOVERB)". Leaving the loop still lets
    // unused arguments be reported below.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    // Handled before the argument check, since %% takes no argument.
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *it++;
    if (s.verb == 'w') {
      if (!a.IsError()) {
        detail::BadVerb(out, s, a.type(), a);
        continue;
      }
      // The first %w wins; later ones are printed but not recorded.
      if (wrapped && !*wrapped) *wrapped = &a;
    }
    a.Format(out, s);
  }
  if (it != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; it != args.end(); ++it, first = false) {
      if (!first) out += ", ";
      out += it->type();
      out += '=';
      it->Format(out, Spec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<Arg> args) {
  return FormatAll(format, args, nullptr);
}

// *wrapped must be null on entry, or it is left as it was. It is set to point into args, so it
// must not be used after the caller's argument list is gone.
std::string SprintfWrapping(std::string_view format, std::initializer_list<Arg> args, const Arg** wrapped) {
  return FormatAll(format, args, wrapped);
}

// Gives {1 2}, or {a:1 b:2} with the plus flag. The width is dropped so that it does not pad each
// field; verb, precision and flags pass through.
void PrintFields(std::string& out, const Spec& s, std::initializer_list<Field> fields) {
  Spec inner = s;
  inner.width = -1;
  out += '{';
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (s.plus) {
      out += f.name;
      out += ':';
    }
    f.value.Format(out, inner);
  }
  out += '}';
}

}  // namespace strfmt
