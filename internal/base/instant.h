#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel::base {

// A calendar date and time of day, as read on some clock.
struct Civil {
  int64_t year = 1;
  int month = 1;   // 1-12
  int day = 1;     // 1-31
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-59
};

// A point in time with nanosecond precision, together with the UTC offset of
// the zone it is shown in. Two instants are equal when they name the same
// point in time, whatever their zones. The zero instant is
// 0001-01-01T00:00:00Z; every other point in time is not zero.
class Instant {
 public:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  // The zero instant.
  constexpr Instant() = default;

  // REQUIRES: 0 <= nanos < 1e9.
  static constexpr Instant FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds = 0) {
    Instant t;
    t.seconds_ = seconds;
    t.nanos_ = nanos;
    t.offset_ = offset_seconds;
    return t;
  }
  // The instant whose clock in a zone of `offset_seconds` reads `civil` and
  // `nanos`. Out-of-range fields carry over (a 61st second is the next minute).
  static Instant FromCivil(const Civil& civil, int32_t nanos, int32_t offset_seconds);

  // The wall clock, in the process's local zone.
  static Instant Now();

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  // Whole seconds since 1970 times 1000, plus whole milliseconds of the fraction.
  int64_t UnixMilli() const { return seconds_ * 1000 + nanos_ / 1000000; }

  // The same point in time shown in UTC.
  Instant UTC() const { return FromUnix(seconds_, nanos_, 0); }
  // The same instant in UTC without the fraction of its second.
  Instant WholeSecondUTC() const { return FromUnix(seconds_, 0, 0); }
  // The same point in time shown in the process's local zone.
  Instant Local() const;
  // The date and time of day in this instant's own zone.
  Civil ToCivil() const;

  friend bool operator==(const Instant& a, const Instant& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Appends the RFC 3339 form: date, 'T', time, a fraction only when not zero
// and without trailing zeros, then 'Z' for a zero offset or +hh:mm / -hh:mm.
void AppendRFC3339(std::string& out, const Instant& t);
std::string FormatRFC3339(const Instant& t);

// Parses an RFC 3339 date and time ("2024-05-01T10:00:00.5+02:00"); the
// instant keeps the offset it was written with. Empty for any other text.
std::optional<Instant> ParseRFC3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
Civil CivilFromDays(int64_t days);

// Appends `value` in decimal, zero-padded to at least `width` digits.
void AppendPadded(std::string& out, int64_t value, int width);

// Appends the date of `c` as "YYYY-MM-DD", with `sep` between the parts; the
// year has four digits, more when it needs them.
void AppendDate(std::string& out, const Civil& c, char sep = '-');
// Appends the time of day of `c` as "hh:mm:ss".
void AppendClock(std::string& out, const Civil& c);
// Appends "." and the fraction of a second `nanos` stands for, without
// trailing zeros; nothing for 0.
void AppendFraction(std::string& out, int32_t nanos);

}  // namespace quorrel::base
