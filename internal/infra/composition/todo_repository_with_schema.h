#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/port/todo_repository.h"

namespace quorrel::composition {

// A todo repository that can also create or migrate its own storage.
class TodoRepositoryWithSchema : public port::TodoRepository {
 public:
  // Creates the storage when it is missing and brings an older layout up to
  // date. Running it again changes nothing.
  [[nodiscard]] virtual base::Status EnsureSchema(const base::Context& ctx) = 0;
};

}  // namespace quorrel::composition
