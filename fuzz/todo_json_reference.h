#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/todo.h"
#include "internal/domain/todo_json.h"

// The readers of domain/todo_json as a document-tree implementation: the
// body parsed into a Boost.JSON value, then the todos read from the value.
// Slow and memory-hungry, kept only as the fuzzers' reference.
namespace quorrel::fuzz::reference {

[[nodiscard]] base::Result<domain::Todo> ReadTodoJSON(std::string_view body);
[[nodiscard]] base::Result<std::vector<domain::Todo>> ReadTodoBatchJSON(std::string_view body);

}  // namespace quorrel::fuzz::reference
