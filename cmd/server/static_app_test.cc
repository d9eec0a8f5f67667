/*
 * Checks the single-page application's handler against small directory trees made for the test,
 * then whether its catch-all route is registered. The first test builds one FileTree holding
 * several sites, makes a handler for each site, and runs a table of cases through them: each case
 * becomes a hand-built request, and the status, listed headers and body of the answer are compared
 * with it. No parser or router sits in front there, so paths reach the handler exactly as the
 * table writes them. The cases share the sites, so each must leave the files as it found them.
 */
#include "cmd/server/static_app.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/files/testing/file_tree.h"
#include "internal/platform/http/router.h"

namespace quorrel::server {
namespace {

namespace http = platform::http;
using platform::files::testing::BodyOf;
using platform::files::testing::FileTree;
using platform::files::testing::kFixtureDate;

// Marks a header in want_headers that must not be sent at all. It is compared with the wanted
// value, so it has to be text that no case expects as a real value.
constexpr std::string_view kAbsent = "<absent>";
// 34 bytes with the newline, the length that the "HEAD fallback" case announces; a change here
// must be carried over to that case.
constexpr std::string_view kIndex = "<!doctype html><title>app</title>\n";
// 16 bytes with the newline, as the "HEAD file" case expects.
constexpr std::string_view kApp = "console.log(1);\n";

// Which directory a case is served from.
enum class Site {
  kFull,     // the application with its index.html
  kNoIndex,  // files but no index.html
  kBroken,   // index.html is a symbolic link to itself
  kMissing,  // no directory at all
};

// The defaults describe a plain GET of the full site answered with 200, so a case names only what
// differs. Designated initializers must follow declaration order, so moving a field breaks the
// table below.
struct Case {
  std::string name;
  std::string path;
  std::string method = "GET";
  // Written without the '?'. Empty means the request has no query, so a target ending in a bare
  // '?' cannot be expressed.
  std::string query{};
  Site site = Site::kFull;
  std::vector<http::Header> headers{};
  int status = 200;
  // Each must be present with exactly this value, or missing when the value is kAbsent; headers
  // not listed are not checked.
  std::vector<http::Header> want_headers{};
  // The bytes sent, or for HEAD the length announced; not checked when unset.
  std::optional<std::string> body{};
  // Set when the expected answer depends on the system denying access to a file; such a case is
  // passed over where the process can read it anyway.
  bool needs_refusal = false;
};

// Lays the sites side by side in one tree. outside.txt is a sibling of app, so "/../outside.txt"
// names a file that really exists and a handler that followed it would be caught. No "missing"
// directory is made, which is what Site::kMissing needs.
void buildSites(FileTree& tree) {
  tree.File("outside.txt", "outside the root\n");
  tree.File("app/index.html", kIndex);
  tree.File("app/app.js", kApp);
  tree.File("app/style.css", "body{}\n");
  tree.File("app/page", "<html><body>page</body></html>\n");
  // The length is given because the literal starts with a NUL byte, where the plain constructor
  // would stop and leave the file empty.
  tree.File("app/blob", std::string("\0\1\2\3", 4));
  tree.File("app/sub/page.txt", "sub page\n");
  tree.File("app/docs/index.html", "<p>docs</p>\n");
  tree.Symlink("app/link.js", "app.js");
  tree.Symlink("app/linkdir", "sub");
  // Opening a link to itself fails with too many levels of links, not with "no such file"; the
  // table still expects the index for it.
  tree.Symlink("app/loop", "loop");
  tree.File("app/secret.txt", "secret\n");
  tree.Chmod("app/secret.txt", 0);
  tree.File("noindex/app.js", kApp);
  // The name exists but cannot be opened, so this site expects 500 where a site with no index.html
  // expects 404.
  tree.Symlink("broken/index.html", "index.html");
  tree.Dir("broken/sub");
}

std::vector<Case> cases() {
  const std::string index(kIndex);
  auto h = [](std::string_view name, std::string_view value) {
    return http::Header{std::string(name), std::string(value)};
  };
  const http::Header html = h("Content-Type", "text/html; charset=utf-8");
  return {
      // Everything that is not a file falls back to index.html.
      {.name = "root",
       .path = "/",
       .want_headers = {html, h("Accept-Ranges", "bytes")},
       .body = index},
      {.name = "client route", .path = "/todos/42", .want_headers = {html}, .body = index},
      {.name = "client route with slash", .path = "/todos/42/", .body = index},
      {.name = "unclaimed api path", .path = "/api/other", .body = index},
      {.name = "any method", .path = "/todos/42", .method = "POST", .body = index},
      {.name = "directory", .path = "/sub", .body = index},
      {.name = "directory with slash", .path = "/sub/", .body = index},
      {.name = "directory with its own index", .path = "/docs/", .body = index},
      {.name = "link to a directory", .path = "/linkdir", .body = index},
      {.name = "unresolvable entry", .path = "/loop", .body = index},

      // Files are served as they are.
      {.name = "script",
       .path = "/app.js",
       .want_headers = {h("Content-Type", "text/javascript; charset=utf-8"),
                        h("Last-Modified", kFixtureDate)},
       .body = std::string(kApp)},
      {.name = "link to a file", .path = "/link.js", .body = std::string(kApp)},
      {.name = "html sniffed", .path = "/page", .want_headers = {html}},
      {.name = "binary sniffed",
       .path = "/blob",
       .want_headers = {h("Content-Type", "application/octet-stream")},
       .body = std::string("\0\1\2\3", 4)},
      {.name = "conditional request reaches the file",
       .path = "/style.css",
       .headers = {h("If-Modified-Since", kFixtureDate)},
       .status = 304},
      {.name = "range request reaches the file",
       .path = "/sub/page.txt",
       .headers = {h("Range", "bytes=0-2")},
       .status = 206,
       .want_headers = {h("Content-Range", "bytes 0-2/9")},
       .body = "sub"},
      {.name = "conditional fallback",
       .path = "/todos/7",
       .headers = {h("If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT")},
       .status = 412},
      {.name = "unreadable file",
       .path = "/secret.txt",
       .status = 403,
       .want_headers = {h("Content-Type", "text/plain; charset=utf-8"),
                        h("X-Content-Type-Options", "nosniff")},
       .body = "403 Forbidden\n",
       .needs_refusal = true},

      // Redirects, whichever way the file would be served.
      {.name = "index.html",
       .path = "/index.html",
       .status = 301,
       .want_headers = {h("Location", "./")}},
      {.name = "index.html below a route",
       .path = "/todos/index.html",
       .status = 301,
       .want_headers = {h("Location", "./")}},
      {.name = "index.html keeps the query",
       .path = "/sub/index.html",
       .query = "a=b",
       .status = 301,
       .want_headers = {h("Location", "./?a=b")}},
      {.name = "file with a trailing slash",
       .path = "/app.js/",
       .status = 301,
       .want_headers = {h("Location", "../app.js")}},

      // HEAD announces the length and sends nothing.
      {.name = "HEAD fallback",
       .path = "/todos/42",
       .method = "HEAD",
       .want_headers = {html},
       .body = "34"},
      {.name = "HEAD file", .path = "/app.js", .method = "HEAD", .body = "16"},

      // Traversal, as decoded paths carry it ("%2e%2e", "..%2f"): never a
      // file outside, never a fallback either.
      {.name = "dot-dot to a file outside",
       .path = "/../outside.txt",
       .status = 400,
       .want_headers = {h("Content-Type", "text/plain; charset=utf-8")},
       .body = "invalid URL path\n"},
      {.name = "dot-dot to a file inside",
       .path = "/sub/../app.js",
       .status = 400,
       .body = "invalid URL path\n"},
      {.name = "dot-dot below the root", .path = "/sub/../../outside.txt", .status = 400},
      {.name = "dot-dot to the root", .path = "/todos/../", .status = 400},
      {.name = "dot-dot alone", .path = "/..", .status = 400},

      // Directories without a usable index.html.
      {.name = "missing index at the root",
       .path = "/",
       .site = Site::kNoIndex,
       .status = 404,
       .want_headers = {h("Content-Type", "text/plain; charset=utf-8"),
                        h("X-Content-Type-Options", "nosniff"), h("Content-Length", kAbsent)},
       .body = "404 page not found\n"},
      {.name = "missing index for a route",
       .path = "/todos/1",
       .site = Site::kNoIndex,
       .status = 404},
      {.name = "files still served without index",
       .path = "/app.js",
       .site = Site::kNoIndex,
       .body = std::string(kApp)},
      {.name = "index that cannot be opened",
       .path = "/sub",
       .site = Site::kBroken,
       .status = 500,
       .body = "500 Internal Server Error\n"},
      {.name = "no directory",
       .path = "/",
       .site = Site::kMissing,
       .status = 404,
       .body = "404 page not found\n"},
  };
}

TEST(StaticAppTest, ServesFilesAndFallsBackToIndex) {
  FileTree tree;
  buildSites(tree);
  // Asked after buildSites, since the probe needs secret.txt in place with its mode already set to
  // 0.
  const bool can_refuse =
      platform::files::testing::RefusedWithoutFileCapabilities(tree.At("app/secret.txt"));
  const http::HandlerFunc app = staticAppHandler(tree.At("app"));
  const http::HandlerFunc no_index = staticAppHandler(tree.At("noindex"));
  const http::HandlerFunc broken = staticAppHandler(tree.At("broken"));
  const http::HandlerFunc missing = staticAppHandler(tree.At("missing"));

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Skips this one case with a printed note; GTEST_SKIP() would return from the test and drop
    // the cases after it.
    if (c.needs_refusal && !can_refuse) {
      std::cout << "[ SKIPPED  ] " << c.name << ": this process cannot be refused a file\n";
      continue;
    }
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    // The target is put together again from path and query, e.g. "/sub/index.html" and "a=b" give
    // "/sub/index.html?a=b", so that it agrees with the separate fields set around it.
    req.target = c.path + (c.query.empty() ? "" : "?" + c.query);
    req.has_query = !c.query.empty();
    req.raw_query = c.query;
    for (const http::Header& header : c.headers) req.headers.Add(header.name, header.value);
    // All four operands are const lvalues of one type, so the reference binds to the chosen
    // handler without a copy.
    const http::HandlerFunc& handler = c.site == Site::kFull      ? app
                                       : c.site == Site::kNoIndex ? no_index
                                       : c.site == Site::kBroken  ? broken
                                                                  : missing;

    const http::Response res = platform::files::testing::ServeWithoutFileCapabilities(
        [&](http::Response& out) { handler(out, req); });

    EXPECT_EQ(res.status, c.status);
    for (const http::Header& want : c.want_headers) {
      const std::string* got = res.headers.Get(want.name);
      // Absence is tested first, because a null result is the success here and a failure in the
      // next branch.
      if (want.value == kAbsent) {
        EXPECT_EQ(got, nullptr) << want.name;
      } else if (got == nullptr) {
        ADD_FAILURE() << "missing " << want.name;
      } else {
        EXPECT_EQ(*got, want.value) << want.name;
      }
    }
    // For HEAD the body field holds a decimal length, not bytes: nothing may be sent, and
    // head_length must be set even when the case gives no number.
    if (c.method == "HEAD") {
      EXPECT_TRUE(res.body.empty() && res.parts.empty());
      // Fatal, because the optional is dereferenced below; a failure here ends the test and the
      // remaining cases do not run.
      ASSERT_TRUE(res.head_length.has_value());
      if (c.body) {
        EXPECT_EQ(std::to_string(*res.head_length), *c.body);
      }
    } else if (c.body) {
      EXPECT_EQ(BodyOf(res), *c.body);
    }
  }
}

// Sends the same request through two routers. Without a directory, the handler that Match returns
// answers 404 itself; with one, the client route reaches the index and is marked to run inline.
TEST(StaticAppTest, RegistersTheCatchAllOnlyForADirectory) {
  FileTree tree;
  tree.File("index.html", kIndex);
  http::Request req;
  req.method = "GET";
  // The path has no escapes and no query, so its raw and decoded forms are the same.
  req.target = req.path = "/todos/42";

  http::Router without;
  registerStaticRoutes(without, "");
  http::Response not_found;
  (*without.Match(req).handler)(not_found, req);
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, "404 page not found\n");

  http::Router with;
  registerStaticRoutes(with, tree.path());
  const http::Route route = with.Match(req);
  EXPECT_EQ(route.execution, http::Execution::kInline);
  http::Response res;
  (*route.handler)(res, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(BodyOf(res), kIndex);
}

}  // namespace
}  // namespace quorrel::server
