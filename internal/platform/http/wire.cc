/*
 * Turns request targets into a path and query, and renders the status line and header fields of an
 * answer into a caller's string. parseTarget builds on splitTarget, which cuts the target before
 * any escape is decoded. Field lines go through appendField, both when FixedFields renders its
 * lines ahead of time and when headerBlock writes an answer's own, so names and values meet the
 * same checks. headerBlock then adds the date and framing fields itself. The only state kept
 * between calls is the per-thread date text.
 */
#include "internal/platform/http/wire.h"

#include <algorithm>
#include <array>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/percent.h"

namespace quorrel::platform::http {

namespace {

namespace bhttp = boost::beast::http;

// Indexed by byte value and built at compile time. Space, ':', control bytes and bytes from 0x80
// up stay false, so a name that passes can't end its field early.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Where char is signed, a byte such as 0xE9 would be a negative index without the cast.
bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

void appendHTTPDate(std::string& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Formatted once a second per thread.
  thread_local std::time_t shown_at = -1;
  thread_local char shown[64];
  thread_local std::size_t shown_length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != shown_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Day and month names come from the tables above, so the process locale can't change them.
    const int n = std::snprintf(shown, sizeof shown, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    shown_length = n > 0 ? static_cast<std::size_t>(n) : 0;
    shown_at = now;
  }
  out.append(shown, shown_length);
}

// Appends `h` as a field line; false, appending nothing, when its name is
// not a token or names a field that frames the message.
bool appendField(std::string& out, const Header& h) {
  // all_of is true for an empty range, hence the separate test for an empty name.
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), isTokenChar)) return false;
  if (base::EqualsFold(h.name, "Content-Length") || base::EqualsFold(h.name, "Transfer-Encoding") ||
      base::EqualsFold(h.name, "Connection")) {
    return false;
  }
  out += h.name;
  out += ": ";
  // Marks where the value starts, so that the replacement below leaves earlier fields alone. It
  // swaps byte for byte: "a\r\nb" becomes "a", two spaces, "b".
  const std::size_t at = out.size();
  out += h.value;
  // A line break or NUL in a value would end the header early.
  const auto breaks = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), breaks, ' ');
  out += "\r\n";
  return true;
}

}  // namespace

bool listHas(std::string_view value, std::string_view token) {
  bool found = false;
  forEachListItem(value, [&](std::string_view item) { found = found || base::EqualsFold(item, token); });
  return found;
}

bool containsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (base::EqualsFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The views in the result point into `target`, which must outlive them.
std::optional<SentTarget> splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    const std::size_t scheme_end = target.find("://");
    const bool absolute =
        scheme_end != std::string_view::npos && scheme_end > 0 &&
        std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (!absolute) return std::nullopt;
    rest = target.substr(scheme_end + 3);
    rest = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
  }
  SentTarget out;
  const std::size_t q = rest.find('?');
  // "/p?" yields an empty query while "/p" yields none; parseTarget keeps the difference in
  // has_query.
  if (q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  out.path = rest;
  return out;
}

std::optional<Target> parseTarget(std::string_view method, std::string_view target) {
  if (target == "*") return Target{.path = "*"};
  const auto sent = splitTarget(target);
  if (!sent) {
    if (method == "CONNECT") return Target{};
    return std::nullopt;
  }
  Target out;
  if (sent->query) {
    out.has_query = true;
    out.raw_query = std::string(*sent->query);
  }
  // Decoding after the split keeps an escaped '?' in the path: "/a%3Fb?c" gives path "/a?b" and
  // query "c".
  auto path = base::PercentDecode(sent->path);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

void appendNumber(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so to_chars can't run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

FixedFields::FixedFields(const HeaderMap& fields) {
  for (const Header& h : fields.items()) {
    Line line{.name = h.name};
    if (appendField(line.text, h)) lines_.push_back(std::move(line));
  }
}

void headerBlock(std::string& out, const Response& res, const FixedFields& fixed, int status,
                 const Framing& framing, bool bodyless, uint64_t length) {
  out.clear();
  out.reserve(512);
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // For a status it doesn't know, Beast returns a placeholder in angle brackets; the line then
  // ends after the space.
  if (!reason.starts_with('<')) out += reason;
  out += "\r\n";
  bool has_date = false;
  for (const FixedFields::Line& line : fixed.lines()) {
    // An answer's own field replaces the fixed one even when its value is empty, since only
    // presence is tested.
    if (res.headers.Get(line.name) != nullptr) continue;
    out += line.text;
    has_date = has_date || base::EqualsFold(line.name, "Date");
  }
  for (const Header& h : res.headers.items()) {
    if (appendField(out, h)) has_date = has_date || base::EqualsFold(h.name, "Date");
  }
  if (!has_date) {
    out += "Date: ";
    appendHTTPDate(out);
    out += "\r\n";
  }
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.version < 11) {
    // HTTP/1.0 closes by default, so keeping the connection must be stated; 1.1 keeps it without a
    // field.
    out += "Connection: keep-alive\r\n";
  }
  // A HEAD answer whose handler set neither a body nor a length can't say
  // how long the body would be.
  if (!bodyless && (!framing.head || res.head_length || length > 0)) {
    // An empty GET answer with a body allowed still gets "Content-Length: 0", which tells the
    // client not to wait for more.
    out += "Content-Length: ";
    appendNumber(out, length);
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace quorrel::platform::http
