#pragma once

#include <string>

#include "internal/platform/http/http.h"
#include "internal/platform/http/router.h"

namespace quorrel::server {

// Serves the single-page application in `dir` under the catch-all pattern
// "/", so every path that no API pattern claims reaches it. Nothing is
// registered when `dir` is empty. `dir` is used as given (a relative one
// from the working directory) and need not exist: a missing directory makes
// every request fall through to a missing index.html, answered with 404.
// With `compression`, files go out gzip-coded to clients that accept it
// (platform::files::FileServer).
void registerStaticRoutes(platform::http::Router& router, const std::string& dir, bool compression = false);

// The handler registered for "/": existing files below `dir` are served as
// they are, and every other path, directories included, gets `dir`'s
// index.html, so the application's client-side routes survive a reload.
// Requests are passed on unchanged, so a path ending in "/index.html" gets
// 301 to "./" either way, and a fallback for a path whose decoded form still
// holds a ".." segment gets 400 "invalid URL path". The handler owns one file
// server and may be called from any thread.
platform::http::HandlerFunc staticAppHandler(const std::string& dir, bool compression = false);

}  // namespace quorrel::server
