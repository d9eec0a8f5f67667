#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"

namespace quorrel::platform::http {

// Brings a request path into clean form: a leading '/' is added, repeated
// slashes collapse, "." segments go, each ".." removes the segment before it
// (at the root it stays at the root), and a trailing slash stays.
std::string CleanPath(std::string_view path);

// Maps path patterns to handlers. A pattern ending in '/' matches that path
// and every path below it; any other pattern matches its path exactly. The
// most specific pattern wins: an exact one over a prefix, a longer prefix
// over a shorter one. Patterns restrict neither method nor host.
//
// Built once before serving; read-only afterwards and then safe to share.
class Router {
 public:
  // Registers `handler` for `pattern`, which starts with '/'. Registering a
  // pattern again replaces its handler.
  void Handle(std::string pattern, HandlerFunc handler, Execution execution = Execution::kInline);
  // A blocking handler with a way to answer some requests at once, without
  // blocking (Route::try_inline).
  void Handle(std::string pattern, HandlerFunc handler, TryHandlerFunc try_inline);

  // Chooses the handler for `req`. When the path is not in clean form the
  // choice is a redirect: 301 with Location set to the clean path, escaped
  // as a URL path, and "?" and the raw query when the target had a '?'; GET
  // and HEAD also get a short HTML body. CONNECT requests are matched as
  // they are. A target of "*" is answered 400. When nothing matches, a 404
  // handler answering "404 page not found" in the plain-text error form.
  // The handlers returned, and the pattern of the route that matched (none
  // for a redirect, "*" or 404), live as long as the router, or the process.
  Route Match(const Request& req) const;

  // The registered patterns, exact ones first.
  std::vector<std::string> Patterns() const;

 private:
  struct Entry {
    std::string pattern;
    HandlerFunc handler;
    Execution execution;
    TryHandlerFunc try_inline{};
  };
  void add(Entry entry);
  static Route route(const Entry& e);

  std::vector<Entry> exact_;
  std::vector<Entry> prefixes_;  // longest first
};

}  // namespace quorrel::platform::http
