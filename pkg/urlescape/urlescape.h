// Percent-encoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace urlescape {

// A path: letters, digits, "-._~" and the sub-delimiters, ":", "@" and "/" stay; the rest is %XX.
std::string EscapePath(std::string_view p);

// A query value: only letters, digits and "-._~" stay; the rest is %XX.
std::string QueryEscape(std::string_view s);

// A header value such as a gRPC status message: bytes outside printable ASCII, and "%" itself,
// become %XX; the rest stays.
std::string EscapeNonPrintable(std::string_view s);

// Whether EscapeNonPrintable keeps c as it is (otherwise it takes three bytes).
inline bool KeptPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; }

}  // namespace urlescape
