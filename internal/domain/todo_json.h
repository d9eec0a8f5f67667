#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/todo.h"
#include "internal/domain/todo_source.h"

namespace quorrel::domain {

// Appends the JSON object of `todo`: all eight members in the order id,
// title, completed, dueAt, content, sortOrder, createdAt, updatedAt; dueAt is
// null when absent; instants in RFC 3339; strings HTML-safe. Compact, with no
// line feed.
void AppendTodoJSON(std::string& out, const Todo& todo);
// Appends a JSON array of todos.
void AppendTodosJSON(std::string& out, std::span<const Todo> todos);

// Reads the first JSON value of `body` as a todo; anything after it is
// ignored. Member names match exactly or else ignoring letter case; other
// members are ignored; null leaves a field at its zero value. Fails with the
// reader's message: "EOF" for an empty body, or a text naming the syntax
// error or the member whose type does not fit.
[[nodiscard]] base::Result<Todo> ReadTodoJSON(std::string_view body);

// Reads the first JSON value of `body` as a batch: an object whose "todos"
// member holds an array of todos. A missing or null "todos" is an empty list.
// Both readers turn the body into todos as they parse it, without a document
// tree, and take the same members a JSON object would keep: a repeated name
// keeps its first place and its last value, and the last "todos" member (by
// place, of any case) is the list. A syntax error anywhere in the value is
// reported before a value whose type does not fit. Reads through
// TodoBatchReader.
[[nodiscard]] base::Result<std::vector<Todo>> ReadTodoBatchJSON(std::string_view body);

// A batch body read as ReadTodoBatchJSON reads it, a chunk at a time: Open
// parses the whole body once, keeping no todo, and fails as
// ReadTodoBatchJSON would; Next then parses it again from the start, handing
// out the todos of the list a few thousand at a time. The body is not
// copied: it must outlive the reader. Not thread-safe.
class TodoBatchReader final : public TodoSource {
 public:
  // Todos per chunk, at least; a chunk ends with the piece of body given to
  // the parser at once (64 KiB) in which the count is reached.
  static constexpr std::size_t kChunkTodos = 4096;
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  // `piece_bytes` other than kPieceBytes are for tests of the parser's
  // resumption between pieces.
  [[nodiscard]] static base::Result<std::unique_ptr<TodoBatchReader>> Open(std::string_view body,
                                                                          std::size_t piece_bytes = kPieceBytes);
  ~TodoBatchReader() override;

  void Rewind() override;
  // Fails only when the body read differently than when it was opened.
  [[nodiscard]] base::Status Next(std::vector<Todo>& chunk) override;

 private:
  struct Pass;

  TodoBatchReader(std::string_view body, std::size_t start, std::size_t list, std::size_t piece_bytes);

  const std::string_view body_;
  const std::size_t start_;  // where the value begins, after white space
  const std::size_t piece_bytes_;
  const std::size_t list_;   // which list member (from 1) the batch's list is; 0: none
  std::unique_ptr<Pass> pass_;
};

enum class JSONErrc {
  kInvalid = 1,
};
const std::error_category& JSONCategory() noexcept;
inline std::error_code make_error_code(JSONErrc e) noexcept {
  return {static_cast<int>(e), JSONCategory()};
}

}  // namespace quorrel::domain

template <>
struct std::is_error_code_enum<quorrel::domain::JSONErrc> : std::true_type {};
