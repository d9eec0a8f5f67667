#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/domain/todo.h"

namespace quorrel::port {

// Storage of todos. Implementations are shared by all requests and must be
// safe for concurrent use. Every operation takes the caller's context first
// and stops, failing with the context's error, once it ends.
class TodoRepository {
 public:
  virtual ~TodoRepository() = default;

  // Deletes the todo with identifier `id`. Returns whether one was deleted;
  // an unknown identifier is not an error.
  [[nodiscard]] virtual base::Result<bool> Delete(const base::Context& ctx, std::string_view id) = 0;

  // Returns every todo in display order: ascending sort order, then newer
  // creation time first. An empty table gives an empty list.
  [[nodiscard]] virtual base::Result<std::vector<domain::Todo>> FindAll(const base::Context& ctx) = 0;

  // Returns the todo with identifier `id`, or nullopt (and no error) when
  // there is none.
  [[nodiscard]] virtual base::Result<std::optional<domain::Todo>> FindByID(const base::Context& ctx,
                                                                           std::string_view id) = 0;

  // Inserts `todo`, or updates the stored todo with the same identifier; an
  // update keeps the creation time first stored.
  [[nodiscard]] virtual base::Status Save(const base::Context& ctx, const domain::Todo& todo) = 0;

  // Saves every todo of `todos` as Save does, all or none: on failure the
  // table is as it was before the call.
  [[nodiscard]] virtual base::Status SaveAll(const base::Context& ctx,
                                             std::span<const domain::Todo> todos) = 0;
};

}  // namespace quorrel::port
