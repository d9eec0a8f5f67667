#include "internal/usecase/todo_usecase.h"

namespace quorrel::usecase {

TodoUseCase::TodoUseCase(port::TodoRepository& repository, port::IDGenerator& id_generator,
                         Clock now)
    : repository_(repository),
      id_generator_(id_generator),
      now_(std::move(now)),
      mint_([&id_generator](const base::Context& ctx) { return id_generator.NewID(ctx); }) {}

std::unique_ptr<TodoUseCase> NewTodoUseCase(port::TodoRepository& repository,
                                            port::IDGenerator& id_generator, TodoUseCase::Clock now) {
  return std::make_unique<TodoUseCase>(repository, id_generator, std::move(now));
}

base::Result<std::vector<domain::Todo>> TodoUseCase::ListTodos(const base::Context& ctx) const {
  return repository_.FindAll(ctx);
}

base::Status TodoUseCase::VisitTodos(const base::Context& ctx, const port::TodoVisitor& visit) const {
  return repository_.VisitAll(ctx, visit);
}

base::Result<std::optional<domain::Todo>> TodoUseCase::GetTodo(const base::Context& ctx,
                                                               std::string_view id) const {
  return repository_.FindByID(ctx, id);
}

base::Result<bool> TodoUseCase::DeleteTodo(const base::Context& ctx, std::string_view id) const {
  return repository_.Delete(ctx, id);
}

base::Result<domain::Todo> TodoUseCase::SaveTodo(const base::Context& ctx, domain::Todo todo) const {
  const bool minted = todo.id.empty();
  if (auto st = complete(ctx, todo); !st) return std::unexpected(st.error());
  // A minted identifier may be taken by another process: the repository
  // inserts such a todo, minting again, instead of overwriting.
  const base::Status st = minted ? repository_.Save(ctx, todo, mint_) : repository_.Save(ctx, todo);
  if (!st) return std::unexpected(st.error());
  return todo;
}

base::Status TodoUseCase::SaveAllTodos(const base::Context& ctx,
                                       std::vector<domain::Todo>& todos) const {
  std::vector<size_t> minted;
  for (size_t i = 0; i < todos.size(); ++i) {
    if (todos[i].id.empty()) minted.push_back(i);
  }
  if (auto st = completeAll(ctx, todos); !st) return st;
  if (minted.empty()) return repository_.SaveAll(ctx, todos);
  return repository_.SaveAll(ctx, todos, minted, mint_);
}

// Validation comes first: a blank title reads no clock and mints no identifier.
base::Status TodoUseCase::complete(const base::Context& ctx, domain::Todo& todo) const {
  if (auto st = todo.Validate(); !st) return st;
  const base::Instant t = now_();
  if (todo.id.empty()) {
    auto id = id_generator_.NewID(ctx);
    if (!id) return std::unexpected(id.error());
    todo.id = std::move(*id);
  }
  if (todo.created_at.IsZero()) todo.created_at = t;
  if (todo.sort_order == 0) todo.sort_order = t.UnixMilli();
  todo.updated_at = t;
  return {};
}

base::Status TodoUseCase::completeAll(const base::Context& ctx, std::vector<domain::Todo>& todos) const {
  // One clock reading per batch, so all elements share one update time.
  const base::Instant t = now_();
  for (size_t i = 0; i < todos.size(); ++i) {
    domain::Todo& todo = todos[i];
    if (auto st = todo.Validate(); !st) return st;
    if (todo.id.empty()) {
      auto id = id_generator_.NewID(ctx);
      if (!id) return std::unexpected(id.error());
      todo.id = std::move(*id);
    }
    if (todo.created_at.IsZero()) todo.created_at = t;
    if (todo.sort_order == 0) todo.sort_order = static_cast<int64_t>(i) + 1;
    todo.updated_at = t;
  }
  return {};
}

base::Result<TodoUseCase::StoredTodo> TodoUseCase::SaveTodoIf(const base::Context& ctx, domain::Todo todo,
                                                              const port::TodoPrecondition& holds) const {
  if (auto st = complete(ctx, todo); !st) return std::unexpected(st.error());
  auto stored = repository_.SaveIf(ctx, todo, holds);
  if (!stored) return std::unexpected(stored.error());
  return StoredTodo{.saved = std::move(todo), .stored = std::move(*stored)};
}

base::Status TodoUseCase::SaveAllTodosIf(const base::Context& ctx, std::vector<domain::Todo>& todos,
                                         const port::ListPrecondition& holds) const {
  if (auto st = completeAll(ctx, todos); !st) return st;
  return repository_.SaveAllIf(ctx, todos, holds);
}

}  // namespace quorrel::usecase
