/*
 * Converts between instants and RFC 3339 text and reads the system clock. An instant is held as
 * UTC seconds plus nanoseconds, with the zone offset carried beside it: formatting adds the offset
 * to get the local fields, parsing subtracts it to get back to UTC. Dates pass through a count of
 * days since 1970 in both directions. FromUnix brings the nanoseconds into 0..999999999, which
 * comparing by seconds first and nanoseconds second depends on.
 */
#include "internal/platform/time/time_point.h"

#include <ctime>
#include <limits>

namespace orvane {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

// Rounds towards minus infinity, where plain division truncates towards zero. Times before 1970
// need this to land in the right day: FloorDiv(-1, 86400) is -1, not 0.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 to the proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end. January and February
  // therefore belong to the year before: January 1970 is month index 10 of 1969.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // From March on, each five months have 153 days, so the first term is the number of days before
  // the month: index 10 gives (1530 + 2) / 5 = 306, the days from 1 March to 1 January.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 and doe 135080 add up to 584388 +
  // 135080 = 719468, so subtracting that makes this day zero.
  return era * 146097 + doe - 719468;
}

constexpr CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing, so that the last day of a leap cycle stays in its
  // year: doe 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Index 0 is March, so 10 and 11 are January and February, and the next line moves these two
  // into the following calendar year.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == Time::kZeroUnixSeconds);

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int DaysInMonth(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Fills from the right, so 7 at width 2 becomes "07". Digits beyond the width are lost, so the
// value must fit and must not be negative; the width may be at most 20.
void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

Time FromTimespec(const timespec& ts, std::int32_t offset) {
  return Time::FromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec), offset);
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  Time t;
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    const std::int64_t carry = FloorDiv(nanos, kNanosPerSecond);
    seconds += carry;
    nanos = static_cast<std::int32_t>(nanos - carry * kNanosPerSecond);
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  const std::time_t secs = ts.tv_sec;
  std::int32_t offset = 0;
  // If the lookup fails, the instant is still right and is merely expressed in UTC.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return FromTimespec(ts, offset);
}

Time Time::NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, 0);
}

Time Time::WithOffset(std::int32_t offsetSeconds) const noexcept {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

std::int64_t Time::NanosSince(const Time& earlier) const noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  std::int64_t result = 0;
  // Every step is checked because 64-bit nanoseconds span only about 292 years either way. On
  // overflow, comparing the two instants tells which limit to return.
  if (__builtin_sub_overflow(seconds_, earlier.seconds_, &secs) ||
      __builtin_mul_overflow(secs, std::int64_t{kNanosPerSecond}, &nanos) ||
      __builtin_add_overflow(nanos, std::int64_t{nanos_} - earlier.nanos_, &result)) {
    return *this < earlier ? kMin : kMax;
  }
  return result;
}

Error AppendRFC3339(std::string& out, const Time& t) {
  // Widened so that extreme seconds plus an offset cannot overflow; such years fail below anyway.
  const std::int64_t seconds = t.UnixSeconds();
  std::int64_t local = 0;
  if (__builtin_add_overflow(seconds, std::int64_t{t.OffsetSeconds()}, &local)) {
    return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  }
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secOfDay = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  if (date.year < 0 || date.year > 9999) {
    return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  }

  // 35 is the longest usual form: 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(out.size() + 35);
  AppendDigits(out, date.year, 4);
  out.push_back('-');
  AppendDigits(out, date.month, 2);
  out.push_back('-');
  AppendDigits(out, date.day, 2);
  out.push_back('T');
  AppendDigits(out, secOfDay / 3600, 2);
  out.push_back(':');
  AppendDigits(out, secOfDay / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, secOfDay % 60, 2);

  if (std::int32_t nanos = t.Nanos(); nanos != 0) {
    // Each trailing zero dropped also narrows the field, which keeps the leading zeros right:
    // 120000 becomes 12 at width 5, written ".00012". The loop ends because nanos is not zero.
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, nanos, width);
  }

  const std::int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Widened before negating, as the smallest 32-bit value has no positive counterpart.
    const std::int64_t minutes = (offset < 0 ? -std::int64_t{offset} : offset) / 60;
    out.push_back(offset < 0 ? '-' : '+');
    AppendDigits(out, minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, minutes % 60, 2);
  }
  return {};
}

Result<std::string> FormatRFC3339(const Time& t) {
  std::string out;
  if (Error err = AppendRFC3339(out, t)) return err;
  return out;
}

namespace {

// Reads exactly `width` digits at `pos`; false when there are fewer.
bool ReadDigits(std::string_view s, std::size_t pos, std::size_t width, int& value) {
  // On failure value is left untouched; signs and spaces are refused like other non-digits.
  if (pos + width > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  value = v;
  return true;
}

bool At(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

Error ParseError(std::string_view text, std::string_view reason) {
  constexpr std::size_t kQuoted = 64;  // keep messages about long garbage readable
  std::string msg = "parsing time \"";
  msg.append(text.substr(0, kQuoted));
  if (text.size() > kQuoted) msg.append("...");
  msg.append("\": ").append(reason);
  return Error::New(std::move(msg));
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // ReadDigits and At both check the length, so text that is too short fails here without a read
  // past its end.
  if (!ReadDigits(text, 0, 4, year) || !At(text, 4, '-') || !ReadDigits(text, 5, 2, month) ||
      !At(text, 7, '-') || !ReadDigits(text, 8, 2, day) ||
      !(At(text, 10, 'T') || At(text, 10, 't')) || !ReadDigits(text, 11, 2, hour) ||
      !At(text, 13, ':') || !ReadDigits(text, 14, 2, minute) || !At(text, 16, ':') ||
      !ReadDigits(text, 17, 2, second)) {
    return ParseError(text, "not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  // Must come after the month check, since DaysInMonth uses the month as a table index.
  if (day < 1 || day > DaysInMonth(year, month)) return ParseError(text, "day out of range");
  if (hour > 23) return ParseError(text, "hour out of range");
  if (minute > 59) return ParseError(text, "minute out of range");
  if (second > 59) return ParseError(text, "second out of range");

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (At(text, pos, '.')) {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Stopping at nine digits also keeps nanos within 32 bits.
      if (++digits > 9) return ParseError(text, "fraction longer than nine digits");
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return ParseError(text, "not in RFC 3339 form");
    // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times to 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  std::int32_t offset = 0;
  if (At(text, pos, 'Z') || At(text, pos, 'z')) {
    ++pos;
  } else if (At(text, pos, '+') || At(text, pos, '-')) {
    int oh = 0, om = 0;
    if (!ReadDigits(text, pos + 1, 2, oh) || !At(text, pos + 3, ':') ||
        !ReadDigits(text, pos + 4, 2, om)) {
      return ParseError(text, "not in RFC 3339 form");
    }
    if (oh > 23 || om > 59) return ParseError(text, "time zone offset out of range");
    // pos still stands on the sign here; it moves past the six characters only afterwards.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError(text, "not in RFC 3339 form");
  }
  if (pos != text.size()) return ParseError(text, "extra text after the time");

  // Counts the written fields as if they were UTC, then takes the offset off: 00:13:20+02:00 on 15
  // November is 22:13:20 UTC on the 14th.
  const std::int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                             minute * 60 + second;
  return Time::FromUnix(local - offset, nanos, offset);
}

}  // namespace orvane
