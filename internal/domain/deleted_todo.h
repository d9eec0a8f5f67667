#pragma once

#include <string>
#include <vector>

#include "internal/base/instant.h"
#include "internal/domain/todo.h"

namespace quorrel::domain {

// A todo kept in the trash after a deletion: the todo exactly as it was
// stored when it was deleted, when that happened and who did it. A plain
// value.
struct DeletedTodo {
  Todo todo{};
  // In UTC, whole seconds, as storage keeps it.
  base::Instant deleted_at{};
  // The name of the credential that deleted it; empty when access control
  // was off.
  std::string deleted_by{};

  friend bool operator==(const DeletedTodo&, const DeletedTodo&) = default;
};

// What a restore of deleted todos did, identifier by identifier.
struct RestoreOutcome {
  // Back in the list, as stored again: exactly as when deleted.
  std::vector<Todo> restored{};
  // Not in the trash: never deleted, restored already, or kept past the
  // retention and purged.
  std::vector<std::string> missing{};
  // In the trash, but a todo of the list holds the identifier again; left
  // in the trash, and the todo of the list untouched.
  std::vector<std::string> taken{};
};

}  // namespace quorrel::domain
