// RFC 3339 date-times: parsing, formatting with up to nine fraction digits (trailing zeros
// dropped, "Z" for a zero offset), and ordering by instant. Years 0000 to 9999 only, so every
// instant and every difference fits in 64-bit seconds and nothing here can overflow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace rfc3339 {

// A date-time as written: wall-clock fields and the zone offset they were written in.
struct Time {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  int offsetMinutes = 0;
};

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; fraction digits past the ninth are
// ignored. Fails with `parsing time "<text>" as RFC 3339: invalid time`.
errors::Error Parse(std::string_view text, Time* out);

std::string Format(const Time& t);
void AppendFormat(std::string& out, const Time& t);
// The longest text Format can give ("9999-12-31T23:59:59.999999999+23:59").
constexpr std::size_t kMaxFormattedLen = 35;

// Seconds since 1970-01-01T00:00:00Z of the instant t names.
std::int64_t UnixSeconds(const Time& t);

// Orders by instant, whatever the zones: negative, 0 or positive.
int Compare(const Time& a, const Time& b);
inline bool Before(const Time& a, const Time& b) { return Compare(a, b) < 0; }

// The instant `sec`.`nanos` after the epoch, shown in the zone `offsetMinutes` east of UTC.
// Instants outside the years 0000 to 9999 of that zone are clamped to the nearest end.
Time FromUnix(std::int64_t sec, int nanos, int offsetMinutes);

// t moved by `seconds` (either sign), in t's zone where that zone can show it, else in the zone
// +23:59 (before the year 0000) or -23:59 (after 9999); beyond them it saturates at the earliest or
// latest instant a Time can name, so it keeps its order against every such instant.
Time AddSeconds(const Time& t, std::int64_t seconds);

// 1970-01-01T00:00:00Z.
Time UnixEpoch();

// The current time in the local zone.
Time Now();

}  // namespace rfc3339
