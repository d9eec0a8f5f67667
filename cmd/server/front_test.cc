#include "cmd/server/front.h"

#include <gtest/gtest.h>

namespace quorrel::server {
namespace {

namespace http = platform::http;

struct Answer {
  http::Response res;
  bool reached_router = false;
};

Answer serve(const http::Front& front, std::string method, std::string path, std::string query = "") {
  http::Request req;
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
  if (route.handler != nullptr) (*route.handler)(a.res, req);
  return a;
}

http::Front frontWithOneRoute(int& calls) {
  auto router = std::make_shared<http::Router>();
  router->Handle("/api/health", handleHealth);
  router->Handle("/api/todos/", [&calls](http::Response& res, const http::Request&) {
    ++calls;
    http::WriteError(res, 418, "item");
  });
  return withCORS(router);
}

TEST(FrontTest, EveryAnswerCarriesCORS) {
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
    if (c.status != 301) {
      EXPECT_EQ(a.res.body, c.body);
    }
    EXPECT_EQ(*a.res.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(*a.res.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(*a.res.headers.Get("Access-Control-Allow-Headers"), "Content-Type, If-Match, If-None-Match");
    EXPECT_EQ(*a.res.headers.Get("Access-Control-Expose-Headers"), "ETag");
    if (!c.location.empty()) {
      ASSERT_NE(a.res.headers.Get("Location"), nullptr);
      EXPECT_EQ(*a.res.headers.Get("Location"), c.location);
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(a.res.headers.Get("Content-Type"), nullptr);
      EXPECT_EQ(calls, 0);
    }
  }
}

}  // namespace
}  // namespace quorrel::server
