/*
 * Turns Unix seconds into HTTP date text and back, doing the calendar arithmetic itself, in UTC
 * throughout. Formatting splits the seconds into days and time of day, then turns the day count
 * into year, month and day. Parsing trims blanks and hands the same text to up to three parsers,
 * each with a cursor of its own that starts at the front. The parsers check only the shape of the
 * text; the ranges of day and time are checked afterwards, in the one conversion they share.
 */
#include "internal/platform/files/http_date.h"

#include <array>
#include <chrono>
#include <cstddef>

#include "internal/base/ascii.h"

namespace quorrel::platform::files {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day is the last day of its year.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down; this keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: for November, m - 3 is 8 and
  // (153 * 8 + 2) / 5 is 245.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1994-11-06, era is 4 and doe is 144155, so the result is 584388 + 144155 - 719468 = 9075.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, also counting from March. Day 0 becomes doe 135080, yoe 369, doy
// 306 and mp 10, which is January 1; the year is then 369 + 1600 + 1 = 1970.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it gives 145999 / 365 = 399, where 400 would come out without it.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
unsigned daysInMonth(int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kLengths[m - 1];
}

// Reads the text left to right; every step either consumes what it expects
// and returns true, or returns false and the parse fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  bool Literal(std::string_view s) {
    // substr clips at the end of the text, so a text that is too short compares unequal. A failed
    // match leaves pos_ alone, which lets parseAsctime try a blank and go on without one.
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // Exactly `n` decimal digits.
  bool Digits(std::size_t n, unsigned& out) {
    if (text_.size() - pos_ < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      // May leave a partial value in `out` when a later character is no digit, but pos_ moves only
      // after all `n` have passed.
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    return true;
  }

  // One of `names`, without letter case; `index` is its position.
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, unsigned& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (base::EqualsFold(text_.substr(pos_, names[i].size()), names[i])) {
        pos_ += names[i].size();
        index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }

  bool GMT() {
    if (!base::EqualsFold(text_.substr(pos_, 3), "GMT")) return false;
    pos_ += 3;
    return true;
  }

  // "HH:MM:SS"
  bool Time(unsigned& h, unsigned& m, unsigned& s) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, s);
  }

 private:
  std::string_view text_;
  // Must not pass text_.size(): substr would throw and the subtraction in Digits would wrap
  // around.
  std::size_t pos_ = 0;
};

struct Fields {
  int64_t year = 0;
  unsigned month = 0;  // 0-based while parsing
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// Month comes from a position in kMonths, so adding 1 keeps it within the table of daysInMonth.
// Dates before 1970 give negative seconds.
std::optional<int64_t> toUnix(const Fields& f) {
  const unsigned month = f.month + 1;
  if (f.day < 1 || f.day > daysInMonth(f.year, month)) return std::nullopt;
  // A second of 60 is a leap second; it lands on the next minute's first.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  return daysFromCivil(f.year, month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

std::optional<Fields> parseIMFFixdate(std::string_view text) {
  Cursor c(text);
  Fields f;
  unsigned ignored = 0;
  unsigned year = 0;
  if (!c.OneOf(kDays, ignored) || !c.Literal(", ") || !c.Digits(2, f.day) || !c.Literal(" ") ||
      !c.OneOf(kMonths, f.month) || !c.Literal(" ") || !c.Digits(4, year) || !c.Literal(" ") ||
      !c.Time(f.hour, f.minute, f.second) || !c.Literal(" ") || !c.GMT() || !c.done()) {
    return std::nullopt;
  }
  f.year = year;
  return f;
}

std::optional<Fields> parseRFC850(std::string_view text) {
  Cursor c(text);
  Fields f;
  unsigned ignored = 0;
  unsigned yy = 0;
  if (!c.OneOf(kLongDays, ignored) || !c.Literal(", ") || !c.Digits(2, f.day) || !c.Literal("-") ||
      !c.OneOf(kMonths, f.month) || !c.Literal("-") || !c.Digits(2, yy) || !c.Literal(" ") ||
      !c.Time(f.hour, f.minute, f.second) || !c.Literal(" ") || !c.GMT() || !c.done()) {
    return std::nullopt;
  }
  // The most recent year with these last two digits that is not more than
  // 50 years in the future.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // The year comes from the system clock, in UTC, so the same two-digit text can mean another year
  // when it is read later.
  const int64_t this_year = civilFromDays(today.time_since_epoch().count()).year;
  int64_t year = this_year - this_year % 100 + yy;
  if (year > this_year + 50) year -= 100;
  f.year = year;
  return f;
}

// This form names no zone; its fields go through toUnix like the others and so count as GMT.
std::optional<Fields> parseAsctime(std::string_view text) {
  Cursor c(text);
  Fields f;
  unsigned ignored = 0;
  unsigned year = 0;
  if (!c.OneOf(kDays, ignored) || !c.Literal(" ") || !c.OneOf(kMonths, f.month) ||
      !c.Literal(" ")) {
    return std::nullopt;
  }
  // The day is two digits or a blank and one digit.
  if (!(c.Literal(" ") ? c.Digits(1, f.day) : c.Digits(2, f.day))) return std::nullopt;
  if (!c.Literal(" ") || !c.Time(f.hour, f.minute, f.second) || !c.Literal(" ") ||
      !c.Digits(4, year) || !c.done()) {
    return std::nullopt;
  }
  f.year = year;
  return f;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  // Needs a non-negative input: the remainder of a negative one would be negative too, and the
  // unsigned time and the weekday index would be wrong.
  const int64_t days = unix_seconds / 86400;
  const auto secs = static_cast<unsigned>(unix_seconds % 86400);
  const Civil civil = civilFromDays(days);
  // Day 9075 gives 9079 % 7 = 0, a Sunday.
  const auto weekday = static_cast<std::size_t>((days + 4) % 7);  // 1970-01-01 was a Thursday

  std::string out;
  out.reserve(29);
  const auto two = [&out](unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  out.append(kDays[weekday]).append(", ");
  two(civil.day);
  out.push_back(' ');
  out.append(kMonths[civil.month - 1]).push_back(' ');
  const auto year = static_cast<unsigned>(civil.year);
  // `two` writes exactly two digits and needs a value below 100, so 1994 goes out as 19 and 94.
  two(year / 100);
  two(year % 100);
  out.push_back(' ');
  two(secs / 3600);
  out.push_back(':');
  two(secs / 60 % 60);
  out.push_back(':');
  two(secs % 60);
  out.append(" GMT");
  return out;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  // No text fits two forms, since they differ in the day name or what follows it. A text that fits
  // one but holds an impossible day, such as 31 Feb, is refused by toUnix without trying another.
  std::optional<Fields> fields = parseIMFFixdate(text);
  if (!fields) fields = parseRFC850(text);
  if (!fields) fields = parseAsctime(text);
  if (!fields) return std::nullopt;
  return toUnix(*fields);
}

}  // namespace quorrel::platform::files
