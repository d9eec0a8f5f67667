#include "internal/domain/todo_json.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/kind.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>

#include "internal/platform/json/writer.h"

namespace quorrel::domain {

namespace json = boost::json;
namespace pj = platform::json;

namespace {

class JSONCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorrel.json"; }
  std::string message(int) const override { return "invalid JSON"; }
};

// Deep enough for any todo and anything a client nests in ignored members;
// shallow enough that a hostile body can't exhaust the stack.
constexpr std::size_t kMaxDepth = 512;

base::Error invalid(std::string text) { return base::Error(JSONErrc::kInvalid, std::move(text)); }

// ASCII letters compare without case; so do the Kelvin sign and the long s,
// which fold to 'k' and 's'.
bool equalFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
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
  return i == key.size();
}

enum class Field { kID, kTitle, kCompleted, kDueAt, kContent, kSortOrder, kCreatedAt, kUpdatedAt, kNone };

constexpr std::string_view kNames[] = {"id",      "title",     "completed", "dueAt",
                                       "content", "sortOrder", "createdAt", "updatedAt"};
// The same names in lower case, for matching without case.
constexpr std::string_view kFolded[] = {"id",      "title",     "completed", "dueat",
                                        "content", "sortorder", "createdat", "updatedat"};

Field fieldOf(std::string_view key) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (key == kNames[i]) return static_cast<Field>(i);
  }
  for (size_t i = 0; i < std::size(kFolded); ++i) {
    if (equalFold(key, kFolded[i])) return static_cast<Field>(i);
  }
  return Field::kNone;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a JSON value stands for, given where it sits.
enum class Role : unsigned char {
  kBatch,  // the body of a batch
  kList,   // the "todos" member of a batch that may be the one read
  kTodo,   // a todo: the body of a single todo, or an element of the list
  kField,  // the value of a todo member that names a field
  kSkip,   // anything else: checked for syntax only
};

// A member of the todo being read that names a field, with the value it
// last had: as in a JSON object, a repeated name keeps its first place and
// takes its last value.
struct Member {
  std::string key;
  Field field = Field::kNone;
  json::kind kind = json::kind::null;
  bool boolean = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double number = 0;
  std::string text;
};

const char* kindName(json::kind kind) {
  switch (kind) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
    default: return "number";
  }
}

bool isNumber(json::kind kind) {
  return kind == json::kind::int64 || kind == json::kind::uint64 || kind == json::kind::double_;
}

base::Error unmarshal(json::kind kind, std::string_view into) {
  return invalid(std::string("json: cannot unmarshal ") + kindName(kind) + " into " + std::string(into));
}

base::Error mismatch(const Member& m, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += kindName(m.kind);
  if (isNumber(m.kind)) {
    char buf[32];
    std::to_chars_result r{};
    if (m.kind == json::kind::uint64) r = std::to_chars(buf, buf + sizeof buf, m.uint64);
    else if (m.kind == json::kind::int64) r = std::to_chars(buf, buf + sizeof buf, m.int64);
    else r = std::to_chars(buf, buf + sizeof buf, m.number);
    text.append(" ").append(buf, r.ptr);
  }
  text.append(" into todo field ").append(kNames[static_cast<size_t>(m.field)]).append(" of type ").append(type);
  return invalid(std::move(text));
}

base::Status takeString(Member& m, std::string& out) {
  if (m.kind != json::kind::string) return std::unexpected(mismatch(m, "string"));
  out = std::move(m.text);
  return {};
}

base::Status takeInstant(const Member& m, base::Instant& out) {
  if (m.kind != json::kind::string) return std::unexpected(mismatch(m, "time"));
  auto t = base::ParseRFC3339(m.text);
  if (!t) {
    std::string text = "json: cannot parse ";
    pj::AppendString(text, m.text);
    text.append(" as an RFC 3339 time for todo field ").append(kNames[static_cast<size_t>(m.field)]);
    return std::unexpected(invalid(std::move(text)));
  }
  out = *t;
  return {};
}

// Sets the field `m` names; null leaves it as it is.
base::Status apply(Member& m, Todo& todo) {
  if (m.kind == json::kind::null) return {};
  switch (m.field) {
    case Field::kID: return takeString(m, todo.id);
    case Field::kTitle: return takeString(m, todo.title);
    case Field::kContent: return takeString(m, todo.content);
    case Field::kDueAt: {
      std::string due;
      if (auto st = takeString(m, due); !st) return st;
      todo.due_at = std::move(due);
      return {};
    }
    case Field::kCompleted:
      if (m.kind != json::kind::bool_) return std::unexpected(mismatch(m, "bool"));
      todo.completed = m.boolean;
      return {};
    case Field::kSortOrder:
      if (m.kind != json::kind::int64) return std::unexpected(mismatch(m, "int64"));
      todo.sort_order = m.int64;
      return {};
    case Field::kCreatedAt: return takeInstant(m, todo.created_at);
    case Field::kUpdatedAt: return takeInstant(m, todo.updated_at);
    case Field::kNone: return {};
  }
  return {};
}

// The handler of Boost.JSON's basic_parser: turns the parser's events into
// todos as they come, without a document tree. Errors of type are kept, not
// raised: a syntax error anywhere in the value takes precedence, so the
// parse always runs to the end of the value. For a batch, only the "todos"
// member that a JSON object would keep (the last such name, a repeated name
// keeping its first place) is read into todos; and once an element fails,
// the rest of the list is checked for syntax only.
//
// Which member that is, is only known at the end of the batch, so a batch is
// read twice: once keeping no todo, counting the members that may be the
// list (`Lists`, the last of them is the one), then keeping the todos of
// that member only (`wanted`), which the caller takes from `Todos()` as the
// parse goes.
class Reader {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // A reader of one todo.
  Reader() : top_(Role::kTodo) {}
  // A reader of a batch that keeps the todos of the `wanted`-th member that
  // may be the list (from 1), or none when 0.
  explicit Reader(std::size_t wanted) : top_(Role::kBatch), wanted_(wanted) {}

  // The outcome once the parser has taken a whole value without error.
  base::Result<Todo> TakeTodo() {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(todo_);
  }
  base::Status Outcome() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }
  // The members read so far that may be the list; the last is the list.
  std::size_t Lists() const { return lists_; }
  // The todos of the wanted list read since the caller last emptied it.
  std::vector<Todo>& Todos() { return todos_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    const Role role = valueRole();
    switch (role) {
      case Role::kBatch: return open(Role::kBatch);
      case Role::kTodo:
        members_used_ = 0;
        if (!index_.empty()) index_.clear();
        return open(Role::kTodo);
      case Role::kList: fail(unmarshal(json::kind::object, kListInto)); break;
      case Role::kField: member().kind = json::kind::object; break;
      case Role::kSkip: break;
    }
    return open(Role::kSkip);
  }
  bool on_object_end(std::size_t, json::error_code&) {
    if (close() == Role::kTodo) finishTodo();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    const Role role = valueRole();
    switch (role) {
      case Role::kList: return open(Role::kList);
      case Role::kBatch: fail(unmarshal(json::kind::array, kBatchInto)); break;
      case Role::kTodo: fail(unmarshal(json::kind::array, kTodoInto)); break;
      case Role::kField: member().kind = json::kind::array; break;
      case Role::kSkip: break;
    }
    return open(Role::kSkip);
  }
  bool on_array_end(std::size_t, json::error_code&) {
    (void)close();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (keyed()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (!keyed()) return true;
    key_.append(s.data(), s.size());
    member_role_ = stack_.back() == Role::kBatch ? listKey() : fieldKey();
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (valueRole() == Role::kField) member().text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (valueRole() == Role::kField) {
      member().kind = json::kind::string;
      member().text.append(s.data(), s.size());
      return true;
    }
    return scalar(json::kind::string);
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    if (valueRole() == Role::kField) member().int64 = i;
    return scalar(json::kind::int64);
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    if (valueRole() == Role::kField) member().uint64 = u;
    return scalar(json::kind::uint64);
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    if (valueRole() == Role::kField) member().number = d;
    return scalar(json::kind::double_);
  }
  bool on_bool(bool b, json::error_code&) {
    if (valueRole() == Role::kField) member().boolean = b;
    return scalar(json::kind::bool_);
  }
  bool on_null(json::error_code&) { return scalar(json::kind::null); }

 private:
  static constexpr std::string_view kBatchInto = "a todo batch";
  static constexpr std::string_view kListInto = "batch field todos of type []todo";
  static constexpr std::string_view kTodoInto = "a todo";
  // Members of one todo searched one by one; more are looked up by name.
  static constexpr std::size_t kLinearMembers = 16;

  // The role of the value that starts now.
  Role valueRole() const {
    if (stack_.empty()) return top_;
    switch (stack_.back()) {
      case Role::kBatch:
      case Role::kTodo: return member_role_;
      case Role::kList: return list_failed_ ? Role::kSkip : Role::kTodo;
      default: return Role::kSkip;
    }
  }
  bool keyed() const { return !stack_.empty() && (stack_.back() == Role::kBatch || stack_.back() == Role::kTodo); }

  bool open(Role role) {
    stack_.push_back(role);
    return true;
  }
  Role close() {
    const Role role = stack_.back();
    stack_.pop_back();
    return role;
  }

  Member& member() { return members_[member_]; }

  // A scalar value, for any role but a field's.
  bool scalar(json::kind kind) {
    switch (valueRole()) {
      case Role::kField: member().kind = kind; break;
      case Role::kTodo:
        if (kind == json::kind::null) {
          deliver(Todo{});
        } else {
          fail(unmarshal(kind, kTodoInto));
        }
        break;
      case Role::kList:
        if (kind != json::kind::null) fail(unmarshal(kind, kListInto));
        break;
      case Role::kBatch:
        if (kind != json::kind::null) fail(unmarshal(kind, kBatchInto));
        break;
      case Role::kSkip: break;
    }
    return true;
  }

  // A member of the batch: the role of its value.
  Role listKey() {
    if (!equalFold(key_, "todos")) return Role::kSkip;
    if (!list_keys_.empty() && list_keys_.back() == key_) {
      // The list read so far is replaced, in its place.
    } else if (std::find(list_keys_.begin(), list_keys_.end(), key_) != list_keys_.end()) {
      return Role::kSkip;  // replaces a list that a later one outranks
    } else {
      list_keys_.push_back(key_);
    }
    std::vector<Todo>().swap(todos_);
    error_.reset();
    list_failed_ = false;
    ++lists_;
    return Role::kList;
  }

  // A member of a todo: the role of its value.
  Role fieldKey() {
    const Field f = fieldOf(key_);
    if (f == Field::kNone) return Role::kSkip;
    member_ = findMember();
    if (member_ == members_used_) {
      if (members_used_ == members_.size()) members_.emplace_back();
      members_[member_].key = key_;
      members_[member_].field = f;
      if (!index_.empty()) index_.emplace(key_, member_);
      ++members_used_;
    }
    Member& m = member();
    m.kind = json::kind::null;
    m.text.clear();
    return Role::kField;
  }

  // The index of the member named `key_`, or members_used_ when it is new.
  std::size_t findMember() {
    if (members_used_ <= kLinearMembers) {
      for (std::size_t i = 0; i < members_used_; ++i) {
        if (members_[i].key == key_) return i;
      }
      return members_used_;
    }
    if (index_.empty()) {
      for (std::size_t i = 0; i < members_used_; ++i) index_.emplace(members_[i].key, i);
    }
    const auto it = index_.find(key_);
    return it == index_.end() ? members_used_ : it->second;
  }

  void finishTodo() {
    Todo todo;
    for (std::size_t i = 0; i < members_used_; ++i) {
      if (auto st = apply(members_[i], todo); !st) return fail(std::move(st.error()));
    }
    deliver(std::move(todo));
  }

  void deliver(Todo todo) {
    if (top_ == Role::kTodo) {
      todo_ = std::move(todo);
    } else if (lists_ == wanted_) {
      todos_.push_back(std::move(todo));
    }
  }

  // The first error of the value being read: of the body itself, or of the
  // list and the todo in it. The rest of the list is skipped.
  void fail(base::Error err) {
    if (!stack_.empty() && stack_.back() == Role::kList) {
      list_failed_ = true;
      std::vector<Todo>().swap(todos_);
    }
    error_ = std::move(err);
  }

  const Role top_;
  const std::size_t wanted_ = 0;
  std::size_t lists_ = 0;
  std::vector<Role> stack_;  // the roles of the open objects and arrays
  Role member_role_ = Role::kSkip;
  std::string key_;
  // The todo being read: the members that name fields, in place order.
  std::vector<Member> members_;
  std::size_t members_used_ = 0;
  std::size_t member_ = 0;
  std::unordered_map<std::string, std::size_t> index_;
  // The names of the batch's "todos" members so far, in place order.
  std::vector<std::string> list_keys_;
  bool list_failed_ = false;
  std::optional<base::Error> error_;
  Todo todo_;
  std::vector<Todo> todos_;
};

// Where the first JSON value of `body` begins.
size_t valueStart(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && isJSONSpace(body[start])) ++start;
  return start;
}

// The error of a parse that failed with `ec` at `offset` of the body.
base::Error syntaxError(const json::error_code& ec, size_t offset) {
  if (ec == json::error::incomplete || ec == json::error::extra_data) return invalid("unexpected EOF");
  std::string text = "invalid JSON at offset ";
  pj::AppendInt(text, static_cast<int64_t>(offset));
  text.append(": ").append(ec.message());
  return invalid(std::move(text));
}

// Reads the first JSON value of `body` with `reader`, then returns the
// reader's outcome; anything after the value is ignored.
base::Status readFirst(std::string_view body, json::basic_parser<Reader>& parser) {
  const size_t start = valueStart(body);
  if (start == body.size()) return std::unexpected(invalid("EOF"));

  json::error_code ec;
  const size_t used = parser.write_some(true, body.data() + start, body.size() - start, ec);
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  if (ec) return std::unexpected(syntaxError(ec, start + used));
  return parser.handler().Outcome();
}

json::parse_options parseOptions() {
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  return opts;
}

}  // namespace

const std::error_category& JSONCategory() noexcept {
  static const JSONCategoryImpl kCategory;
  return kCategory;
}

void AppendTodoJSON(std::string& out, const Todo& todo) {
  out.append("{\"id\":");
  pj::AppendString(out, todo.id);
  out.append(",\"title\":");
  pj::AppendString(out, todo.title);
  out.append(",\"completed\":");
  pj::AppendBool(out, todo.completed);
  out.append(",\"dueAt\":");
  if (todo.due_at) {
    pj::AppendString(out, *todo.due_at);
  } else {
    out.append("null");
  }
  out.append(",\"content\":");
  pj::AppendString(out, todo.content);
  out.append(",\"sortOrder\":");
  pj::AppendInt(out, todo.sort_order);
  out.append(",\"createdAt\":\"");
  base::AppendRFC3339(out, todo.created_at);
  out.append("\",\"updatedAt\":\"");
  base::AppendRFC3339(out, todo.updated_at);
  out.append("\"}");
}

void AppendTodosJSON(std::string& out, std::span<const Todo> todos) {
  // One allocation for the usual list: the texts as they are, plus the
  // names, literals and times of each todo.
  std::size_t size = out.size() + 2;
  for (const Todo& todo : todos) {
    size += 200 + todo.id.size() + todo.title.size() + todo.content.size() + (todo.due_at ? todo.due_at->size() : 0);
  }
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < todos.size(); ++i) {
    if (i != 0) out.push_back(',');
    AppendTodoJSON(out, todos[i]);
  }
  out.push_back(']');
}

base::Result<Todo> ReadTodoJSON(std::string_view body) {
  json::basic_parser<Reader> parser(parseOptions());
  if (auto st = readFirst(body, parser); !st) return std::unexpected(st.error());
  return parser.handler().TakeTodo();
}

base::Result<std::vector<Todo>> ReadTodoBatchJSON(std::string_view body) {
  auto reader = TodoBatchReader::Open(body);
  if (!reader) return std::unexpected(reader.error());
  std::vector<Todo> todos;
  std::vector<Todo> chunk;
  for (;;) {
    if (auto st = (*reader)->Next(chunk); !st) return std::unexpected(st.error());
    if (chunk.empty()) return todos;
    if (todos.empty()) {
      todos.swap(chunk);
    } else {
      std::move(chunk.begin(), chunk.end(), std::back_inserter(todos));
    }
  }
}

// One parse of the body from its start, keeping the todos of the list.
struct TodoBatchReader::Pass {
  Pass(std::size_t list, std::size_t start) : parser(parseOptions(), list), offset(start) {}

  json::basic_parser<Reader> parser;
  std::size_t offset;     // of the first byte not yet given to the parser
  bool finished = false;  // whether the value has been read to its end
};

base::Result<std::unique_ptr<TodoBatchReader>> TodoBatchReader::Open(std::string_view body,
                                                                    std::size_t piece_bytes) {
  json::basic_parser<Reader> parser(parseOptions(), std::size_t{0});
  if (auto st = readFirst(body, parser); !st) return std::unexpected(st.error());
  return std::unique_ptr<TodoBatchReader>(
      new TodoBatchReader(body, valueStart(body), parser.handler().Lists(), std::max<std::size_t>(piece_bytes, 1)));
}

TodoBatchReader::TodoBatchReader(std::string_view body, std::size_t start, std::size_t list,
                                 std::size_t piece_bytes)
    : body_(body), start_(start), piece_bytes_(piece_bytes), list_(list) {}

TodoBatchReader::~TodoBatchReader() = default;

void TodoBatchReader::Rewind() { pass_.reset(); }

base::Status TodoBatchReader::Next(std::vector<Todo>& chunk) {
  // The body goes to the parser a piece at a time; the parser keeps its
  // place between pieces.
  chunk.clear();
  if (list_ == 0) return {};  // no list: an empty batch
  if (!pass_) pass_ = std::make_unique<Pass>(list_, start_);
  Pass& p = *pass_;
  std::vector<Todo>& todos = p.parser.handler().Todos();
  while (!p.finished && todos.size() < kChunkTodos) {
    json::error_code ec;
    const std::size_t piece = std::min(piece_bytes_, body_.size() - p.offset);
    if (piece > 0) {
      const std::size_t used = p.parser.write_some(true, body_.data() + p.offset, piece, ec);
      if (ec) return std::unexpected(syntaxError(ec, p.offset + used));
      p.offset += piece;
    }
    if (!p.parser.done() && p.offset == body_.size()) {
      p.parser.write_some(false, nullptr, 0, ec);
      if (ec) return std::unexpected(syntaxError(ec, p.offset));
    }
    p.finished = p.parser.done() || p.offset == body_.size();
  }
  if (p.finished) {
    if (auto st = p.parser.handler().Outcome(); !st) return st;
  }
  chunk.swap(todos);
  return {};
}

}  // namespace quorrel::domain
