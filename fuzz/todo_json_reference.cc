// The todo readers as they were when they built a Boost.JSON document first
// and then read the todos from it: the reference that the streaming readers
// must match, outcome for outcome and text for text.

#include "fuzz/todo_json_reference.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <charconv>

#include "internal/platform/json/writer.h"

namespace quorrel::fuzz::reference {

namespace json = boost::json;
namespace pj = platform::json;
using domain::Todo;

namespace {

// Deep enough for any todo and anything a client nests in ignored members;
// shallow enough that a hostile body can't exhaust the stack.
constexpr std::size_t kMaxDepth = 512;

// Every failure of both readers is built here, so they all carry kInvalid and differ only in their
// text.
base::Error invalid(std::string text) { return base::Error(domain::JSONErrc::kInvalid, std::move(text)); }

// Signed, unsigned and floating values all fall to the default and are reported as "number".
const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
    default: return "number";
  }
}

std::string numberText(const json::value& v) {
  // 32 bytes hold the longest result, about 24 characters for a double such as
  // -2.2250738585072014e-308, so to_chars can't run out of room and its error needs no check.
  char buf[32];
  std::to_chars_result r{};
  // The parser stores an integer as uint64 only when it is too large for int64, so both kinds must
  // be tried before the value is taken as a double.
  if (v.is_uint64()) r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
  else if (v.is_int64()) r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
  else r = std::to_chars(buf, buf + sizeof buf, v.get_double());
  return std::string(buf, r.ptr);
}

base::Error mismatch(const json::value& v, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += kindName(v);
  if (v.is_number()) text.append(" ").append(numberText(v));
  text.append(" into todo field ").append(field).append(" of type ").append(type);
  return invalid(std::move(text));
}

// ASCII letters compare without case; so do the Kelvin sign and the long s,
// which fold to 'k' and 's'.
bool equalFold(std::string_view key, std::string_view name) {
  // Walks `name` one letter at a time while `i` moves through `key` by one, two or three bytes, so
  // the lengths can't be compared up front. `name` must be lower-case ASCII letters.
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Since `want` is a lower-case letter,
      // only that letter in either case can match.
      if ((c | 0x20) != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  // Bytes left over mean the key is longer than the name, as "ids" is for "id".
  return i == key.size();
}

// The order is that of kNames and kFolded, because values are cast to and from their indexes.
// kNone stays last, one past the end of both arrays.
enum class Field { kID, kTitle, kCompleted, kDueAt, kContent, kSortOrder, kCreatedAt, kUpdatedAt, kNone };

constexpr std::string_view kNames[] = {"id",      "title",     "completed", "dueAt",
                                       "content", "sortOrder", "createdAt", "updatedAt"};
// The same names in lower case, for matching without case.
constexpr std::string_view kFolded[] = {"id",      "title",     "completed", "dueat",
                                        "content", "sortorder", "createdat", "updatedat"};

// An exact match is tried before the folded one. No two folded names are equal, so the first hit
// is the only one possible.
Field fieldOf(std::string_view key) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (key == kNames[i]) return static_cast<Field>(i);
  }
  for (size_t i = 0; i < std::size(kFolded); ++i) {
    if (equalFold(key, kFolded[i])) return static_cast<Field>(i);
  }
  return Field::kNone;
}

base::Status readString(const json::value& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return std::unexpected(mismatch(v, field, "string"));
  const json::string& s = v.get_string();
  out.assign(s.data(), s.size());
  return {};
}

// `out` is written only after the parse succeeds; the failure text quotes the input as a JSON
// string.
base::Status readInstant(const json::value& v, std::string_view field, base::Instant& out) {
  if (!v.is_string()) return std::unexpected(mismatch(v, field, "time"));
  const json::string& s = v.get_string();
  auto t = base::ParseRFC3339(std::string_view(s.data(), s.size()));
  if (!t) {
    std::string text = "json: cannot parse ";
    pj::AppendString(text, std::string_view(s.data(), s.size()));
    text.append(" as an RFC 3339 time for todo field ").append(field);
    return std::unexpected(invalid(std::move(text)));
  }
  out = *t;
  return {};
}

base::Status readMember(Field f, const json::value& v, Todo& todo) {
  if (v.is_null()) return {};  // null leaves the field as it is
  const std::string_view name = kNames[static_cast<size_t>(f)];
  switch (f) {
    case Field::kID: return readString(v, name, todo.id);
    case Field::kTitle: return readString(v, name, todo.title);
    case Field::kContent: return readString(v, name, todo.content);
    // Unlike createdAt and updatedAt, the due date is kept as the text given and is not checked as
    // a time.
    case Field::kDueAt: {
      std::string due;
      if (auto st = readString(v, name, due); !st) return st;
      todo.due_at = std::move(due);
      return {};
    }
    case Field::kCompleted:
      if (!v.is_bool()) return std::unexpected(mismatch(v, name, "bool"));
      todo.completed = v.get_bool();
      return {};
    case Field::kSortOrder:
      // Only integers within int64 pass: 1.0 and 1e2 parse as doubles, and 9223372036854775808 as
      // uint64, so all three are mismatches.
      if (!v.is_int64()) return std::unexpected(mismatch(v, name, "int64"));
      todo.sort_order = v.get_int64();
      return {};
    case Field::kCreatedAt: return readInstant(v, name, todo.created_at);
    case Field::kUpdatedAt: return readInstant(v, name, todo.updated_at);
    case Field::kNone: return {};
  }
  return {};
}

base::Result<Todo> todoFromValue(const json::value& v) {
  Todo todo;
  if (v.is_null()) return todo;
  if (!v.is_object()) {
    return std::unexpected(invalid(std::string("json: cannot unmarshal ") + kindName(v) + " into a todo"));
  }
  // Keys that differ only in case are separate members here, so {"title":"a","TITLE":"b"} sets the
  // title twice and ends with "b". A later null does not undo an earlier value. The first bad
  // member ends the read.
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const Field f = fieldOf(key);
    if (f == Field::kNone) continue;
    if (auto st = readMember(f, member.value(), todo); !st) return std::unexpected(st.error());
  }
  return todo;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses the first JSON value of `body` into a value that lives in `resource`.
base::Result<json::value> parseFirst(std::string_view body, json::monotonic_resource& resource) {
  size_t start = 0;
  while (start < body.size() && isJSONSpace(body[start])) ++start;
  // A body that is empty or all whitespace gives "EOF"; one that breaks off inside a value gives
  // "unexpected EOF" below.
  if (start == body.size()) return std::unexpected(invalid("EOF"));

  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  json::stream_parser p(json::storage_ptr(&resource), opts);
  json::error_code ec;
  // write_some stops after the first complete value, so whatever follows it is ignored and not an
  // error.
  const size_t used = p.write_some(body.data() + start, body.size() - start, ec);
  // A bare number such as 12 is not done at the end of the input, since more digits could follow;
  // finish completes it. For a value cut short, such as {"id":, it reports incomplete.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (ec == json::error::incomplete || ec == json::error::extra_data) {
      return std::unexpected(invalid("unexpected EOF"));
    }
    std::string text = "invalid JSON at offset ";
    // Adding `start` makes the offset count from the beginning of the body, skipped whitespace
    // included.
    pj::AppendInt(text, static_cast<int64_t>(start + used));
    text.append(": ").append(ec.message());
    return std::unexpected(invalid(std::move(text)));
  }
  return p.release();
}

}  // namespace

base::Result<Todo> ReadTodoJSON(std::string_view body) {
  unsigned char buf[4096];
  // Begins with the stack buffer and takes heap memory only when that is used up. Declared before
  // `v`, so it is destroyed after it.
  json::monotonic_resource resource(buf, sizeof buf);
  auto v = parseFirst(body, resource);
  if (!v) return std::unexpected(v.error());
  return todoFromValue(*v);
}

base::Result<std::vector<Todo>> ReadTodoBatchJSON(std::string_view body) {
  unsigned char buf[16384];
  json::monotonic_resource resource(buf, sizeof buf);
  auto v = parseFirst(body, resource);
  if (!v) return std::unexpected(v.error());
  std::vector<Todo> todos;
  if (v->is_null()) return todos;
  if (!v->is_object()) {
    return std::unexpected(
        invalid(std::string("json: cannot unmarshal ") + kindName(*v) + " into a todo batch"));
  }
  // Later members win, as for the members of a todo.
  const json::value* list = nullptr;
  for (const auto& member : v->get_object()) {
    if (equalFold(std::string_view(member.key().data(), member.key().size()), "todos")) {
      list = &member.value();
    }
  }
  if (list == nullptr || list->is_null()) return todos;
  if (!list->is_array()) {
    return std::unexpected(invalid(std::string("json: cannot unmarshal ") + kindName(*list) +
                                   " into batch field todos of type []todo"));
  }
  todos.reserve(list->get_array().size());
  // One bad item fails the whole batch, with that item's error and no partial list.
  for (const json::value& item : list->get_array()) {
    auto todo = todoFromValue(item);
    if (!todo) return std::unexpected(todo.error());
    todos.push_back(std::move(*todo));
  }
  return todos;
}

}  // namespace quorrel::fuzz::reference
