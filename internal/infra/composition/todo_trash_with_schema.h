#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/port/todo_trash.h"

namespace quorrel::composition {

// A trash that can also create its own storage.
class TodoTrashWithSchema : public port::TodoTrash {
 public:
  // Creates the trash's storage when it is missing; running it again
  // changes nothing. Leaves the todos' own storage as it is.
  [[nodiscard]] virtual base::Status EnsureSchema(const base::Context& ctx) = 0;
};

}  // namespace quorrel::composition
