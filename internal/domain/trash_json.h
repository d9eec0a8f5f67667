#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/deleted_todo.h"

namespace quorrel::domain {

// Appends the JSON object of a deleted todo: the eight members of the todo
// (as AppendTodoJSON writes them), then "deletedAt" (RFC 3339) and
// "deletedBy" (the credential's name, or null when there was none).
void AppendDeletedTodoJSON(std::string& out, const DeletedTodo& deleted);

// Appends {"restored":[todos...],"missing":[ids...],"taken":[ids...]}.
void AppendRestoreOutcomeJSON(std::string& out, const RestoreOutcome& outcome);

// Identifiers a restore request may name at most.
inline constexpr std::size_t kMaxRestoreIDs = 1000;

// Reads the first JSON value of `body` as a restore request: an object
// whose member "ids" is an array of one to kMaxRestoreIDs non-empty strings.
// Repeated identifiers count once, in the place of their first; other
// members are ignored. Fails with a message for people: "EOF" for an empty
// body, the parser's text for a syntax error, else what is wrong with "ids".
[[nodiscard]] base::Result<std::vector<std::string>> ReadRestoreRequestJSON(std::string_view body);

}  // namespace quorrel::domain
