#include "internal/handler/todo_handler.h"

#include <string_view>

#include "internal/domain/todo_json.h"

namespace quorrel::handler {

namespace http = platform::http;

namespace {

constexpr std::string_view kItemPrefix = "/api/todos/";

void setJSONContentType(http::Response& res) { res.headers.Set("Content-Type", "application/json"); }

void methodNotAllowed(http::Response& res) { http::WriteError(res, 405, "method not allowed"); }

void writeTodo(http::Response& res, const domain::Todo& todo) {
  std::string body;
  body.reserve(256 + todo.title.size() + todo.content.size());
  domain::AppendTodoJSON(body, todo);
  http::WriteJSON(res, 200, std::move(body));
}

// A blank title is the client's fault (400); anything else is ours (500).
void writeSaveError(http::Response& res, const base::Error& err) {
  http::WriteError(res, base::Is(err, domain::ErrEmptyTitle()) ? 400 : 500, err.text());
}

}  // namespace

std::unique_ptr<TodoHandler> NewTodoHandler(const usecase::TodoUseCase& use_case) {
  return std::make_unique<TodoHandler>(use_case);
}

void TodoHandler::HandleTodos(http::Response& res, const http::Request& req) const {
  setJSONContentType(res);
  if (req.method == "GET") {
    auto todos = use_case_.ListTodos(req.ctx);
    if (!todos) return http::WriteError(res, 500, todos.error().text());
    std::string body;
    domain::AppendTodosJSON(body, *todos);
    return http::WriteJSON(res, 200, std::move(body));
  }
  if (req.method == "POST") {
    auto todo = domain::ReadTodoJSON(req.body);
    if (!todo) return http::WriteError(res, 400, todo.error().text());
    auto saved = use_case_.SaveTodo(req.ctx, std::move(*todo));
    if (!saved) return writeSaveError(res, saved.error());
    return writeTodo(res, *saved);
  }
  methodNotAllowed(res);
}

void TodoHandler::HandleTodoBatch(http::Response& res, const http::Request& req) const {
  setJSONContentType(res);
  if (req.method != "PUT") return methodNotAllowed(res);
  auto todos = domain::ReadTodoBatchJSON(req.body);
  if (!todos) return http::WriteError(res, 400, todos.error().text());
  if (auto st = use_case_.SaveAllTodos(req.ctx, *todos); !st) return writeSaveError(res, st.error());
  http::WriteNoContent(res);
}

void TodoHandler::HandleTodoByID(http::Response& res, const http::Request& req) const {
  setJSONContentType(res);
  std::string_view id = req.path;
  if (id.starts_with(kItemPrefix)) id.remove_prefix(kItemPrefix.size());
  if (id.empty()) return http::WriteError(res, 400, "missing id");

  if (req.method == "GET") {
    auto todo = use_case_.GetTodo(req.ctx, id);
    if (!todo) return http::WriteError(res, 500, todo.error().text());
    if (!todo->has_value()) return http::WriteError(res, 404, "not found");
    return writeTodo(res, **todo);
  }
  if (req.method == "PUT") {
    auto todo = domain::ReadTodoJSON(req.body);
    if (!todo) return http::WriteError(res, 400, todo.error().text());
    // The path names the todo; an identifier in the body is ignored.
    todo->id.assign(id);
    auto saved = use_case_.SaveTodo(req.ctx, std::move(*todo));
    if (!saved) return writeSaveError(res, saved.error());
    return writeTodo(res, *saved);
  }
  if (req.method == "DELETE") {
    auto deleted = use_case_.DeleteTodo(req.ctx, id);
    if (!deleted) return http::WriteError(res, 500, deleted.error().text());
    if (!*deleted) return http::WriteError(res, 404, "not found");
    return http::WriteNoContent(res);
  }
  methodNotAllowed(res);
}

}  // namespace quorrel::handler
