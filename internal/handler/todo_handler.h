#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/platform/http/http.h"
#include "internal/usecase/todo_usecase.h"

namespace quorrel::handler {

// The handlers of the todo routes: they decode requests, call the use cases
// with the request's context and answer in JSON, with 204, or in the
// plain-text error form. Holds no mutable state; one instance serves all
// requests at once. The handlers block on storage: run them where blocking
// is allowed.
class TodoHandler {
 public:
  explicit TodoHandler(const usecase::TodoUseCase& use_case) : use_case_(use_case) {}

  // /api/todos: GET lists every todo; POST creates or, when the body names an
  // existing identifier, updates one.
  void HandleTodos(platform::http::Response& res, const platform::http::Request& req) const;
  // /api/todos/batch: PUT saves {"todos": [...]} all or none; answers 204.
  void HandleTodoBatch(platform::http::Response& res, const platform::http::Request& req) const;
  // /api/todos/ID: GET, PUT (creating the todo when unknown) and DELETE of
  // the todo whose identifier is the rest of the decoded path, unchanged.
  void HandleTodoByID(platform::http::Response& res, const platform::http::Request& req) const;

 private:
  const usecase::TodoUseCase& use_case_;
};

std::unique_ptr<TodoHandler> NewTodoHandler(const usecase::TodoUseCase& use_case);

}  // namespace quorrel::handler
