#pragma once

#include <functional>
#include <memory>

#include "internal/handler/todo_handler.h"
#include "internal/handler/trash_handler.h"
#include "internal/platform/auth/authenticator.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/router.h"

namespace quorrel::server {

// The fields that let any origin call the API, for every answer the server
// sends (ServerOptions::headers). With access control on, scripts may also
// send Authorization and read WWW-Authenticate.
platform::http::HeaderMap corsFields(bool access_control = false);

// The CORS wrapper: answers every OPTIONS request (a preflight) with 204
// itself; everything else goes to `router`. The CORS fields themselves
// (corsFields) the server writes on every answer, rendered once.
platform::http::Front withCORS(std::shared_ptr<const platform::http::Router> router);

// Whether requests routed by `pattern` need a credential: the todos, the
// trash and /api/auth; never /api/health, preflights or the web application.
bool guarded(std::string_view pattern) noexcept;

// Lets through `next`'s routes that are not guarded. A guarded one needs
// `Authorization: Bearer <token>` that `auth` accepts, with the write scope
// for any method but GET and HEAD on the todos; else it is answered in the
// plain-text error form, `on_refusal` (when set) is told why, and its
// handler does not run:
//   401 "missing bearer token"   WWW-Authenticate: Bearer
//   401 "invalid token"          WWW-Authenticate: Bearer error="invalid_token"
//   401 "token expired"          WWW-Authenticate: Bearer error="invalid_token"
//   403 "insufficient scope"     WWW-Authenticate: Bearer error="insufficient_scope"
// A guarded request with more than one Authorization field gets 400 "more
// than one Authorization field". An accepted request's answer carries the
// credential's name for the access log (Response::user). The routes that
// are not guarded ignore request bodies (Route::ignores_body), so that no
// anonymous body is held. The server calls the front at a request's head,
// so a refused request's body is never read. A signed token whose
// signature is still to be checked is checked by the route's admission
// check (Route::admit), off the I/O threads; the rest is decided at once.
// `auth` must outlive the front.
platform::http::Front withAccessControl(platform::http::Front next, const platform::auth::Authenticator& auth,
                                        std::function<void(platform::auth::Refusal)> on_refusal = {});

// Registers /api/auth, which tells a client its credential:
// 200 {"name":"<name>","scope":"read"|"write"} to GET and HEAD, 405 to other
// methods. Behind withAccessControl, which refuses a request without one.
// `auth` must outlive the router.
void registerAuthRoute(platform::http::Router& router, const platform::auth::Authenticator& auth);

// Answers any method with 200 {"status":"ok"}; never touches the database.
void handleHealth(platform::http::Response& res, const platform::http::Request& req);

// Registers /api/health, /api/todos, /api/todos/batch and /api/todos/, in
// that order. `todos` must outlive the router.
void registerAPIRoutes(platform::http::Router& router, const handler::TodoHandler& todos);

// Registers /api/trash (the list of deleted todos) and /api/trash/restore,
// both exact paths: an identifier may hold '/', so none follows one. Behind
// withAccessControl, listing needs the read scope and restoring the write
// scope. `trash` must outlive the router.
void registerTrashRoutes(platform::http::Router& router, const handler::TrashHandler& trash);

}  // namespace quorrel::server
