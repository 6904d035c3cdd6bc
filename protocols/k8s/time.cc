#include "protocols/k8s/time.h"

#include <cstdio>
#include <ctime>

#include "pkg/protoruntime/wire.h"
#include "protocols/k8s/object.h"
#include "verify/verify.h"

namespace k8s {
namespace {

// Proleptic Gregorian date of a day count from 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

errors::Error Time::Unmarshal(std::span<const std::uint8_t> data) {
  std::int64_t seconds = 0;
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t start = i;
    std::uint64_t tag = 0;
    if (auto err = protoruntime::ReadVarint(data, i, tag, errIntegerOverflow)) return err;
    const int wireType = static_cast<int>(tag & 7);
    const auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(tag >> 3));
    if (wireType == 4) return errors::New("proto: Timestamp: wiretype end group for non-group");
    if (number <= 0) {
      return errors::New("proto: Timestamp: illegal tag " + std::to_string(number) + " (wire type " +
                         std::to_string(wireType) + ")");
    }
    if (number == 1 || number == 2) {
      if (wireType != 0) return detail::WrongWireType(wireType, number == 1 ? "Seconds" : "Nanos");
      std::uint64_t v = 0;
      if (auto err = protoruntime::ReadVarint(data, i, v, errIntegerOverflow)) return err;
      if (number == 1) seconds = static_cast<std::int64_t>(v);
      continue;
    }
    auto [skipped, err] = protoruntime::Skip(data.subspan(start), wireErrors);
    if (err) return err;
    if (skipped < 0 || static_cast<std::uint64_t>(skipped) > data.size() - start) return errors::ErrUnexpectedEOF;
    i = start + static_cast<std::size_t>(skipped);
  }
  *this = data.empty() ? Time() : Unix(seconds);
  return {};
}

std::string Time::String() const {
  long offset = 0;
  std::string zone = "UTC";
  if (local_) {
    auto t = static_cast<std::time_t>(sec_);
    std::tm tm{};
    if (static_cast<std::int64_t>(t) == sec_ && localtime_r(&t, &tm) != nullptr) {
      offset = tm.tm_gmtoff;
      if (tm.tm_zone != nullptr) zone = tm.tm_zone;
    }
  }
  // Seconds of the wall clock in the zone. Near the range's ends the zone has no rules (the year
  // does not fit the calendar record), so the offset there is 0 and the sum is skipped.
  const std::int64_t wall = sec_ > INT64_MAX - 86400 || sec_ < INT64_MIN + 86400 ? sec_ : sec_ + offset;
  // Floor division by a day without forming days * 86400, which leaves the range near its minimum.
  std::int64_t days = wall / 86400;
  std::int64_t secOfDay = wall % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days, year, month, day);
  // At least four year digits, the sign apart from them (-0001); every year of the range prints in
  // full, so no seconds value lacks a text.
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u %02d:%02d:%02d", year < 0 ? "-" : "",
                        static_cast<long long>(year < 0 ? -year : year), month, day, static_cast<int>(secOfDay / 3600),
                        static_cast<int>(secOfDay / 60 % 60), static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long abs = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  out += buf;
  out += zone;
  return out;
}

}  // namespace k8s
