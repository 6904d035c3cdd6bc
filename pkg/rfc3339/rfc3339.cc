/*
 * Converts between time stamp text, calendar fields with a zone offset, and Unix seconds.
 * Comparing and adding go through UnixSeconds, so they work on instants whatever the offsets;
 * FromUnix turns an instant back into fields and clamps it to the years 0 to 9999. Both directions
 * rest on a pair of inverse functions between a date and a day count.
 */
#include "pkg/rfc3339/rfc3339.h"

#include <time.h>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace rfc3339 {
namespace {

// Reads n decimal digits at pos; clears *ok on anything else.
inline int Digits(std::string_view s, std::size_t pos, std::size_t n, bool* ok) {
  int v = 0;
  if (pos + n > s.size()) {
    *ok = false;
    return 0;
  }
  for (std::size_t i = pos; i < pos + n; ++i) {
    // A character below '0' wraps to a huge unsigned value, so the one comparison catches both
    // sides of the digit range.
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) *ok = false;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must be 1 to 12 before this is called.
int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year here).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 has y = -1, giving era -1 and year 399
  // within it.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Days since 1 March: 1 April gives (153 * 1 + 2) / 5 = 31.
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int* year, int* month, int* day) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing: day 1460, a 29 February, gives 1459 / 365 = 3, where
  // 1460 / 365 would already be the next year.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March as 0: day 31 gives 157 / 153 = 1, April, and the line below makes it the
  // 1st.
  std::int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

// Wall-clock seconds (as if the zone were UTC) of the first and last representable second.
const std::int64_t kMinWall = DaysFromCivil(0, 1, 1) * 86400;
const std::int64_t kMaxWall = DaysFromCivil(9999, 12, 31) * 86400 + 86399;
// The furthest zone offsets a time stamp can state (+23:59 and -23:59).
constexpr int kMaxOffsetMinutes = 23 * 60 + 59;

std::int64_t WallSeconds(const Time& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// v must be 0 to 99, or the characters written are not digits.
inline char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

errors::Error Parse(std::string_view s, Time* out) {
  // The shortest form is 19 characters of date and time plus the Z. The fixed positions below are
  // indexed only once this holds.
  bool ok = s.size() >= 20;
  Time t;
  t.year = Digits(s, 0, 4, &ok);
  ok = ok && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':';
  t.month = Digits(s, 5, 2, &ok);
  t.day = Digits(s, 8, 2, &ok);
  t.hour = Digits(s, 11, 2, &ok);
  t.minute = Digits(s, 14, 2, &ok);
  t.second = Digits(s, 17, 2, &ok);
  std::size_t pos = 19;
  if (ok && pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
      if (digits < 9) {
        t.nanos = t.nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) ok = false;
    // Scales to nanoseconds: ".5" reads as 5 and gains eight zeros, 500000000.
    for (; digits < 9; ++digits) t.nanos *= 10;
  }
  if (ok && pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (ok && pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int h = Digits(s, pos + 1, 2, &ok), m = Digits(s, pos + 4, 2, &ok);
    ok = ok && h < 24 && m < 60;
    // The sign covers the minutes as well: -05:30 is -330.
    t.offsetMinutes = (s[pos] == '-' ? -1 : 1) * (h * 60 + m);
    pos += 6;
  } else {
    ok = false;
  }
  // The month is tested before DaysIn uses it as an index. A second of 60 is refused, so leap
  // seconds do not parse.
  ok = ok && pos == s.size() && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= DaysIn(t.year, t.month) &&
       t.hour < 24 && t.minute < 60 && t.second < 60;
  // On failure *out keeps what it held.
  if (!ok) return errors::Errorf("parsing time %q as RFC 3339: invalid time", std::string(s));
  *out = t;
  return {};
}

void AppendFormat(std::string& out, const Time& t) {
  char buf[kMaxFormattedLen + 8];
  char* p = buf;
  // Clamped so that both halves of the year fit Put2.
  int y = t.year < 0 ? 0 : t.year > 9999 ? 9999 : t.year;
  p = Put2(p, y / 100);
  p = Put2(p, y % 100);
  *p++ = '-';
  p = Put2(p, t.month);
  *p++ = '-';
  p = Put2(p, t.day);
  *p++ = 'T';
  p = Put2(p, t.hour);
  *p++ = ':';
  p = Put2(p, t.minute);
  *p++ = ':';
  p = Put2(p, t.second);
  if (t.nanos > 0) {
    char frac[9];
    int v = t.nanos;
    // Filled from the right to keep leading zeros: 5000000 becomes 005000000, then ".005" once
    // trimmed. The trim stops because nanos from 1 to 999999999 has a nonzero digit.
    for (int i = 8; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    int n = 9;
    while (frac[n - 1] == '0') --n;
    *p++ = '.';
    for (int i = 0; i < n; ++i) *p++ = frac[i];
  }
  if (t.offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    // The sign comes off first, so that -330 splits into 05 and 30.
    int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    *p++ = t.offsetMinutes < 0 ? '-' : '+';
    p = Put2(p, off / 60);
    *p++ = ':';
    p = Put2(p, off % 60);
  }
  out.append(buf, p);
}

std::string Format(const Time& t) {
  std::string out;
  AppendFormat(out, t);
  return out;
}

// Offsets count east of UTC, so they are subtracted: 12:00+02:00 is 10:00Z, and Compare finds the
// two equal.
std::int64_t UnixSeconds(const Time& t) { return WallSeconds(t) - std::int64_t{t.offsetMinutes} * 60; }

int Compare(const Time& a, const Time& b) {
  std::int64_t sa = UnixSeconds(a), sb = UnixSeconds(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  return a.nanos < b.nanos ? -1 : a.nanos > b.nanos ? 1 : 0;
}

Time FromUnix(std::int64_t sec, int nanos, int offsetMinutes) {
  Time t;
  t.offsetMinutes = offsetMinutes;
  t.nanos = nanos;
  std::int64_t wall;
  // An overflow can only go the way sec points; a value just outside the range lets the clamps
  // below handle it.
  if (__builtin_add_overflow(sec, std::int64_t{offsetMinutes} * 60, &wall)) wall = sec < 0 ? kMinWall - 1 : kMaxWall + 1;
  if (wall < kMinWall) {
    wall = kMinWall;
    t.nanos = 0;
  } else if (wall > kMaxWall) {
    wall = kMaxWall;
    // With the last nanosecond, the clamped value is the latest time that can be shown; the lower
    // clamp uses 0 likewise.
    t.nanos = 999999999;
  }
  // Division truncates toward zero, so negatives are shifted to round down: -1 gives day -1 and
  // rest 86399, which is 23:59:59.
  std::int64_t days = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  std::int64_t rest = wall - days * 86400;
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

Time AddSeconds(const Time& t, std::int64_t seconds) {
  std::int64_t sec;
  // Saturates in the direction of the step.
  if (__builtin_add_overflow(UnixSeconds(t), seconds, &sec)) sec = seconds < 0 ? INT64_MIN : INT64_MAX;
  // Clamped in t's own zone, an instant just outside its years would land after (or before)
  // times that other zones still show: such an instant is shown in the zone reaching furthest.
  int offset = t.offsetMinutes;
  std::int64_t wall;
  bool overflow = __builtin_add_overflow(sec, std::int64_t{offset} * 60, &wall);
  // One second after 9999-12-31T23:59:59Z does not fit in UTC, but at -23:59 it is
  // 9999-12-31T00:01:00. FromUnix still clamps what even that zone cannot reach.
  if (overflow ? sec < 0 : wall < kMinWall)
    offset = kMaxOffsetMinutes;
  else if (overflow || wall > kMaxWall)
    offset = -kMaxOffsetMinutes;
  return FromUnix(sec, t.nanos, offset);
}

Time UnixEpoch() { return Time{1970, 1, 1, 0, 0, 0, 0, 0}; }

Time Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  time_t secs = ts.tv_sec;
  // tm_gmtoff is in seconds east of UTC; if the conversion fails, the time is given in UTC.
  int offset = ::localtime_r(&secs, &tm) ? static_cast<int>(tm.tm_gmtoff / 60) : 0;
  return FromUnix(ts.tv_sec, static_cast<int>(ts.tv_nsec), offset);
}

}  // namespace rfc3339
