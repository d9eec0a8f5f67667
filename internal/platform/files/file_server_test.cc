/*
 * Runs the file server against real files in a temporary tree and compares status, headers and
 * body bytes. A large table covers types, redirects, failures, conditions, ranges and HEAD through
 * one loop, which builds a request from each row, picks the entry point and applies general checks
 * on lengths besides the row's own expectations. Separate tests cover a preset content type, a
 * missing root, gzip coding, and the coded form after a file changes.
 */
#include "internal/platform/files/file_server.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/files/testing/file_tree.h"
#include "internal/platform/http/testing/gunzip.h"

namespace quorrel::platform::files {
namespace {

using testing::BodyOf;
using testing::FileTree;
using testing::kFixtureDate;
using namespace std::string_view_literals;

// Marks a header that must not be there. The header() helper below returns the same text for a
// missing one, so presence and absence can be compared as plain strings.
constexpr std::string_view kAbsent = "<absent>";
// These two dates lie one second either side of the files' modification time, 22:13:20, so that
// the comparisons are tested at their boundary: one second earlier means modified, one second
// later does not.
constexpr std::string_view kBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr std::string_view kAfter = "Tue, 14 Nov 2023 22:13:21 GMT";
// 34 bytes long with its newline. The first case expects that number as Content-Length, so a
// change to this text must change it too.
constexpr std::string_view kIndexHTML = "<!doctype html><title>app</title>\n";
// Each digit equals its own offset, so a range's expected body can be read off its positions:
// bytes 7-9 are "789".
constexpr std::string_view kDigits = "0123456789";
// The sv suffix keeps the length of the literal, 16 bytes. Converted from a plain char pointer,
// the view would end at the first of the embedded NULs.
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;

// Rows use designated initializers, which must follow the order of these members, so moving one
// means reordering the rows that name it. The defaults describe a plain GET answered with 200, and
// a row states just what differs.
struct Case {
  std::string name;
  std::string path;
  std::string method = "GET";
  // An empty query also means that has_query is false, so a row cannot express a bare "?" at the
  // end of a target.
  std::string query{};  // sent when not empty
  // Served with ServeFile for this name instead of Serve.
  std::optional<std::string> serve_file{};
  // Added to the request in this order, under the names given.
  std::vector<http::Header> headers{};
  int status = 200;
  // Expected header values; kAbsent for a header that must be missing.
  std::vector<http::Header> want_headers{};
  // Expected bytes sent, or for HEAD the length announced. "BOUNDARY" stands
  // for the multipart boundary. Not checked when empty.
  std::optional<std::string> body{};
  // The file is unreadable, which root can only be made to see without its
  // file capabilities.
  bool needs_refusal = false;
};

// The site every case is served from: regular files typed by name and by
// content, directories with and without index.html, links, a loop, a FIFO,
// an unreadable file, and a file just outside the root.
void buildSite(FileTree& tree) {
  // Lies beside the root, so a ".." that got through would find a real file and answer 200.
  // Without it, an escape would look like an ordinary missing file.
  tree.File("outside.txt", "secret outside the root\n");
  tree.File("site/index.html", kIndexHTML);
  tree.File("site/app.js", "console.log(1);\n");
  tree.File("site/style.css", "body{}\n");
  // The upper-case extension checks that the type lookup ignores case.
  tree.File("site/shout.CSS", "b{}\n");
  // No extension, so the type must come from the content; the leading blanks and the upper-case
  // tag make the sniffing skip space and ignore case.
  tree.File("site/page", "  <HTML><body>hi</body></html>\n");
  tree.File("site/notes", "just words\n");
  // The length is given because the first byte is NUL: from a bare literal the string would be
  // empty. Three control bytes and "binary" make 9.
  tree.File("site/blob", std::string("\0\1\2binary", 9));
  tree.File("site/logo", std::string(kPNG.data(), kPNG.size()));
  tree.File("site/digits.txt", kDigits);
  tree.File("site/empty.txt", "");
  tree.File("site/docs/index.html", "<p>docs</p>\n");
  tree.File("site/sub/page.txt", "sub page\n");
  // A link target is resolved from the directory of the link, so this leads to site/digits.txt.
  // The next one leads to itself, which makes open() fail with ELOOP and the server answer 500.
  tree.Symlink("site/link.txt", "digits.txt");
  tree.Symlink("site/loop", "loop");
  // Nobody opens this for writing, so an open that waited for a writer would hang the test instead
  // of failing it.
  tree.Fifo("site/pipe");
  tree.File("site/secret.txt", "secret\n");
  // Mode 0 refuses reading to an ordinary user, but not to a process with the capabilities of
  // root; the loop over the cases deals with that.
  tree.Chmod("site/secret.txt", 0);
}

// The rows only read the site, so they can be reordered or extended freely. In a HEAD row, `body`
// is the announced length in decimal, not text.
std::vector<Case> cases() {
  // Built from pointer and length, because the bytes contain NULs.
  const std::string png(kPNG.data(), kPNG.size());
  const std::string digits(kDigits);
  const std::string modified(kFixtureDate);
  // Copies both views into strings, so a row owns its headers and does not depend on the locals
  // above.
  auto h = [](std::string_view name, std::string_view value) {
    return http::Header{std::string(name), std::string(value)};
  };
  // Some results need working out. "bytes=3-8,0-5" overlaps, so it merges into bytes 0-8: one
  // range of nine bytes with a Content-Range of its own, not a multipart answer. "bytes=0-1, 8-"
  // leaves a gap and stays two parts. "bytes=10-" starts just past the last byte, 9, and is
  // unsatisfiable, while "bytes=5-100" is clipped to 5-9. "bytes=5-1" is malformed and therefore
  // ignored, which gives 200 and all ten digits.
  return {
      // Content types from the name, from the content, through links.
      {.name = "root serves its index",
       .path = "/",
       .want_headers = {h("Content-Type", "text/html; charset=utf-8"), h("Last-Modified", modified),
                        h("Accept-Ranges", "bytes"), h("Content-Length", "34")},
       .body = std::string(kIndexHTML)},
      {.name = "js by extension",
       .path = "/app.js",
       .want_headers = {h("Content-Type", "text/javascript; charset=utf-8")},
       .body = "console.log(1);\n"},
      {.name = "css by extension",
       .path = "/style.css",
       .want_headers = {h("Content-Type", "text/css; charset=utf-8")}},
      {.name = "extension without case",
       .path = "/shout.CSS",
       .want_headers = {h("Content-Type", "text/css; charset=utf-8")}},
      {.name = "html sniffed",
       .path = "/page",
       .want_headers = {h("Content-Type", "text/html; charset=utf-8")}},
      {.name = "text sniffed",
       .path = "/notes",
       .want_headers = {h("Content-Type", "text/plain; charset=utf-8")}},
      {.name = "binary sniffed",
       .path = "/blob",
       .want_headers = {h("Content-Type", "application/octet-stream")},
       .body = std::string("\0\1\2binary", 9)},
      {.name = "png sniffed",
       .path = "/logo",
       .want_headers = {h("Content-Type", "image/png")},
       .body = png},
      {.name = "empty file",
       .path = "/empty.txt",
       .want_headers = {h("Content-Length", "0")},
       .body = ""},
      {.name = "symlink followed",
       .path = "/link.txt",
       .want_headers = {h("Content-Type", "text/plain; charset=utf-8")},
       .body = digits},
      {.name = "any method gets the file", .path = "/digits.txt", .method = "POST", .body = digits},

      // Redirects and directories.
      {.name = "index.html to ./",
       .path = "/index.html",
       .status = 301,
       .want_headers = {h("Location", "./")}},
      {.name = "nested index.html keeps the query",
       .path = "/docs/index.html",
       .query = "x=1",
       .status = 301,
       .want_headers = {h("Location", "./?x=1")}},
      {.name = "file with trailing slash",
       .path = "/digits.txt/",
       .status = 301,
       .want_headers = {h("Location", "../digits.txt")}},
      {.name = "directory without trailing slash",
       .path = "/docs",
       .status = 301,
       .want_headers = {h("Location", "docs/")}},
      {.name = "directory serves its index", .path = "/docs/", .body = "<p>docs</p>\n"},
      {.name = "directory without index is never listed",
       .path = "/sub/",
       .status = 403,
       .body = "403 Forbidden\n"},

      // Failures.
      {.name = "missing file",
       .path = "/missing.txt",
       .status = 404,
       .want_headers = {h("Content-Type", "text/plain; charset=utf-8"),
                        h("X-Content-Type-Options", "nosniff"), h("Last-Modified", kAbsent)},
       .body = "404 page not found\n"},
      {.name = "below a file", .path = "/digits.txt/more", .status = 404},
      {.name = "symlink loop",
       .path = "/loop",
       .status = 500,
       .body = "500 Internal Server Error\n"},
      {.name = "fifo is not served", .path = "/pipe", .status = 403, .body = "403 Forbidden\n"},
      {.name = "unreadable file",
       .path = "/secret.txt",
       .status = 403,
       .body = "403 Forbidden\n",
       .needs_refusal = true},

      // Traversal, as the decoded path carries it ("%2e%2e", "..%2f").
      {.name = "dot-dot at the root",
       .path = "/../outside.txt",
       .status = 400,
       .body = "invalid URL path\n"},
      {.name = "dot-dot below a directory", .path = "/sub/../../outside.txt", .status = 400},
      {.name = "dot-dot alone", .path = "/..", .status = 400},
      {.name = "relative dot-dot", .path = "../outside.txt", .status = 400},
      {.name = "NUL in the path", .path = std::string("/index.html\0.js", 15), .status = 400},

      // Conditional requests on /digits.txt.
      {.name = "not modified since",
       .path = "/digits.txt",
       .headers = {h("If-Modified-Since", modified)},
       .status = 304,
       .want_headers = {h("Last-Modified", modified), h("Content-Type", kAbsent),
                        h("Content-Length", kAbsent)},
       .body = ""},
      {.name = "modified since",
       .path = "/digits.txt",
       .headers = {h("If-Modified-Since", kBefore)},
       .body = digits},
      {.name = "unparsable If-Modified-Since",
       .path = "/digits.txt",
       .headers = {h("If-Modified-Since", "yesterday")},
       .body = digits},
      {.name = "obsolete date form",
       .path = "/digits.txt",
       .headers = {h("If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT")},
       .status = 304},
      {.name = "If-Modified-Since only for GET and HEAD",
       .path = "/digits.txt",
       .method = "POST",
       .headers = {h("If-Modified-Since", modified)},
       .body = digits},
      {.name = "unmodified since fails",
       .path = "/digits.txt",
       .headers = {h("If-Unmodified-Since", kBefore)},
       .status = 412,
       .body = "412 Precondition Failed\n"},
      {.name = "unmodified since holds",
       .path = "/digits.txt",
       .headers = {h("If-Unmodified-Since", modified)},
       .body = digits},
      {.name = "If-Match star",
       .path = "/digits.txt",
       .headers = {h("If-Match", "*")},
       .body = digits},
      {.name = "If-Match tag fails without ETag",
       .path = "/digits.txt",
       .headers = {h("If-Match", "\"abc\"")},
       .status = 412},
      {.name = "If-Match decides before If-Unmodified-Since",
       .path = "/digits.txt",
       .headers = {h("If-Match", "*"), h("If-Unmodified-Since", kBefore)},
       .body = digits},
      {.name = "If-None-Match star on GET",
       .path = "/digits.txt",
       .headers = {h("If-None-Match", "*")},
       .status = 304},
      {.name = "If-None-Match star on POST",
       .path = "/digits.txt",
       .method = "POST",
       .headers = {h("If-None-Match", "*")},
       .status = 412},
      {.name = "If-None-Match tag overrides If-Modified-Since",
       .path = "/digits.txt",
       .headers = {h("If-None-Match", "\"abc\""), h("If-Modified-Since", kAfter)},
       .body = digits},

      // Byte ranges on /digits.txt.
      {.name = "one range",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=0-3")},
       .status = 206,
       .want_headers = {h("Content-Range", "bytes 0-3/10"), h("Content-Length", "4"),
                        h("Content-Type", "text/plain; charset=utf-8")},
       .body = "0123"},
      {.name = "suffix range",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=-3")},
       .status = 206,
       .want_headers = {h("Content-Range", "bytes 7-9/10")},
       .body = "789"},
      {.name = "open range",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=7-")},
       .status = 206,
       .body = "789"},
      {.name = "range past the end is clipped",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=5-100")},
       .status = 206,
       .want_headers = {h("Content-Range", "bytes 5-9/10")},
       .body = "56789"},
      {.name = "unsatisfiable range",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=10-")},
       .status = 416,
       .want_headers = {h("Content-Range", "bytes */10")}},
      {.name = "several ranges",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=0-1, 8-")},
       .status = 206,
       .want_headers = {h("Content-Type", "multipart/byteranges; boundary=BOUNDARY"),
                        h("Content-Range", kAbsent)},
       .body = "--BOUNDARY\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Range: bytes 0-1/10\r\n\r\n01"
               "\r\n--BOUNDARY\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Range: bytes 8-9/10\r\n\r\n89"
               "\r\n--BOUNDARY--\r\n"},
      {.name = "overlapping ranges merge",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=3-8,0-5")},
       .status = 206,
       .want_headers = {h("Content-Range", "bytes 0-8/10")},
       .body = "012345678"},
      {.name = "malformed range is ignored",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=5-1")},
       .want_headers = {h("Content-Range", kAbsent)},
       .body = digits},
      {.name = "other unit is ignored",
       .path = "/digits.txt",
       .headers = {h("Range", "items=0-1")},
       .body = digits},
      {.name = "If-Range with Last-Modified",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=0-0"), h("If-Range", modified)},
       .status = 206,
       .body = "0"},
      {.name = "If-Range with another date",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=0-0"), h("If-Range", kBefore)},
       .body = digits},
      {.name = "If-Range with an entity tag",
       .path = "/digits.txt",
       .headers = {h("Range", "bytes=0-0"), h("If-Range", "\"abc\"")},
       .body = digits},
      {.name = "range only for GET and HEAD",
       .path = "/digits.txt",
       .method = "POST",
       .headers = {h("Range", "bytes=0-0")},
       .body = digits},
      {.name = "range on an empty file",
       .path = "/empty.txt",
       .headers = {h("Range", "bytes=0-")},
       .body = ""},

      // HEAD: GET's headers, the length announced, no body.
      {.name = "HEAD of a file",
       .path = "/digits.txt",
       .method = "HEAD",
       .want_headers = {h("Content-Length", "10"), h("Content-Type", "text/plain; charset=utf-8")},
       .body = "10"},
      {.name = "HEAD of a range",
       .path = "/digits.txt",
       .method = "HEAD",
       .headers = {h("Range", "bytes=2-5")},
       .status = 206,
       .want_headers = {h("Content-Range", "bytes 2-5/10")},
       .body = "4"},
      {.name = "HEAD of a missing file",
       .path = "/nope",
       .method = "HEAD",
       .status = 404,
       .body = "19"},
      {.name = "HEAD not modified",
       .path = "/digits.txt",
       .method = "HEAD",
       .headers = {h("If-Modified-Since", kAfter)},
       .status = 304},

      // ServeFile: a fixed file whatever the path names.
      {.name = "ServeFile ignores the path",
       .path = "/todos/42",
       .serve_file = "index.html",
       .want_headers = {h("Content-Type", "text/html; charset=utf-8")},
       .body = std::string(kIndexHTML)},
      {.name = "ServeFile keeps the trailing slash",
       .path = "/todos/",
       .serve_file = "index.html",
       .body = std::string(kIndexHTML)},
      {.name = "ServeFile refuses dot-dot",
       .path = "/a/../b",
       .serve_file = "index.html",
       .status = 400,
       .body = "invalid URL path\n"},
      {.name = "ServeFile redirects index.html",
       .path = "/x/index.html",
       .serve_file = "index.html",
       .status = 301,
       .want_headers = {h("Location", "./")}},
      {.name = "ServeFile of a missing file",
       .path = "/",
       .serve_file = "missing.html",
       .status = 404,
       .body = "404 page not found\n"},
      {.name = "ServeFile of a directory", .path = "/", .serve_file = "sub", .status = 403},
      {.name = "ServeFile honours ranges",
       .path = "/any",
       .serve_file = "digits.txt",
       .headers = {h("Range", "bytes=1-2")},
       .status = 206,
       .body = "12"},
  };
}

// Replaces the multipart boundary in `s` by "BOUNDARY".
std::string maskBoundary(std::string s, const std::string& boundary) {
  // An empty search string matches at each position, so the loop below would insert text at the
  // same place without end.
  if (boundary.empty()) return s;
  // The search goes on from the start of the replacement. That cannot match again, as boundaries
  // consist of lower-case hex digits and the replacement of capitals.
  for (std::size_t at = s.find(boundary); at != std::string::npos; at = s.find(boundary, at)) {
    s.replace(at, boundary.size(), "BOUNDARY");
  }
  return s;
}

// The tree and the server serve all rows, so the rows also show that one answer leaves nothing
// behind that disturbs the next.
TEST(FileServerTest, ServesFixtureSite) {
  FileTree tree;
  buildSite(tree);
  const FileServer server(tree.At("site"));
  // Asked once, before the loop, of the file with mode 0. Where permission bits do not bind the
  // process, that file would be served and its row would fail for a reason outside the server.
  const bool can_refuse = testing::RefusedWithoutFileCapabilities(tree.At("site/secret.txt"));

  for (const Case& c : cases()) {
    // Names the row in failure messages, since the checks below share their lines among all rows.
    SCOPED_TRACE(c.name);
    if (c.needs_refusal && !can_refuse) {
      // Printed by hand because GTEST_SKIP would leave the whole test and drop the remaining rows.
      std::cout << "[ SKIPPED  ] " << c.name << ": this process cannot be refused a file\n";
      continue;
    }
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    // The target is composed as a client would send it, while `path` holds the part the server
    // resolves. Both are set because no parser runs here.
    req.target = c.path + (c.query.empty() ? "" : "?" + c.query);
    req.has_query = !c.query.empty();
    req.raw_query = c.query;
    for (const http::Header& header : c.headers) req.headers.Add(header.name, header.value);

    // The request is served without file capabilities, so that permission bits count even when the
    // test runs as root. The lambda fills the response that the helper returns.
    const http::Response res = testing::ServeWithoutFileCapabilities([&](http::Response& out) {
      if (c.serve_file) {
        server.ServeFile(out, req, *c.serve_file);
      } else {
        server.Serve(out, req);
      }
    });

    EXPECT_EQ(res.status, c.status);
    // Stays empty unless the answer is multipart, and maskBoundary then returns its input
    // unchanged.
    std::string boundary;
    if (const std::string* type = res.headers.Get("Content-Type");
        type != nullptr && type->starts_with("multipart/byteranges; boundary=")) {
      // The prefix just checked has its first '=' right before the boundary, so the rest of the
      // value is the boundary. It is random, and so has to be read from the answer before anything
      // can be compared.
      boundary = type->substr(type->find('=') + 1);
      // A lower limit rather than the exact 30 characters, so the generator may change its length;
      // a very short boundary could occur inside the content.
      EXPECT_GE(boundary.size(), 16u);
    }
    for (const http::Header& want : c.want_headers) {
      const std::string* got = res.headers.Get(want.name);
      if (want.value == kAbsent) {
        // The message is evaluated only when the check fails, that is, when `got` is not null, so
        // the dereference is never of a null pointer.
        EXPECT_EQ(got, nullptr) << want.name << ": " << *got;
      } else if (got == nullptr) {
        // Records the failure and goes on, so the remaining headers of the row are still compared.
        ADD_FAILURE() << "missing " << want.name;
      } else {
        // Masked because the multipart Content-Type contains the boundary; other values pass
        // unchanged.
        EXPECT_EQ(maskBoundary(*got, boundary), want.value) << want.name;
      }
    }

    const std::string body = BodyOf(res);
    const std::string* length = res.headers.Get("Content-Length");
    if (c.method == "HEAD") {
      EXPECT_TRUE(res.parts.empty() && res.body.empty()) << "HEAD sends no body";
      // A 304 announces no length, because the server's last step leaves it alone, so head_length
      // stays unset.
      if (c.status != 304) {
        // Fatal, unlike the checks around it, since the next lines dereference the value. A
        // failure here ends the test and the later rows do not run.
        ASSERT_TRUE(res.head_length.has_value());
        if (c.body) {
          // For the missing file, "404 page not found" and its newline make the expected "19"; for
          // bytes 2-5 the expected length is "4".
          EXPECT_EQ(std::to_string(*res.head_length), *c.body);
        }
        // A redirect sets no Content-Length, so the header is compared where there is one. The
        // check covers rows that say nothing about lengths.
        if (length != nullptr) {
          EXPECT_EQ(*length, std::to_string(*res.head_length));
        }
      }
    } else {
      // A length announced without a body belongs to HEAD alone; on another method it would
      // contradict the body sent.
      EXPECT_FALSE(res.head_length.has_value());
      if (c.body) {
        EXPECT_EQ(maskBoundary(body, boundary), *c.body);
      }
      // Compared with the unmasked body, because the mask has 8 characters where the boundary has
      // 30.
      if (length != nullptr) {
        EXPECT_EQ(*length, std::to_string(body.size()));
      }
    }
    if (c.status >= 400) {
      // Both sides are booleans: for a failure other than 416 the header must be absent, and for
      // 416 it must be present, as that answer still tells the client that ranges are possible.
      EXPECT_EQ(res.headers.Get("Accept-Ranges") == nullptr, c.status != 416);
    }
  }
}

// The ".js" name would give text/javascript by itself, so the custom type can only survive if the
// preset is looked at before the extension.
TEST(FileServerTest, ContentTypeSetByCallerIsKept) {
  FileTree tree;
  tree.File("site/app.js", "x");
  const FileServer server(tree.At("site"));
  http::Request req;
  req.method = "GET";
  req.path = "/app.js";
  http::Response res;
  res.headers.Set("Content-Type", "application/x-custom");
  server.Serve(res, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(*res.headers.Get("Content-Type"), "application/x-custom");
}

// Opening the root itself fails with ENOENT, which is a 404. That differs from an existing
// directory without index.html, where the same errno is turned into a 403.
TEST(FileServerTest, MissingRootAnswers404) {
  const FileServer server("/nonexistent/quorrel/site");
  http::Request req;
  req.method = "GET";
  req.path = "/";
  http::Response res;
  server.Serve(res, req);
  EXPECT_EQ(res.status, 404);
}

// Lets a missing header be compared with EXPECT_EQ without a null check at each use.
std::string header(const http::Response& res, std::string_view name) {
  const std::string* v = res.headers.Get(name);
  return v ? *v : std::string(kAbsent);
}

// Script text of `lines` lines: several KiB that compress well.
std::string script(int lines) {
  // A line takes 22 bytes plus the digits of its number, so 100 lines make 2390 bytes, 150 make
  // 3640 and 200 make 4890, all above the 1 KiB below which nothing is coded.
  std::string out;
  for (int i = 0; i < lines; ++i) out += "console.log('line " + std::to_string(i) + "');\n";
  return out;
}

// Coding depends on the server, the type, the size, the request and the kind of answer. The first
// row meets all the conditions, and most others break one of them.
TEST(FileServerTest, CompressesWholeTextAnswersForClientsThatAcceptGzip) {
  FileTree tree;
  const std::string js = script(200);
  std::string png(kPNG.data(), kPNG.size());
  // The zeros make the image large and easy to compress, so its type is the one reason left for
  // sending it as it is.
  png += std::string(4000, '\0');
  tree.File("site/app.js", js);
  // A type that may be coded, but at 7 bytes far too small.
  tree.File("site/small.css", "body{}\n");
  tree.File("site/logo.png", png);
  const FileServer on(tree.At("site"), true);
  // Serves the same tree without compression and must not send Vary either, because its answers do
  // not depend on Accept-Encoding.
  const FileServer off(tree.At("site"));
  const http::Header gzip{"Accept-Encoding", "gzip"};
  // Rows are filled by position, so the members must keep this order. `server` points at one of
  // the two servers above, which outlive the table.
  struct CodingCase {
    std::string name;
    const FileServer* server;
    std::string method, path;
    std::vector<http::Header> headers;
    int status;
    bool coded;
    std::string vary;
  };
  // "gzip;q=0" names the coding but refuses it. The range row gets plain bytes although the client
  // accepts gzip, since positions are those of the file, and the unchanged row shows that a 304
  // carries Vary without a coding.
  const CodingCase cases[] = {
      {"script, gzip", &on, "GET", "/app.js", {gzip}, 200, true, "Accept-Encoding"},
      {"script, HEAD", &on, "HEAD", "/app.js", {gzip}, 200, true, "Accept-Encoding"},
      {"script, no field", &on, "GET", "/app.js", {}, 200, false, "Accept-Encoding"},
      {"script, gzip refused", &on, "GET", "/app.js", {{"Accept-Encoding", "gzip;q=0"}}, 200, false,
       "Accept-Encoding"},
      {"script, range", &on, "GET", "/app.js", {gzip, {"Range", "bytes=0-9"}}, 206, false, "Accept-Encoding"},
      {"script, unchanged", &on, "GET", "/app.js", {gzip, {"If-Modified-Since", std::string(kFixtureDate)}}, 304,
       false, "Accept-Encoding"},
      {"small file", &on, "GET", "/small.css", {gzip}, 200, false, "Accept-Encoding"},
      {"image", &on, "GET", "/logo.png", {gzip}, 200, false, "Accept-Encoding"},
      {"compression off", &off, "GET", "/app.js", {gzip}, 200, false, std::string(kAbsent)},
  };
  for (const CodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    for (const http::Header& field : c.headers) req.headers.Add(field.name, field.value);
    http::Response res;
    c.server->Serve(res, req);
    EXPECT_EQ(res.status, c.status);
    // Checked before other statuses are skipped, so the 206 and 304 rows are covered as well.
    EXPECT_EQ(header(res, "Vary"), c.vary);
    EXPECT_EQ(header(res, "Content-Encoding"), c.coded ? "gzip" : std::string(kAbsent));
    // A 206 holds part of the file and a 304 holds nothing, so neither can be compared with the
    // whole content.
    if (c.status != 200) continue;
    const std::string plain = c.path == "/app.js" ? js : c.path == "/logo.png" ? png : "body{}\n";
    if (c.method == "HEAD") {
      // The length GET sends, coded.
      http::Request get = req;
      // The coded length depends on the compression library, so HEAD is measured against a GET
      // with the same headers instead of a fixed number.
      get.method = "GET";
      http::Response full;
      c.server->Serve(full, get);
      // Must stop the test when unset, because the next line dereferences it.
      ASSERT_TRUE(res.head_length.has_value());
      EXPECT_EQ(*res.head_length, BodyOf(full).size());
      EXPECT_EQ(header(res, "Content-Length"), std::to_string(BodyOf(full).size()));
      continue;
    }
    const std::string body = BodyOf(res);
    EXPECT_EQ(header(res, "Content-Length"), std::to_string(body.size()));
    if (c.coded) {
      // Unpacking proves that the bytes are valid gzip and give back the file; a bare comparison
      // of lengths would miss damaged content.
      EXPECT_EQ(http::testing::Gunzip(body), plain);
      // The coded body must stay under a quarter of the file: for 4890 bytes, at most 1222.
      // Repetitive lines leave ample room for differences between library versions.
      EXPECT_LT(body.size() * 4, plain.size());
      // The type describes the script, not its gzip wrapping, so coding must leave it as it was.
      EXPECT_EQ(header(res, "Content-Type"), "text/javascript; charset=utf-8");
    } else {
      EXPECT_EQ(body, plain);
    }
  }
}

// The same server answers throughout, so coded forms made for earlier contents are at hand when
// the file changes. Serving one of them again would show up as old text after unpacking.
TEST(FileServerTest, AFileRewrittenGetsANewCodedForm) {
  FileTree tree;
  tree.File("site/app.js", script(100));
  const FileServer server(tree.At("site"), true);
  http::Request req;
  req.method = "GET";
  req.path = "/app.js";
  req.headers.Add("Accept-Encoding", "gzip");
  // Uses a fresh response for each call, so nothing carries over except what the server keeps. An
  // answer that is not gzip yields the marker text, which equals no script, and fails the
  // comparison instead of being dereferenced.
  const auto served = [&] {
    http::Response res;
    server.Serve(res, req);
    return http::testing::Gunzip(BodyOf(res)).value_or("<not gzip>");
  };
  EXPECT_EQ(served(), script(100));
  // Repeated without a change, so that an answer from an already coded form is checked as well as
  // the first one.
  EXPECT_EQ(served(), script(100));
  // The same length and time: only the content differs, as when a file is
  // replaced by another of its size within one second.
  std::string same_size = script(100);
  // Turns "console" into "Console" on the first line: one byte differs and the length stays 2390.
  same_size[0] = 'C';
  // Written under another name while the old file still exists, so the two have different inodes.
  // After the rename the path leads to the new one, which is what tells the versions apart when
  // size and time agree.
  tree.File("site/app.js.new", same_size);
  std::filesystem::rename(tree.At("site/app.js.new"), tree.At("site/app.js"));
  EXPECT_EQ(served(), same_size);
  // Now written at the served name with another length, 3640 bytes in place of 2390, which covers
  // the ordinary case of an edited file.
  tree.File("site/app.js", script(150));
  EXPECT_EQ(served(), script(150));
}

}  // namespace
}  // namespace quorrel::platform::files
