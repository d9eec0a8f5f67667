#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/instant.h"
#include "internal/domain/todo.h"
#include "internal/domain/todo_source.h"
#include "internal/port/id_generator.h"
#include "internal/port/todo_repository.h"

namespace quorrel::usecase {

// The one service between the HTTP handlers and storage. Reads and deletes
// pass straight through; saves validate the title and fill in the defaults
// that make a todo complete. Holds no mutable state: one instance serves all
// requests at once. The repository and generator must outlive it.
class TodoUseCase {
 public:
  using Clock = std::function<base::Instant()>;

  TodoUseCase(port::TodoRepository& repository, port::IDGenerator& id_generator, Clock now);

  [[nodiscard]] base::Result<std::vector<domain::Todo>> ListTodos(const base::Context& ctx) const;
  // Calls `visit` with each todo of ListTodos, in its order, as storage reads
  // them; fails with storage's error or visit's.
  [[nodiscard]] base::Status VisitTodos(const base::Context& ctx, const port::TodoVisitor& visit) const;
  // VisitTodos, unless the list's fingerprint is `known`; see
  // port::TodoRepository::VisitAllIfChanged.
  [[nodiscard]] base::Result<port::ListVisit> VisitTodosIfChanged(const base::Context& ctx, std::string_view known,
                                                                 const port::TodoVisitor& visit) const;
  // nullopt, with no error, when no todo has identifier `id`.
  [[nodiscard]] base::Result<std::optional<domain::Todo>> GetTodo(const base::Context& ctx,
                                                                  std::string_view id) const;
  // Whether a todo was deleted; an unknown identifier is not an error.
  [[nodiscard]] base::Result<bool> DeleteTodo(const base::Context& ctx, std::string_view id) const;

  // A save, and whether it stored the todo as a new one.
  struct SavedTodo {
    domain::Todo todo{};  // the record passed to storage
    // Whether no todo had the identifier: storage then holds `todo` itself
    // (in whole seconds). Otherwise the stored todo kept its own creation
    // time, unknown here. Always true of a minted identifier, which never
    // replaces a stored todo.
    bool inserted = false;
  };

  // Validates `todo`, then fills in, from one clock reading: an identifier
  // when it has none, the creation time when zero, the sort order when 0 (the
  // save time in Unix milliseconds), and always the update time. Returns the
  // todo exactly as stored. A todo with an identifier of its own replaces the
  // stored one; one whose identifier was minted never does: when another todo
  // holds that identifier already, the todo is stored under a new one. Fails
  // with ErrEmptyTitle before anything else happens, or with the generator's
  // or repository's error. Tells whether the save stored a new todo.
  [[nodiscard]] base::Result<SavedTodo> SaveTodo(const base::Context& ctx, domain::Todo todo) const;

  // Stores the batch `todos`, all or none, without holding it at once. It
  // is read first to the end to validate every title: an element with a
  // blank title stops the batch with ErrEmptyTitle before anything is minted
  // or stored. Then storage reads it again, a chunk at a time, in one
  // transaction, each element completed as it comes, with one clock reading
  // for the whole batch: an identifier when it has none, the creation time
  // when zero, the sort order when 0 (its position, counted from 1), and
  // always the update time. Minted identifiers are treated as SaveTodo treats
  // them. Fails with the source's, the generator's or the repository's error.
  [[nodiscard]] base::Status SaveAllTodos(const base::Context& ctx, domain::TodoSource& todos) const;

  // A save together with the form storage keeps it in.
  struct StoredTodo {
    domain::Todo saved{};   // as SaveTodo returns it: the record passed to storage
    domain::Todo stored{};  // as a later GetTodo returns it
  };

  // SaveTodo, made only when `holds` accepts the todo stored under the same
  // identifier; the check and the save are one transaction. Fails with
  // ErrPreconditionFailed when `holds` refuses, having stored nothing.
  [[nodiscard]] base::Result<StoredTodo> SaveTodoIf(const base::Context& ctx, domain::Todo todo,
                                                    const port::TodoPrecondition& holds) const;

  // SaveAllTodos, made only when `holds` accepts the whole stored list; the
  // check and the batch are one transaction. Fails with ErrPreconditionFailed
  // when `holds` refuses, having stored nothing.
  [[nodiscard]] base::Status SaveAllTodosIf(const base::Context& ctx, domain::TodoSource& todos,
                                            const port::ListPrecondition& holds) const;

 private:
  // The defaults of a single save, from one clock reading.
  [[nodiscard]] base::Status complete(const base::Context& ctx, domain::Todo& todo) const;

  port::TodoRepository& repository_;
  port::IDGenerator& id_generator_;
  Clock now_;
  port::MintID mint_;  // asks id_generator_ again
};

std::unique_ptr<TodoUseCase> NewTodoUseCase(port::TodoRepository& repository,
                                            port::IDGenerator& id_generator, TodoUseCase::Clock now);

}  // namespace quorrel::usecase
