#include "cmd/server/front.h"

namespace quorrel::server {

namespace http = platform::http;

void setCORSHeaders(http::HeaderMap& headers) {
  headers.Set("Access-Control-Allow-Origin", "*");
  headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  // Conditional requests from scripts of other origins: the preflight must
  // allow the two fields, and scripts may only read ETag once exposed.
  headers.Set("Access-Control-Allow-Headers", "Content-Type, If-Match, If-None-Match");
  headers.Set("Access-Control-Expose-Headers", "ETag");
}

http::Front withCORS(std::shared_ptr<const http::Router> router) {
  static const http::HandlerFunc kPreflight = [](http::Response& res, const http::Request&) {
    http::WriteNoContent(res);
  };
  return [router = std::move(router)](http::Response& res, const http::Request& req) {
    setCORSHeaders(res.headers);
    if (req.method == "OPTIONS") return http::Route{&kPreflight, http::Execution::kInline};
    return router->Match(req);
  };
}

void handleHealth(http::Response& res, const http::Request&) {
  res.headers.Set("Content-Type", "application/json");
  http::WriteJSON(res, 200, R"({"status":"ok"})");
}

void registerAPIRoutes(http::Router& router, const handler::TodoHandler& todos) {
  using http::Execution;
  router.Handle("/api/health", handleHealth, Execution::kInline);
  router.Handle(
      "/api/todos",
      [&todos](http::Response& res, const http::Request& req) { todos.HandleTodos(res, req); },
      Execution::kBlocking);
  router.Handle(
      "/api/todos/batch",
      [&todos](http::Response& res, const http::Request& req) { todos.HandleTodoBatch(res, req); },
      Execution::kBlocking);
  router.Handle(
      "/api/todos/",
      [&todos](http::Response& res, const http::Request& req) { todos.HandleTodoByID(res, req); },
      Execution::kBlocking);
}

}  // namespace quorrel::server
