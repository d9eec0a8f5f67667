/*
 * Drives the fronts built by withCORS and withAccessControl in process, with no socket or I/O
 * thread. The helper serve takes the server's part: it hands a request's head to the front, then
 * runs the admission check and the handler of the route it gets back. Handlers in the tests answer
 * 418, which tells their answers from those the front or the router writes itself. The access
 * tests load a real Authenticator from a token file minted for each test, so they cover the path
 * from file to refusal.
 */
#include "cmd/server/front.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quorrel::server {
namespace {

namespace http = platform::http;

struct Answer {
  http::Response res;
  bool reached_router = false;
};

// Keeps the server's order: front, admission check, handler, each writing to the same response. A
// route with neither check nor handler means that the front has already answered. Without
// `authorization` the request has no such field at all, which differs from an empty one.
Answer serve(const http::Front& front, std::string method, std::string path, std::string query = "",
             std::optional<std::string> authorization = std::nullopt) {
  http::Request req;
  if (authorization) req.headers.Set("Authorization", *authorization);
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  if (!query.empty()) {
    req.has_query = true;
    req.raw_query = query;
    req.target += "?" + query;
  }
  Answer a;
  const http::Route route = front(a.res, req);
  // A check that returns false has written the refusal into a.res; running the handler after it
  // would overwrite the very answer the tests look for.
  if (route.admit != nullptr && !(*route.admit)(a.res, req)) return a;
  if (route.handler != nullptr) (*route.handler)(a.res, req);
  return a;
}

// The handler keeps a reference to `calls`, so the counter must outlive the front. The router is
// shared with the front and may go out of scope here.
http::Front frontWithOneRoute(int& calls) {
  auto router = std::make_shared<http::Router>();
  router->Handle("/api/health", handleHealth);
  router->Handle("/api/todos/", [&calls](http::Response& res, const http::Request&) {
    ++calls;
    http::WriteError(res, 418, "item");
  });
  return withCORS(router);
}

TEST(FrontTest, CORSFieldsWidenWithAccessControl) {
  struct Case {
    bool access_control;
    std::string allow_headers, expose_headers;
  };
  const Case cases[] = {
      {false, "Content-Type, If-Match, If-None-Match", "ETag"},
      {true, "Content-Type, If-Match, If-None-Match, Authorization", "ETag, WWW-Authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access_control);
    const http::HeaderMap fields = corsFields(c.access_control);
    // The count catches a fifth field, which the lookups by name below would not notice.
    EXPECT_EQ(fields.items().size(), 4u);
    EXPECT_EQ(*fields.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(*fields.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(*fields.Get("Access-Control-Allow-Headers"), c.allow_headers);
    EXPECT_EQ(*fields.Get("Access-Control-Expose-Headers"), c.expose_headers);
  }
}

// Covers the split between the two layers: OPTIONS is answered before routing, even where no route
// exists, and other methods get the router's own answers (404, and 301 to the cleaned path) or a
// handler's.
TEST(FrontTest, AnswersPreflightsAndRoutesTheRest) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string body;
    std::string location;
  };
  const Case cases[] = {
      {"OPTIONS", "/api/todos/anything", "", 204, "", ""},
      {"OPTIONS", "/nowhere", "", 204, "", ""},
      {"POST", "/api/health", "", 200, "{\"status\":\"ok\"}\n", ""},
      {"DELETE", "/api/health", "", 200, "{\"status\":\"ok\"}\n", ""},
      {"GET", "/nowhere", "", 404, "404 page not found\n", ""},
      {"GET", "/api//todos/x", "a=1", 301, "", "/api/todos/x?a=1"},
      {"GET", "/api/todos/x", "", 418, "item\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    int calls = 0;
    const Answer a = serve(frontWithOneRoute(calls), c.method, c.path, c.query);
    EXPECT_EQ(a.res.status, c.status);
    // The body of a redirect is left open; for that case only the status and Location count.
    if (c.status != 301) {
      EXPECT_EQ(a.res.body, c.body);
    }
    if (!c.location.empty()) {
      // Get returns null for an absent field, so the test must stop here before the next line
      // dereferences it.
      ASSERT_NE(a.res.headers.Get("Location"), nullptr);
      EXPECT_EQ(*a.res.headers.Get("Location"), c.location);
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(a.res.headers.Get("Content-Type"), nullptr);
      EXPECT_EQ(calls, 0);
    }
  }
}

// A token file of two tokens, "reader" and "writer", removed at the end.
class TwoTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/quorrel-front-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    auto reader = platform::auth::MintToken("reader", platform::auth::Scope::kRead);
    auto writer = platform::auth::MintToken("writer", platform::auth::Scope::kWrite);
    ASSERT_TRUE(reader && writer);
    read_ = "Bearer " + reader->token;
    write_ = "Bearer " + writer->token;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load reads it.
    std::ofstream(path_) << reader->line << "\n" << writer->line << "\n";
    auto auth = platform::auth::Authenticator::Load({.tokens_file = path_});
    ASSERT_TRUE(auth.has_value()) << auth.error().text();
    auth_ = std::move(*auth);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // read_ and write_ hold whole Authorization values, "Bearer " included, ready to pass to serve.
  std::string path_, read_, write_;
  std::unique_ptr<platform::auth::Authenticator> auth_;
};

TEST_F(TwoTokens, GuardsTheTodosAndNothingElse) {
  int calls = 0;
  auto router = std::make_shared<http::Router>();
  router->Handle("/api/health", handleHealth);
  for (const char* pattern : {"/api/todos", "/api/todos/batch", "/api/todos/", "/"}) {
    router->Handle(pattern, [&calls](http::Response& res, const http::Request&) {
      ++calls;
      http::WriteError(res, 418, "reached");
    });
  }
  registerAuthRoute(*router, *auth_);
  std::vector<platform::auth::Refusal> refused;
  // Access control wraps the CORS front, so a request passes the credential check before it can
  // get to a handler.
  const http::Front front = withAccessControl(withCORS(router), *auth_,
                                              [&refused](platform::auth::Refusal r) { refused.push_back(r); });
  struct Case {
    std::string method, path;
    std::optional<std::string> authorization;
    int status;
    std::string body;
    std::string challenge;  // WWW-Authenticate; empty: none
  };
  const std::string missing = "Bearer";
  const std::string invalid = R"(Bearer error="invalid_token")";
  const std::string scope = R"(Bearer error="insufficient_scope")";
  const Case cases[] = {
      {"GET", "/api/health", std::nullopt, 200, "{\"status\":\"ok\"}\n", ""},
      {"OPTIONS", "/api/todos", std::nullopt, 204, "", ""},
      {"GET", "/app.js", std::nullopt, 418, "reached\n", ""},
      {"GET", "/api/todosx", std::nullopt, 418, "reached\n", ""},
      {"GET", "/api/todos", std::nullopt, 401, "missing bearer token\n", missing},
      {"GET", "/api/todos", "Basic eDp5", 401, "missing bearer token\n", missing},
      {"GET", "/api/todos/1", "Bearer nope", 401, "invalid token\n", invalid},
      {"GET", "/api/todos/1", read_, 418, "reached\n", ""},
      {"HEAD", "/api/todos", read_, 418, "reached\n", ""},
      {"POST", "/api/todos", read_, 403, "insufficient scope\n", scope},
      {"PUT", "/api/todos/1", read_, 403, "insufficient scope\n", scope},
      {"DELETE", "/api/todos/1", read_, 403, "insufficient scope\n", scope},
      {"POST", "/api/todos/batch", read_, 403, "insufficient scope\n", scope},
      {"PATCH", "/api/todos/1", read_, 403, "insufficient scope\n", scope},
      {"DELETE", "/api/todos/1", write_, 418, "reached\n", ""},
      {"GET", "/api/auth", std::nullopt, 401, "missing bearer token\n", missing},
      {"GET", "/api/auth", read_, 200, "{\"name\":\"reader\",\"scope\":\"read\"}\n", ""},
      {"GET", "/api/auth", write_, 200, "{\"name\":\"writer\",\"scope\":\"write\"}\n", ""},
      {"POST", "/api/auth", read_, 405, "method not allowed\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.authorization.value_or("(none)"));
    // One front serves all the cases, so what it counts and records must be cleared before each.
    calls = 0;
    refused.clear();
    const Answer a = serve(front, c.method, c.path, "", c.authorization);
    EXPECT_EQ(a.res.status, c.status);
    EXPECT_EQ(a.res.body, c.body);
    const std::string* challenge = a.res.headers.Get("WWW-Authenticate");
    EXPECT_EQ(challenge ? *challenge : "", c.challenge);
    EXPECT_EQ(calls, c.body == "reached\n" ? 1 : 0);
    // Each refusal in the table carries a challenge and is reported once; the 405 has none and is
    // not reported.
    EXPECT_EQ(refused.size(), c.challenge.empty() ? 0u : 1u);
    // The user is set once a credential is accepted, whatever the handler then answers: the 405 of
    // /api/auth still names "reader".
    const bool named = c.status != 401 && c.status != 403 && c.authorization && c.path.starts_with("/api/");
    EXPECT_EQ(a.res.user, named ? (*c.authorization == read_ ? "reader" : "writer") : "");
  }

  // Two credentials: refused, whichever comes first.
  http::Request twice;
  twice.method = "DELETE";
  twice.path = twice.target = "/api/todos/1";
  twice.headers.Add("Authorization", write_);
  // The lower-case name shows that fields are matched without regard to case. The first token
  // alone would have allowed this DELETE, so the 400 comes from the second field.
  twice.headers.Add("authorization", read_);
  http::Response res;
  calls = 0;
  EXPECT_EQ(front(res, twice).handler, nullptr);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "more than one Authorization field\n");
  // Open routes never hold a body; guarded ones that pass do.
  http::Request open;
  open.method = "POST";
  open.path = open.target = "/api/health";
  // Only the returned route is examined from here on; no handler runs, and `res` still holds the
  // earlier answer.
  EXPECT_TRUE(front(res, open).ignores_body);
  http::Request write;
  write.method = "POST";
  write.path = write.target = "/api/todos";
  write.headers.Add("Authorization", write_);
  EXPECT_FALSE(front(res, write).ignores_body);
}

}  // namespace
}  // namespace quorrel::server
