// The Kubernetes meta v1 time stamp as a value: a point in time, to the nanosecond, shown in UTC or
// in the process's local zone. The zero time (year 1, January 1, 00:00:00 UTC) is not the Unix
// epoch. Its encoding keeps whole seconds only: the zero time is an empty message, any other time
// is its seconds since the epoch (field 1) and nanoseconds written as 0 (field 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/protoruntime/wire.h"

namespace k8s {

class Time {
 public:
  // Seconds from the Unix epoch to the zero time.
  static constexpr std::int64_t kZeroUnix = -62135596800;

  Time() = default;
  // The time sec seconds and nsec nanoseconds after the Unix epoch, in the local zone.
  static Time Unix(std::int64_t sec, std::int32_t nsec = 0) { return Time(sec, nsec, true); }
  static Time UnixUTC(std::int64_t sec, std::int32_t nsec = 0) { return Time(sec, nsec, false); }

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanoseconds() const { return nsec_; }
  bool InLocalZone() const { return local_; }
  bool operator==(const Time&) const = default;

  // The codec: exact size, a writer that ends at the end of buf, and a reader that replaces the
  // time (an empty message reads as the zero time; the nanoseconds are not kept).
  [[gnu::always_inline]] std::size_t Size() const {
    return IsZero() ? 0 : 1 + protoruntime::SizeVarint(static_cast<std::uint64_t>(sec_)) + 2;
  }
  [[gnu::always_inline]] errors::Result<std::size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
    if (IsZero()) return {0, {}};
    const std::size_t size = Size();
    if (buf.size() < size) protoruntime::BufferTooSmall();
    std::uint8_t* end = buf.data() + buf.size();
    end[-1] = 0;  // nanoseconds: only whole seconds travel
    end[-2] = 0x10;
    std::size_t i = protoruntime::EncodeVarint(buf.data(), buf.size() - 2, static_cast<std::uint64_t>(sec_));
    buf[i - 1] = 0x08;
    return {size, {}};
  }
  errors::Error Unmarshal(std::span<const std::uint8_t> data);
  void Reset() { *this = Time(); }

  // "2006-01-02 15:04:05.999999999 -0700 MST": the fraction only when not zero, without trailing
  // zeros; the zone's offset and abbreviation.
  std::string String() const;

 private:
  Time(std::int64_t sec, std::int32_t nsec, bool local) : sec_(sec + nsec / 1000000000), nsec_(nsec % 1000000000), local_(local) {
    if (nsec_ < 0) {
      nsec_ += 1000000000;
      --sec_;
    }
  }

  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  bool local_ = false;
};

}  // namespace k8s
