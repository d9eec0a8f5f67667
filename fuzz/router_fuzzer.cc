// Cleans arbitrary paths and routes arbitrary requests.
//
// CleanPath: the result starts with '/', holds no "//", "/./" or "/../" and
// does not end in "/." or "/..", and cleaning it again changes nothing.
// Router::Match: never fails; a path clean as sent goes to the most
// specific pattern, any other to a redirect whose Location holds no line
// break and is itself clean (so following it cannot loop). An escaped '/'
// separates nothing; for a path without one, the decoded Location is the
// clean path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/platform/http/router.h"

namespace {

using quorrel::fuzz::Check;
using quorrel::fuzz::Printable;
namespace http = quorrel::platform::http;

void checkClean(std::string_view path) {
  const std::string clean = http::CleanPath(path);
  const std::string detail = Printable(path) + " -> " + Printable(clean);
  Check(clean.starts_with('/'), "clean path does not start with '/'", detail);
  for (const std::string_view bad : {"//", "/./", "/../"}) {
    Check(clean.find(bad) == std::string::npos, "clean path holds a removable segment", detail);
  }
  Check(!clean.ends_with("/.") && !clean.ends_with("/.."), "clean path ends in a dot segment", detail);
  Check(http::CleanPath(clean) == clean, "cleaning a clean path changes it", detail);
}

constexpr std::string_view kPatterns[] = {"/app/", "/api/todos", "/api/todos/", "/api/health", "/a/",
                                          "/a/b/", "/a/b"};

// The handler that the router must pick for a clean `path`, by its rules:
// an exact pattern first, else the longest prefix ending in '/'.
std::string_view expectedPattern(std::string_view path) {
  std::string_view best;
  for (const std::string_view p : kPatterns) {
    if (!p.ends_with('/') && p == path) return p;
    if (p.ends_with('/') && path.starts_with(p) && p.size() > best.size()) best = p;
  }
  return best;
}

struct Fixture {
  http::Router router;
  std::string chosen;  // the pattern whose handler ran last

  Fixture() {
    for (const std::string_view p : kPatterns) {
      router.Handle(std::string(p), [this, p](http::Response&, const http::Request&) { chosen = p; });
    }
  }
};

bool hasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool hasEscapedSlash(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && s[i + 1] == '2' && (s[i + 2] == 'F' || s[i + 2] == 'f')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* const fixture = new Fixture();
  const std::string_view text = quorrel::fuzz::AsText(data, size);
  checkClean(text);

  const http::Request req = quorrel::fuzz::ReadRequest(text);
  checkClean(req.path);
  http::Response res;
  const http::Route route = fixture->router.Match(req);
  Check(route.handler != nullptr && *route.handler != nullptr, "no handler chosen", Printable(text));
  fixture->chosen.clear();
  (*route.handler)(res, req);

  const std::string detail = Printable(text);
  if (req.method == "CONNECT" || req.target == "*") return 0;
  // For a target in origin form without an escaped '/', the path as sent
  // and the decoded one have the same segments.
  std::string whole;
  const bool plain_segments = req.target.starts_with('/') && !hasEscapedSlash(req.target) &&
                              quorrel::fuzz::PercentDecode(req.target.substr(0, req.target.find('?')), whole);
  const bool redirected = res.status == 301 && res.headers.Get("Location") != nullptr && fixture->chosen.empty();
  if (plain_segments) {
    Check(redirected == (http::CleanPath(req.path) != req.path), "redirected unless the path is unclean", detail);
  }
  if (redirected) {
    const std::string* location = res.headers.Get("Location");
    // The server's parser refuses such bytes in a target; none may come from
    // the decoded path.
    Check(hasLineBreak(req.target) || !hasLineBreak(*location), "Location holds a line break", detail);
    std::string_view target = *location;
    target = target.substr(0, target.find('?'));
    std::string decoded;
    Check(quorrel::fuzz::PercentDecode(target, decoded), "Location is not a URL path", detail);
    if (plain_segments) {
      Check(decoded == http::CleanPath(req.path), "Location does not name the clean path",
            detail + "\n" + Printable(*location));
    }
    http::Request next;
    next.method = req.method;
    next.target = std::string(target);
    next.path = decoded;
    http::Response again;
    fixture->chosen.clear();
    const http::Route route_again = fixture->router.Match(next);
    (*route_again.handler)(again, next);
    Check(again.status != 301 || !fixture->chosen.empty(), "following the redirect redirects again",
          detail + "\n" + Printable(*location));
    return 0;
  }
  const std::string_view want = expectedPattern(req.path);
  if (want.empty()) {
    Check(res.status == 404, "an unmatched path is not answered 404", detail);
  } else {
    Check(fixture->chosen == want, "the wrong pattern was chosen",
          detail + "\nchose " + fixture->chosen + ", want " + std::string(want));
  }
  return 0;
}
