#pragma once
// Points in time: an instant with nanosecond resolution and the zone offset it is expressed in.
// The default value is the zero time, 0001-01-01T00:00:00Z.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace orvane {

class Time {
 public:
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  constexpr Time() = default;  // the zero time
  // An instant given as seconds and nanoseconds (0..999999999) since the Unix epoch, expressed
  // with a zone offset east of UTC in seconds.
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds = 0);
  // The current time with the host's local zone offset.
  static Time Now();
  // The current time in UTC.
  static Time NowUTC();

  std::int64_t UnixSeconds() const noexcept { return seconds_; }
  std::int32_t Nanos() const noexcept { return nanos_; }
  std::int32_t OffsetSeconds() const noexcept { return offset_; }
  bool IsZero() const noexcept { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  Time UTC() const noexcept { return WithOffset(0); }
  Time WithOffset(std::int32_t offsetSeconds) const noexcept;
  // Nanoseconds from `earlier` to this instant (saturating).
  std::int64_t NanosSince(const Time& earlier) const noexcept;

  // Instants are compared as instants, whatever their offsets.
  friend bool operator==(const Time& a, const Time& b) noexcept {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) noexcept {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  // Same instant and same offset.
  bool Identical(const Time& other) const noexcept { return *this == other && offset_ == other.offset_; }

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// Appends the RFC 3339 form: fraction of up to nine digits with trailing zeros dropped, "Z" for
// offset zero, otherwise +hh:mm / -hh:mm. Fails, appending nothing, when the year in the time's
// own offset lies outside 0..9999.
Error AppendRFC3339(std::string& out, const Time& t);
Result<std::string> FormatRFC3339(const Time& t);

// Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00"; "T" and "Z" also lower case),
// keeping its offset.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace orvane
