#include "cmd/server/static_app.h"

#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "internal/platform/files/file_server.h"

namespace quorrel::server {
namespace {

namespace http = platform::http;

// The path in clean form, lexically: repeated slashes collapse, "." segments
// go, each ".." removes the segment before it (at the root it stays at the
// root) and a trailing slash goes. The result is rooted even when `path` is
// not, so it never climbs above the directory; the root itself is "/".
std::string cleanPath(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "..") {
      const std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (!segment.empty() && segment != ".") {
      out.push_back('/');
      out.append(segment);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

http::HandlerFunc staticAppHandler(const std::string& dir, bool compression) {
  auto files = std::make_shared<const platform::files::FileServer>(dir, compression);
  return [files, dir](http::Response& res, const http::Request& req) {
    const std::string clean = cleanPath(req.path);
    if (clean == "/") {
      files->ServeFile(res, req, "index.html");
      return;
    }
    struct stat st {};
    if (::stat((dir + clean).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      files->Serve(res, req);
      return;
    }
    files->ServeFile(res, req, "index.html");
  };
}

void registerStaticRoutes(http::Router& router, const std::string& dir, bool compression) {
  if (dir.empty()) return;
  // Inline: a stat and an open of a local file are quick, and the body is
  // sent from the open descriptor by the connection itself, so nothing here
  // waits long enough to hold up an I/O thread. A file's gzip form is made
  // there too, but once per version of the file.
  router.Handle("/", staticAppHandler(dir, compression), http::Execution::kInline);
}

}  // namespace quorrel::server
