#include "cmd/server/front.h"

#include <strings.h>

#include <algorithm>

#include "internal/platform/json/writer.h"

namespace quorrel::server {

namespace http = platform::http;
namespace auth = platform::auth;

namespace {

constexpr std::string_view kTodosPattern = "/api/todos";
constexpr std::string_view kAuthPattern = "/api/auth";
constexpr std::string_view kTrashPattern = "/api/trash";
constexpr std::string_view kRestorePattern = "/api/trash/restore";

// Decides which methods the read scope covers. Others, PATCH and unknown ones included, count as
// writes.
bool readsOnly(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Writes the whole answer to a refused request. Invalid and expired tokens share the challenge
// `invalid_token` and differ in the body alone. A missing scope is 403, not 401, because the
// credential itself was accepted.
void refuse(http::Response& res, auth::Refusal refusal) {
  switch (refusal) {
    case auth::Refusal::kMissing:
      res.headers.Set("WWW-Authenticate", "Bearer");
      return http::WriteError(res, 401, "missing bearer token");
    case auth::Refusal::kInvalid:
      res.headers.Set("WWW-Authenticate", R"(Bearer error="invalid_token")");
      return http::WriteError(res, 401, "invalid token");
    case auth::Refusal::kExpired:
      res.headers.Set("WWW-Authenticate", R"(Bearer error="invalid_token")");
      return http::WriteError(res, 401, "token expired");
    case auth::Refusal::kScope:
      res.headers.Set("WWW-Authenticate", R"(Bearer error="insufficient_scope")");
      return http::WriteError(res, 403, "insufficient scope");
  }
}

// The scope a guarded route needs for `method`. /api/auth only reads.
auth::Scope neededScope(std::string_view pattern, std::string_view method) {
  // On /api/auth a POST asks for the read scope too, so a reader gets the 405 of its handler and
  // not a 403 about scope.
  return readsOnly(method) || pattern == kAuthPattern ? auth::Scope::kRead : auth::Scope::kWrite;
}

}  // namespace

http::HeaderMap corsFields(bool access_control) {
  http::HeaderMap headers;
  headers.Set("Access-Control-Allow-Origin", "*");
  headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  // Conditional requests from scripts of other origins: the preflight must
  // allow the two fields, and scripts may only read ETag once exposed.
  if (access_control) {
    headers.Set("Access-Control-Allow-Headers", "Content-Type, If-Match, If-None-Match, Authorization");
    headers.Set("Access-Control-Expose-Headers", "ETag, WWW-Authenticate");
  } else {
    headers.Set("Access-Control-Allow-Headers", "Content-Type, If-Match, If-None-Match");
    headers.Set("Access-Control-Expose-Headers", "ETag");
  }
  return headers;
}

http::Front withCORS(std::shared_ptr<const http::Router> router) {
  static const http::HandlerFunc kPreflight = [](http::Response& res, const http::Request&) {
    http::WriteNoContent(res);
  };
  return [router = std::move(router)](http::Response&, const http::Request& req) {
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
  // A client polling an unchanged list is answered from the list this
  // process keeps, on the I/O thread.
  router.Handle(
      "/api/todos", [&todos](http::Response& res, const http::Request& req) { todos.HandleTodos(res, req); },
      [&todos](http::Response& res, const http::Request& req) { return todos.AnswerUnchangedList(res, req); });
  router.Handle(
      "/api/todos/batch",
      [&todos](http::Response& res, const http::Request& req) { todos.HandleTodoBatch(res, req); },
      Execution::kBlocking);
  router.Handle(
      "/api/todos/",
      [&todos](http::Response& res, const http::Request& req) { todos.HandleTodoByID(res, req); },
      Execution::kBlocking);
}

void registerTrashRoutes(http::Router& router, const handler::TrashHandler& trash) {
  router.Handle(
      std::string(kTrashPattern),
      [&trash](http::Response& res, const http::Request& req) { trash.HandleTrash(res, req); },
      http::Execution::kBlocking);
  router.Handle(
      std::string(kRestorePattern),
      [&trash](http::Response& res, const http::Request& req) { trash.HandleRestore(res, req); },
      http::Execution::kBlocking);
}

bool guarded(std::string_view pattern) noexcept {
  return pattern == kAuthPattern || pattern == kTrashPattern || pattern == kRestorePattern || (pattern.starts_with(kTodosPattern) &&
                                     (pattern.size() == kTodosPattern.size() || pattern[kTodosPattern.size()] == '/'));
}

http::Front withAccessControl(http::Front next, const auth::Authenticator& authenticator,
                              std::function<void(auth::Refusal)> on_refusal) {
  // Decides a guarded request: true when it may go on, else it is answered.
  auto decide = [&authenticator, on_refusal = std::move(on_refusal)](http::Response& res, const http::Request& req,
                                                                     auth::Scope needed) {
    const auto identity = authenticator.Authenticate(req.headers.Get("Authorization"), needed);
    if (identity) {
      res.user = identity->name;
      // A stream lasts: it asks again, with the same credential, for as
      // long as it is open.
      if (handler::ListFeed::Wants(req)) {
        res.still_authorized = [&authenticator, header = *req.headers.Get("Authorization"), needed] {
          return authenticator.Authenticate(&header, needed).has_value();
        };
      }
      return true;
    }
    if (on_refusal) on_refusal(identity.error());
    refuse(res, identity.error());
    return false;
  };
  // The same, off the I/O threads, for credentials whose signature is to
  // be checked.
  auto admit_read = std::make_shared<const http::AdmitFunc>(
      [decide](http::Response& res, const http::Request& req) { return decide(res, req, auth::Scope::kRead); });
  auto admit_write = std::make_shared<const http::AdmitFunc>(
      [decide](http::Response& res, const http::Request& req) { return decide(res, req, auth::Scope::kWrite); });
  return [next = std::move(next), &authenticator, decide, admit_read, admit_write](http::Response& res,
                                                                                    const http::Request& req) {
    http::Route route = next(res, req);
    if (route.handler == nullptr) return route;
    if (!guarded(route.pattern)) {
      // Nothing open to anonymous clients reads a body: theirs never takes
      // the room of signed-in ones.
      route.ignores_body = true;
      return route;
    }
    // Readers that take the first of two credentials and those that take the
    // last would disagree on who asks.
    const auto& fields = req.headers.items();
    if (std::count_if(fields.begin(), fields.end(), [](const http::Header& h) {
          return h.name.size() == 13 && strcasecmp(h.name.c_str(), "Authorization") == 0;
        }) > 1) {
      http::WriteError(res, 400, "more than one Authorization field");
      return http::Route{.handler = nullptr, .execution = http::Execution::kInline, .pattern = route.pattern};
    }
    const auth::Scope needed = neededScope(route.pattern, req.method);
    if (authenticator.NeedsSignatureCheck(req.headers.Get("Authorization"))) {
      route.admit = needed == auth::Scope::kRead ? admit_read.get() : admit_write.get();
      return route;
    }
    if (decide(res, req, needed)) return route;
    // Answered here; the pattern stays, so that the refusal counts under its route.
    return http::Route{.handler = nullptr, .execution = http::Execution::kInline, .pattern = route.pattern};
  };
}

void registerAuthRoute(http::Router& router, const auth::Authenticator& authenticator) {
  router.Handle(
      std::string(kAuthPattern),
      [&authenticator](http::Response& res, const http::Request& req) {
        // Comes after the guard, so a POST without a credential gets 401 and one with a valid
        // credential 405.
        if (!readsOnly(req.method)) return http::WriteError(res, 405, "method not allowed");
        const auto identity = authenticator.Authenticate(req.headers.Get("Authorization"), auth::Scope::kRead);
        // The guard let the request through; a reload in between may have
        // taken its credential away.
        if (!identity) return refuse(res, identity.error());
        std::string body = "{\"name\":";
        // AppendString adds the quotes around the value; the pieces around it supply the rest of
        // the object.
        platform::json::AppendString(body, identity->name);
        body += ",\"scope\":";
        platform::json::AppendString(body, auth::ScopeName(identity->scope));
        body += '}';
        res.headers.Set("Content-Type", "application/json");
        // The answer depends on the credential sent, so no cache may keep it for another client.
        res.headers.Set("Cache-Control", "no-store");
        http::WriteJSON(res, 200, std::move(body));
      },
      http::Execution::kInline);
}

}  // namespace quorrel::server
