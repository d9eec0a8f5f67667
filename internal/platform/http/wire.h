#pragma once

// Private to platform/http: the bytes of HTTP/1.1 as the server reads and
// writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"

namespace quorrel::platform::http {

// Whether `word` occurs in `text`, ignoring ASCII case.
bool containsFold(std::string_view text, std::string_view word);

// Calls `f` with each member of the comma-separated list `value`, without
// the blanks around it or the parameters after a ';'; empty members are
// skipped.
template <typename F>
void forEachListItem(std::string_view value, F&& f) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (!item.empty()) f(item);
  }
}

// Whether the comma-separated list `value` has the member `token`, ignoring
// ASCII case.
bool listHas(std::string_view value, std::string_view token);

struct Target {
  std::string path{};
  std::string raw_query{};
  bool has_query = false;
};

// A request target's path and query as sent, still percent-encoded.
struct SentTarget {
  std::string_view path{};
  std::optional<std::string_view> query{};  // what follows a '?'
};

// Splits a target of the origin form ("/p?q") or the absolute form
// ("http://h/p?q"); nothing for one of another form.
std::optional<SentTarget> splitTarget(std::string_view target);

// Splits a request target into its decoded path and raw query. Accepts the
// origin form ("/p?q"), the absolute form ("http://h/p?q"), "*", and for
// CONNECT the authority form ("host:port", which has no path). Nothing, for
// a target of another form or with a malformed escape.
std::optional<Target> parseTarget(std::string_view method, std::string_view target);

// Appends `value` in decimal.
void appendNumber(std::string& out, uint64_t value);

// How the answer to one request is framed.
struct Framing {
  bool head = false;      // answering HEAD: no body
  unsigned version = 11;  // of the request
  bool close = false;     // the connection ends after this answer
  bool linger = false;    // ... and stays half-open a while first
};

// Fields that every answer of a server carries, unless the answer sets a
// field of the same name: checked and rendered once, when the server is made,
// and written ahead of the answer's own.
class FixedFields {
 public:
  FixedFields() = default;
  // Drops the fields headerBlock would drop; blanks line breaks in values.
  explicit FixedFields(const HeaderMap& fields);

  struct Line {
    std::string name{};
    std::string text{};  // "Name: value\r\n"
  };
  const std::vector<Line>& lines() const noexcept { return lines_; }

 private:
  std::vector<Line> lines_;
};

// The status line and header block of `res`, `fixed` first. Fields that
// frame the message come from the server, whatever the handler set; values
// lose any line breaks, and fields with invalid names are left out. A Date
// field is added unless the handler set one; Connection and Content-Length
// follow `framing`, `bodyless` and `length`. Replaces what `out` held, in the
// room it has.
void headerBlock(std::string& out, const Response& res, const FixedFields& fixed, int status,
                 const Framing& framing, bool bodyless, uint64_t length);

}  // namespace quorrel::platform::http
