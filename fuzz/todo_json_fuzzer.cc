// Reads arbitrary bytes as a todo and as a batch of todos. The streaming
// readers must give what the document-tree reference gives: the same todos,
// or a failure with the same text. Whatever reads must write back as
// complete JSON that reads back to the same value and writes to the same
// bytes; whatever fails must fail with an error value.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/todo_json_reference.h"
#include "internal/domain/todo_json.h"

namespace {

using quorrel::fuzz::Check;
using quorrel::fuzz::Printable;
namespace domain = quorrel::domain;

// The written form must be one JSON value with nothing after it.
void checkComplete(const std::string& json) {
  boost::json::error_code ec;
  (void)boost::json::parse(json, ec);
  Check(!ec, "written JSON does not parse as a whole", Printable(json) + "\n" + ec.message());
}

void checkError(const quorrel::base::Error& err) {
  Check(err.code() == domain::JSONErrc::kInvalid, "read error has another code", err.text());
  Check(!err.text().empty(), "read error has no text");
}

template <class T>
void checkSameAsReference(std::string_view body, const quorrel::base::Result<T>& got,
                          const quorrel::base::Result<T>& want) {
  Check(got.has_value() == want.has_value(), "reader and reference disagree on acceptance",
        Printable(body) + "\n" + (got ? "" : got.error().text()) + (want ? "" : want.error().text()));
  if (!got) {
    Check(got.error().text() == want.error().text(), "reader and reference fail differently",
          Printable(body) + "\n" + got.error().text() + "\n" + want.error().text());
    return;
  }
  Check(*got == *want, "reader and reference read different todos", Printable(body));
}

void roundTripTodo(std::string_view body) {
  const auto todo = domain::ReadTodoJSON(body);
  checkSameAsReference(body, todo, quorrel::fuzz::reference::ReadTodoJSON(body));
  if (!todo) {
    checkError(todo.error());
    return;
  }
  std::string written;
  domain::AppendTodoJSON(written, *todo);
  checkComplete(written);
  const auto again = domain::ReadTodoJSON(written);
  Check(again.has_value(), "written todo does not read back",
        Printable(written) + "\n" + (again ? "" : again.error().text()));
  Check(*again == *todo, "todo read back differs", Printable(written));
  std::string rewritten;
  domain::AppendTodoJSON(rewritten, *again);
  Check(rewritten == written, "todo written twice differs", Printable(written) + "\n" + Printable(rewritten));
}

void roundTripBatch(std::string_view body) {
  const auto todos = domain::ReadTodoBatchJSON(body);
  checkSameAsReference(body, todos, quorrel::fuzz::reference::ReadTodoBatchJSON(body));
  if (!todos) {
    checkError(todos.error());
    return;
  }
  // The same todos when the parser gets the body a few bytes at a time and
  // must resume between pieces anywhere.
  auto pieces = domain::TodoBatchReader::Open(body, 1 + body.size() % 13);
  Check(pieces.has_value(), "batch does not open in pieces", Printable(body));
  std::vector<domain::Todo> read;
  for (std::vector<domain::Todo> chunk;;) {
    const auto st = (*pieces)->Next(chunk);
    Check(st.has_value(), "batch read in pieces fails", Printable(body) + "\n" + (st ? "" : st.error().text()));
    if (chunk.empty()) break;
    read.insert(read.end(), chunk.begin(), chunk.end());
  }
  Check(read == *todos, "batch read in pieces differs", Printable(body));
  std::string written = "{\"todos\":";
  domain::AppendTodosJSON(written, *todos);
  written.push_back('}');
  checkComplete(written);
  const auto again = domain::ReadTodoBatchJSON(written);
  Check(again.has_value(), "written batch does not read back",
        Printable(written) + "\n" + (again ? "" : again.error().text()));
  Check(*again == *todos, "batch read back differs", Printable(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = quorrel::fuzz::AsText(data, size);
  roundTripTodo(body);
  roundTripBatch(body);
  return 0;
}
