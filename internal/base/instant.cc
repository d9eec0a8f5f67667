/*
 * Converts between instants, held as Unix seconds, nanoseconds and a UTC offset, and calendar
 * fields or RFC 3339 text. Parsing checks the fields, then FromCivil turns them into days and
 * local seconds and subtracts the offset. Formatting goes the other way: ToCivil adds the offset
 * and splits the sum into fields for the append functions. Both directions rest on a pair of
 * inverse day counts from 1970-01-01, done in integers alone.
 */
#include "internal/base/instant.h"

#include <time.h>

#include <charconv>

namespace quorrel::base {

int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before.
  year -= month <= 2;
  // An era is 400 years, or 146097 days. The adjustment rounds down for negative years, which
  // keeps `yoe` within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4, `yoe`
  // 369 and `doy` 306, so `doe` is 135080 and the result 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

Civil CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes the leap days out of `doe` before dividing, so that the last day of a leap year does not
  // spill into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so they get their year back here.
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

namespace {

// Rounds toward negative infinity where plain division rounds toward zero: floorDiv(-1, 86400) is
// -1, so one second before the epoch falls on the previous day at 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The offset is the one in force at that moment, so it follows daylight saving time. A failed
// conversion counts as UTC.
int32_t localOffset(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

Instant Instant::FromCivil(const Civil& c, int32_t nanos, int32_t offset_seconds) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  const int64_t local = days * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
  // The fields are local time, so the offset comes off: 12:00 at +02:00 is stored as 10:00 UTC.
  return FromUnix(local - offset_seconds, nanos, offset_seconds);
}

Instant Instant::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), localOffset(ts.tv_sec));
}

Instant Instant::Local() const { return FromUnix(seconds_, nanos_, localOffset(seconds_)); }

Civil Instant::ToCivil() const {
  const int64_t local = seconds_ + offset_;
  const int64_t days = floorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  Civil c = CivilFromDays(days);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

void AppendPadded(std::string& out, int64_t value, int width) {
  // Written right to left into one buffer, then appended once.
  char buf[48];
  char* const end = buf + sizeof buf;
  char* p = end;
  const bool negative = value < 0;
  // Negating as unsigned gives the right magnitude even for the smallest int64_t, which has no
  // positive counterpart.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // The sign counts toward the width, so -5 at width 4 becomes "-005". The padding stops one byte
  // short of the buffer's start to leave room for that sign.
  const int digits = negative ? width - 1 : width;
  while (end - p < digits && p > buf + 1) *--p = '0';
  if (negative) *--p = '-';
  out.append(p, end);
}

namespace {

// Writes `v` (0-99) as two digits at `p`.
void putTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

bool twoDigits(int v) { return v >= 0 && v <= 99; }

}  // namespace

void AppendDate(std::string& out, const Civil& c, char sep) {
  // The fixed buffer fits only a four-digit year and two-digit fields; other values take the
  // padded path below.
  if (c.year >= 0 && c.year <= 9999 && twoDigits(c.month) && twoDigits(c.day)) {
    char buf[10];
    putTwo(buf, static_cast<int>(c.year / 100));
    putTwo(buf + 2, static_cast<int>(c.year % 100));
    buf[4] = sep;
    putTwo(buf + 5, c.month);
    buf[7] = sep;
    putTwo(buf + 8, c.day);
    out.append(buf, sizeof buf);
    return;
  }
  AppendPadded(out, c.year, 4);
  out.push_back(sep);
  AppendPadded(out, c.month, 2);
  out.push_back(sep);
  AppendPadded(out, c.day, 2);
}

void AppendClock(std::string& out, const Civil& c) {
  if (twoDigits(c.hour) && twoDigits(c.minute) && twoDigits(c.second)) {
    char buf[8];
    putTwo(buf, c.hour);
    buf[2] = ':';
    putTwo(buf + 3, c.minute);
    buf[5] = ':';
    putTwo(buf + 6, c.second);
    out.append(buf, sizeof buf);
    return;
  }
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
}

void AppendFraction(std::string& out, int32_t nanos) {
  // Returning on zero also guarantees a non-zero digit, which the trimming of zeros below needs in
  // order to stop. 120000000 becomes ".12".
  if (nanos == 0) return;
  char frac[9];
  for (int i = 8; i >= 0; --i, nanos /= 10) frac[i] = static_cast<char>('0' + nanos % 10);
  std::size_t len = 9;
  while (frac[len - 1] == '0') --len;
  out.push_back('.');
  out.append(frac, len);
}

void AppendRFC3339(std::string& out, const Instant& t) {
  const Civil c = t.ToCivil();
  AppendDate(out, c);
  out.push_back('T');
  AppendClock(out, c);
  AppendFraction(out, t.Nanos());
  const int32_t off = t.OffsetSeconds();
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // Works on the magnitude, so the sign is written once: -12600 is 210 minutes and gives "-03:30".
  const int32_t mins = (off < 0 ? -off : off) / 60;
  out.push_back(off < 0 ? '-' : '+');
  AppendPadded(out, mins / 60, 2);
  out.push_back(':');
  AppendPadded(out, mins % 60, 2);
}

std::string FormatRFC3339(const Instant& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

namespace {

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds check lets callers probe any position; `out` is set only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<Instant> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest valid text has 20 characters, 19 for date and time and one for 'Z'. The size test
  // precedes the fixed indexes and also covers s[19] below.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month must be checked before daysIn uses it as an index. A leap second, written as 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are dropped, not rounded. Shorter fractions are scaled up below:
      // ".25" gives 25, then 250000000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  // A fraction may have used up the text, leaving no zone to read.
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  return Instant::FromCivil({year, month, day, hour, minute, second}, nanos, offset);
}

}  // namespace quorrel::base
