/*
 * Table-driven tests for path cleaning and for the router's choice of handler. Most router cases
 * build a request, let the router pick a route and run its handler against a fresh response, so
 * the body, status and headers show which route won. The fixture's handlers answer with their own
 * names, which makes a wrong match readable in a failure. The last test parses raw targets instead
 * of building them from decoded paths, because there the difference between an escaped and a
 * literal slash decides the result.
 */
#include "internal/platform/http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/percent.h"
#include "internal/platform/http/wire.h"

namespace quorrel::platform::http {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in, want;
  };
  // The segment before ".." goes together with its slash, so "/a/b/.." gives "/a", while
  // "/a/b/../" keeps its trailing slash and gives "/a/". In "/a/b/../../.." the first two remove b
  // and a, and the third has nothing left to remove. Only whole segments of one or two dots are
  // special: "...", "..b" and ".c" stay.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//", "/"},
      {"/api//todos", "/api/todos"},
      {"/api/todos/", "/api/todos/"},
      {"/api/todos//", "/api/todos/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"///a///b///", "/a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// A request for the decoded `path`, whose target is that path escaped.
Request makeRequest(std::string method, std::string path, std::string query = "", bool has_query = false) {
  Request req;
  req.method = std::move(method);
  // Must come before `path` is moved into the request below, since the target is built from it.
  base::AppendPercentEncoded(req.target, path, "!$&'()*+,;=:@/");
  // `has_query` is separate from `query` so that a target ending in a bare "?" can be told from
  // one without any.
  if (has_query) req.target.append("?").append(query);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  req.has_query = has_query;
  return req;
}

// Runs the handler the router picks; named handlers answer with their name.
Response serve(const Router& router, const Request& req) {
  const Route route = router.Match(req);
  Response res;
  if (route.handler != nullptr) (*route.handler)(res, req);
  return res;
}

Router testRouter() {
  Router r;
  // The inner lambda copies `name`, since the handler runs long after this call has returned.
  const auto named = [](std::string name) { return [name](Response& res, const Request&) { res.body = name; }; };
  r.Handle("/api/todos/", named("item"), Execution::kBlocking);
  r.Handle("/api/health", named("health"));
  r.Handle("/api/todos", named("todos"), Execution::kBlocking);
  r.Handle("/api/todos/batch", named("batch"), Execution::kBlocking);
  r.Handle("/static/", named("static"));
  r.Handle("/static/deep/", named("deep"));
  return r;
}

TEST(RouterTest, MostSpecificPatternWins) {
  const Router router = testRouter();
  struct Case {
    std::string_view method, path, want;
  };
  const Case cases[] = {
      {"GET", "/api/health", "health"},
      {"POST", "/api/health", "health"},
      {"GET", "/api/todos", "todos"},
      {"GET", "/api/todos/batch", "batch"},
      {"GET", "/api/todos/batch/", "item"},
      {"GET", "/api/todos/", "item"},
      {"DELETE", "/api/todos/a/b", "item"},
      {"GET", "/static/x", "static"},
      {"GET", "/static/deep", "static"},
      {"GET", "/static/deep/x", "deep"},
      {"GET", "/api/health/", "404 page not found\n"},
      {"GET", "/", "404 page not found\n"},
      {"GET", "/api", "404 page not found\n"},
      // CONNECT paths are matched without cleaning.
      {"CONNECT", "/api//todos", "404 page not found\n"},
      {"CONNECT", "/api/todos//x", "item"},
      {"CONNECT", "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.path);
    const Response res = serve(router, makeRequest(std::string(c.method), std::string(c.path)));
    EXPECT_EQ(res.body, c.want);
  }
  // The execution mode has to come from the winning entry: a prefix registered as blocking here,
  // and below an exact pattern that left the default.
  EXPECT_EQ(router.Match(makeRequest("GET", "/api/todos/x")).execution, Execution::kBlocking);
  EXPECT_EQ(router.Match(makeRequest("GET", "/api/health")).execution, Execution::kInline);

  const Response missing = serve(router, makeRequest("GET", "/nope"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(*missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*missing.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, UncleanPathsRedirect) {
  const Router router = testRouter();
  struct Case {
    std::string_view method, path, query;
    bool has_query;
    std::string_view location, body;
  };
  // An empty query with `has_query` set keeps its "?". The query goes into Location unchanged, but
  // in the HTML body its "&" is written as "&amp;". Redirects don't depend on a pattern matching:
  // "//nope" gets one too.
  const Case cases[] = {
      {"GET", "/api//todos", "", false, "/api/todos", "<a href=\"/api/todos\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/./health", "a=1&b=%20", true, "/api/health?a=1&b=%20",
       "<a href=\"/api/health?a=1&amp;b=%20\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/x/../api//todos", "", true, "/api/todos?", "<a href=\"/api/todos?\">Moved Permanently</a>.\n\n"},
      {"POST", "//nope", "q", true, "/nope?q", ""},
      {"PUT", "api/todos/1", "", false, "/api/todos/1", ""},
      // The decoded path is escaped again so that Location is a valid URL.
      {"GET", "/a b//\"c\"?#%/ü", "", false, "/a%20b/%22c%22%3F%23%25/%C3%BC",
       "<a href=\"/a%20b/%22c%22%3F%23%25/%C3%BC\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.path);
    const Response res =
        serve(router, makeRequest(std::string(c.method), std::string(c.path), std::string(c.query), c.has_query));
    EXPECT_EQ(res.status, 301);
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(res.headers.Get("Location"), nullptr);
    EXPECT_EQ(*res.headers.Get("Location"), c.location);
    EXPECT_EQ(res.body, c.body);
    const std::string* type = res.headers.Get("Content-Type");
    // The redirects for POST and PUT have no body and must then carry no Content-Type either.
    EXPECT_EQ(type != nullptr, !c.body.empty());
  }
}

// Cleaning looks at the path as sent: an escaped '/' is part of its
// segment, so a todo named "x/../victim" is never redirected to "victim".
TEST(RouterTest, EscapedSlashSeparatesNothing) {
  const Router router = testRouter();
  struct Case {
    std::string_view target;
    int status;
    std::string_view location;  // for 301; else the handler's name
  };
  const Case cases[] = {
      {"/api/todos/x%2F..%2Fvictim", 200, "item"},
      {"/api/todos/%2F%2Fa", 200, "item"},
      {"/api/todos%2Fbatch", 200, "batch"},
      {"/api/todos/x%2F..", 200, "item"},
      // Dot segments and empty ones written as such still redirect, escaped
      // ones included; an escaped '/' stays escaped in Location.
      {"/api/todos/a/%2E%2E/b", 301, "/api/todos/b"},
      {"/api/todos/a%2Fb/./c", 301, "/api/todos/a%2Fb/c"},
      {"/api/todos//a%2F..%2Fb", 301, "/api/todos/a%2F..%2Fb"},
      {"/api/todos/x%2F../../y", 301, "/api/todos/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto target = parseTarget("DELETE", c.target);
    ASSERT_TRUE(target.has_value());
    Request req;
    req.method = "DELETE";
    req.target = std::string(c.target);
    // The request carries both forms, the target as sent and the path parsed from it.
    req.path = target->path;
    const Response res = serve(router, req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 301) {
      ASSERT_NE(res.headers.Get("Location"), nullptr);
      EXPECT_EQ(*res.headers.Get("Location"), c.location);
    } else {
      EXPECT_EQ(res.body, c.location);
    }
  }
}

}  // namespace
}  // namespace quorrel::platform::http
