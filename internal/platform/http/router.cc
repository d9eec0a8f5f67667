#include "internal/platform/http/router.h"

#include <algorithm>
#include <utility>

#include "internal/base/percent.h"
#include "internal/platform/http/wire.h"

namespace quorrel::platform::http {

namespace {

// Percent-encodes every byte that may not stand in a URL path as it is.
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  base::AppendPercentEncoded(out, path, "!$&'()*+,;=:@/");
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Whether segment `s` of a path as sent is a dot segment: ".", "..", or
// either with its dots escaped.
int dots(std::string_view s) {
  if (s.size() > 6 || s.empty() || (s[0] != '.' && s[0] != '%')) return 0;
  const auto decoded = base::PercentDecode(s);
  if (!decoded) return 0;
  if (*decoded == ".") return 1;
  if (*decoded == "..") return 2;
  return 0;
}

// Calls `f` with each segment of `sent`, a path as sent: what lies between
// two '/' written as such. An escaped '/' is part of its segment.
template <typename F>
void forEachSegment(std::string_view sent, F&& f) {
  if (sent.starts_with('/')) sent.remove_prefix(1);
  for (;;) {
    const std::size_t slash = sent.find('/');
    f(sent.substr(0, slash), slash == std::string_view::npos);
    if (slash == std::string_view::npos) return;
    sent.remove_prefix(slash + 1);
  }
}

// Whether `sent` is in clean form: it starts with '/' and has no empty
// segment but the last, and no dot segment.
bool sentPathClean(std::string_view sent) {
  if (!sent.starts_with('/')) return false;
  bool clean = true;
  forEachSegment(sent, [&](std::string_view segment, bool last) {
    clean = clean && (!segment.empty() || last) && dots(segment) == 0;
  });
  return clean;
}

// The clean form of `sent` as CleanPath makes it, segment by segment, each
// escaped as a URL path segment: an escaped '/' stays escaped.
std::string cleanSentPath(std::string_view sent) {
  std::vector<std::string> kept;
  forEachSegment(sent, [&](std::string_view segment, bool) {
    if (segment.empty()) return;
    switch (dots(segment)) {
      case 1:
        return;
      case 2:
        if (!kept.empty()) kept.pop_back();
        return;
      default:
        break;
    }
    std::string escaped;
    base::AppendPercentEncoded(escaped, base::PercentDecode(segment).value_or(std::string(segment)),
                               "!$&'()*+,;=:@");
    kept.push_back(std::move(escaped));
  });
  std::string out;
  for (const std::string& segment : kept) out.append("/").append(segment);
  if (out.empty() || sent.ends_with('/')) out.push_back('/');
  return out;
}

void redirectToCleanPath(Response& res, const Request& req) {
  // Requests made by the server's reader carry their target; others only
  // their decoded path.
  const auto sent = splitTarget(req.target);
  std::string url = sent ? cleanSentPath(sent->path) : escapePath(CleanPath(req.path));
  if (req.has_query) url.append("?").append(req.raw_query);
  res.status = 301;
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  }
  res.headers.Set("Location", std::move(url));
}

// Handlers that live as long as the process: routes point at them.
const HandlerFunc& redirectHandler() {
  // Never deleted, so a route that points at it stays usable even while static objects are
  // destroyed at exit.
  static const auto* const kHandler = new HandlerFunc(redirectToCleanPath);
  return *kHandler;
}

const HandlerFunc& notFoundHandler() {
  static const auto* const kHandler =
      new HandlerFunc([](Response& res, const Request&) { WriteError(res, 404, "404 page not found"); });
  return *kHandler;
}

// A target of "*" names the server, not a path, and only OPTIONS may use it;
// OPTIONS never reaches the router.
const HandlerFunc& asteriskHandler() {
  static const auto* const kHandler =
      new HandlerFunc([](Response& res, const Request&) { WriteError(res, 400, "400 Bad Request"); });
  return *kHandler;
}

}  // namespace

// Builds the result segment by segment; after each one, out is "/" or ends without a slash. For
// /a/b/../ it grows to /a and /a/b, ".." cuts it back to /a, and the input's last slash makes it
// /a/.
std::string CleanPath(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    // With no further slash the segment runs to the end, and r then passes n and ends the loop.
    const std::size_t end = std::min(path.find('/', r), n);
    const std::string_view segment = path.substr(r, end - r);
    r = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Back to the '/' before the last segment; at the root it stays.
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  // The size test keeps the root from becoming "//".
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

void Router::Handle(std::string pattern, HandlerFunc handler, Execution execution) {
  add(Entry{std::move(pattern), std::move(handler), execution});
}

void Router::Handle(std::string pattern, HandlerFunc handler, TryHandlerFunc try_inline) {
  add(Entry{std::move(pattern), std::move(handler), Execution::kBlocking, std::move(try_inline)});
}

void Router::add(Entry entry) {
  const bool prefix = !entry.pattern.empty() && entry.pattern.back() == '/';
  std::vector<Entry>& entries = prefix ? prefixes_ : exact_;
  std::erase_if(entries, [&](const Entry& e) { return e.pattern == entry.pattern; });
  if (!prefix) {
    entries.push_back(std::move(entry));
    return;
  }
  const auto at = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.pattern.size() < entry.pattern.size(); });
  entries.insert(at, std::move(entry));
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Entry& e : exact_) out.push_back(e.pattern);
  for (const Entry& e : prefixes_) out.push_back(e.pattern);
  return out;
}

Route Router::route(const Entry& e) {
  return Route{.handler = &e.handler,
               .execution = e.execution,
               .pattern = e.pattern,
               .try_inline = e.try_inline ? &e.try_inline : nullptr};
}

Route Router::Match(const Request& req) const {
  if (req.method != "CONNECT") {
    if (req.target == "*") return Route{&asteriskHandler(), Execution::kInline};
    // The path is judged as sent: an escaped '/' separates nothing, so a
    // segment holding one is never cleaned into another path.
    const auto sent = splitTarget(req.target);
    if (sent ? !sentPathClean(sent->path) : CleanPath(req.path) != req.path) {
      return Route{&redirectHandler(), Execution::kInline};
    }
  }
  for (const Entry& e : exact_) {
    if (e.pattern == req.path) return route(e);
  }
  for (const Entry& e : prefixes_) {
    if (req.path.starts_with(e.pattern)) return route(e);
  }
  return Route{&notFoundHandler(), Execution::kInline};
}

}  // namespace quorrel::platform::http
