#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"

namespace quorrel::platform::files {

class GzipCache;

// Serves the files below one directory over HTTP.
//
// A file's answer carries a Content-Type from its extension or, failing
// that, sniffed from its first bytes (a Content-Type already set on the
// response is kept), Last-Modified (when the modification time is after the
// epoch), Accept-Ranges: bytes and the right Content-Length. Conditional
// requests are evaluated in the order If-Match, If-Unmodified-Since (412),
// If-None-Match, If-Modified-Since (304 for GET and HEAD, 412 otherwise);
// no entity tag is ever sent, so If-Match holds only for "*" and
// If-None-Match "*" always matches. GET and HEAD honour Range (206, one
// range as is, several as multipart/byteranges; 416 with "bytes */SIZE"
// when none is satisfiable) unless If-Range names an entity tag or a date
// other than Last-Modified. HEAD gets every header of GET and no body. Bodies
// are regions of the open file, never copies of it.
//
// Failures are answered in the plain-text error form: 404 "404 page not
// found" (no such file), 403 "403 Forbidden" (no permission, or not a regular
// file), 500 "500 Internal Server Error" (any other file system error), 400
// "invalid URL path" (a ".." segment or a NUL byte in the path).
//
// No path leaves the directory: paths with ".." segments are refused and
// every path is resolved below the root. Symbolic links inside the directory
// are followed wherever they point. Directories are never listed.
//
// With compression on, every answer carries Vary: Accept-Encoding, and a
// whole answer (not a range) of a text, script, JSON, XML or SVG file of
// more than 1 KiB goes out gzip-coded to requests whose Accept-Encoding
// accepts gzip, with the length of the coded bytes; HEAD announces the same.
// The coded form of each version of a file is made once and kept
// (GzipCache); Last-Modified and the conditional fields are those of the
// file either way.
//
// Thread-safe; share one instance between threads.
class FileServer final {
 public:
  // `root` is used as given; a relative one is taken from the working
  // directory at each request. It need not exist yet: a missing root
  // yields 404s. An empty root means the working directory. Compression is
  // off unless `compression`.
  explicit FileServer(std::string root, bool compression = false);
  ~FileServer();

  // Serves the file that the decoded `req.path` names below the root.
  // Besides the answers above:
  // - a path ending in "/index.html" gets 301 to "./";
  // - a path that names a regular file but ends in '/' gets 301 to
  //   "../NAME";
  // - a directory named without a trailing '/' gets 301 to "NAME/", and
  //   with it, its index.html; one without index.html gets 403.
  // Redirects keep the query.
  void Serve(http::Response& res, const http::Request& req) const;

  // Serves the file `name`, a path relative to the root, whatever
  // `req.path` names, except that a `req.path` with a ".." segment gets 400
  // "invalid URL path" and one ending in "/index.html" gets 301 to "./".
  // A directory at `name` gets 403.
  void ServeFile(http::Response& res, const http::Request& req, std::string_view name) const;

 private:
  std::string root_;
  const std::unique_ptr<GzipCache> gzip_;  // null when compression is off
};

}  // namespace quorrel::platform::files
