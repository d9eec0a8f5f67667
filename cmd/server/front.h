#pragma once

#include <memory>

#include "internal/handler/todo_handler.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/router.h"

namespace quorrel::server {

// Sets the three headers that let any origin call the API.
void setCORSHeaders(platform::http::HeaderMap& headers);

// Puts the CORS headers on every answer and answers every OPTIONS request
// (a preflight) with 204 itself; everything else goes to `router`.
platform::http::Front withCORS(std::shared_ptr<const platform::http::Router> router);

// Answers any method with 200 {"status":"ok"}; never touches the database.
void handleHealth(platform::http::Response& res, const platform::http::Request& req);

// Registers /api/health, /api/todos, /api/todos/batch and /api/todos/, in
// that order. `todos` must outlive the router.
void registerAPIRoutes(platform::http::Router& router, const handler::TodoHandler& todos);

}  // namespace quorrel::server
