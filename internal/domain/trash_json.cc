#include "internal/domain/trash_json.h"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <unordered_set>

#include "internal/domain/todo_json.h"
#include "internal/platform/json/writer.h"

namespace quorrel::domain {

namespace json = boost::json;
namespace pj = platform::json;

namespace {

base::Error invalid(std::string text) { return base::Error(JSONErrc::kInvalid, std::move(text)); }

void appendIDs(std::string& out, const std::vector<std::string>& ids) {
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out.push_back(',');
    pj::AppendString(out, ids[i]);
  }
  out.push_back(']');
}

}  // namespace

void AppendDeletedTodoJSON(std::string& out, const DeletedTodo& deleted) {
  AppendTodoJSON(out, deleted.todo);
  out.pop_back();  // the todo's closing brace: the trash's members follow
  out.append(",\"deletedAt\":\"");
  base::AppendRFC3339(out, deleted.deleted_at);
  out.append("\",\"deletedBy\":");
  if (deleted.deleted_by.empty()) {
    out.append("null");
  } else {
    pj::AppendString(out, deleted.deleted_by);
  }
  out.push_back('}');
}

void AppendRestoreOutcomeJSON(std::string& out, const RestoreOutcome& outcome) {
  out.append("{\"restored\":");
  AppendTodosJSON(out, outcome.restored);
  out.append(",\"missing\":");
  appendIDs(out, outcome.missing);
  out.append(",\"taken\":");
  appendIDs(out, outcome.taken);
  out.push_back('}');
}

base::Result<std::vector<std::string>> ReadRestoreRequestJSON(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' ||
                                 body[start] == '\r')) {
    ++start;
  }
  if (start == body.size()) return std::unexpected(invalid("EOF"));
  json::parse_options options;
  options.max_depth = 32;
  json::parser parser(json::storage_ptr(), options);
  json::error_code ec;
  // Stops at the end of the first value, so bytes after it are ignored. A value cut short sets
  // `ec` here, so release() below is reached only with a complete value.
  parser.write_some(body.data() + start, body.size() - start, ec);
  if (ec) return std::unexpected(invalid("invalid JSON: " + ec.message()));
  const json::value value = parser.release();
  const json::object* object = value.if_object();
  if (object == nullptr) return std::unexpected(invalid("want an object with an \"ids\" array"));
  const json::value* ids = object->if_contains("ids");
  if (ids == nullptr || !ids->is_array() || ids->as_array().empty()) {
    return std::unexpected(invalid("\"ids\" must be an array of one or more identifiers"));
  }
  const json::array& list = ids->as_array();
  // Counted before duplicates are dropped, so repeats use up the limit too.
  if (list.size() > kMaxRestoreIDs) {
    std::string text = "\"ids\" may name at most ";
    pj::AppendInt(text, static_cast<int64_t>(kMaxRestoreIDs));
    return std::unexpected(invalid(text + " identifiers"));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(list.size());
  for (const json::value& id : list) {
    const json::string* text = id.if_string();
    if (text == nullptr || text->empty()) {
      return std::unexpected(invalid("\"ids\" must hold non-empty strings"));
    }
    // The views in `seen` point into the strings of `value`, which must stay alive and unchanged
    // during the loop. A repeat keeps its first place: ["a","b","a"] gives a, b.
    if (seen.insert(std::string_view(*text)).second) out.emplace_back(*text);
  }
  return out;
}

}  // namespace quorrel::domain
