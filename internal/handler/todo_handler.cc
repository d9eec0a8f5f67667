#include "internal/handler/todo_handler.h"

#include <optional>
#include <string_view>

#include "internal/base/instant.h"
#include "internal/domain/todo_json.h"
#include "internal/platform/http/content_coding.h"
#include "internal/platform/http/entity_tag.h"

namespace quorrel::handler {

namespace http = platform::http;

namespace {

constexpr std::string_view kItemPrefix = "/api/todos/";

void setJSONContentType(http::Response& res) { res.headers.Set("Content-Type", "application/json"); }

void methodNotAllowed(http::Response& res) { http::WriteError(res, 405, "method not allowed"); }

// The exact body of a 200 answer carrying `todo`, line feed included.
std::string todoBody(const domain::Todo& todo) {
  std::string body;
  body.reserve(256 + todo.title.size() + todo.content.size());
  domain::AppendTodoJSON(body, todo);
  body.push_back('\n');
  return body;
}

// The entity tag of `todo` as GET /api/todos/ID sends it.
std::string todoTag(const domain::Todo& todo) { return http::StrongEntityTag(todoBody(todo)); }

// The entity tag of `todos` as GET /api/todos sends them.
std::string listTag(std::span<const domain::Todo> todos) {
  std::string body;
  domain::AppendTodosJSON(body, todos);
  body.push_back('\n');
  return http::StrongEntityTag(body);
}

// A 200 answer whose body is that of the list `entry` in `coding`, shared
// with the list cache rather than copied.
void writeShared(http::Response& res, const std::shared_ptr<const ListCache::Entry>& entry, http::Coding coding) {
  res.status = 200;
  res.body.clear();
  res.parts.clear();
  const std::string* bytes = &entry->body;
  if (coding == http::Coding::kGzip) {
    bytes = &entry->gzip->Get(entry->body);
    http::MarkGzip(res);
  }
  res.parts.push_back(http::BodyPart{.shared = std::shared_ptr<const std::string>(entry, bytes)});
}

// 304: the client's copy, whose tag the ETag field repeats, is current.
// It carries no body and so no Content-Type. The tag is that of the
// representation a 200 would have carried, in `coding`.
void writeNotModified(http::Response& res, http::Coding coding) {
  if (const std::string* tag = res.headers.Get("ETag"); tag != nullptr && coding == http::Coding::kGzip) {
    res.headers.Set("ETag", http::GzipEntityTag(*tag));
  }
  res.headers.Del("Content-Type");
  res.status = 304;
  res.body.clear();
  res.parts.clear();
}

// A blank title is the client's fault (400), a failed precondition too
// (412); anything else is ours (500).
void writeSaveError(http::Response& res, const base::Error& err) {
  int status = 500;
  if (base::Is(err, domain::ErrEmptyTitle())) status = 400;
  if (base::Is(err, domain::ErrPreconditionFailed())) status = 412;
  http::WriteError(res, status, err.text());
}

// Whether `stored`, read back after an unconditional save, is the todo that
// save wrote, and not one a concurrent save wrote since. Storage keeps the
// first creation time, normalises the due date and keeps whole seconds, so
// those are not compared exactly.
bool isStoredFormOf(const domain::Todo& stored, const domain::Todo& saved) {
  const int64_t gap = stored.updated_at.UnixSeconds() - saved.updated_at.UnixSeconds();
  return stored.id == saved.id && stored.title == saved.title && stored.completed == saved.completed &&
         stored.due_at.has_value() == saved.due_at.has_value() && stored.content == saved.content &&
         stored.sort_order == saved.sort_order && (gap == 0 || gap == 1);
}

// Whether storage gives back the due date `due` exactly as written: the
// form "YYYY-MM-DD" of a real day between the years 1000 and 9999, which
// every MySQL server keeps in a DATE. Other forms it may read differently.
bool isStoredDate(std::string_view due) {
  if (due.size() != 10 || due[4] != '-' || due[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = starts[i]; k < starts[i] + lengths[i]; ++k) {
      if (due[k] < '0' || due[k] > '9') return false;
      parts[i] = parts[i] * 10 + (due[k] - '0');
    }
  }
  const auto [year, month, day] = parts;
  if (year < 1000 || month < 1 || month > 12 || day < 1) return false;
  const base::Civil back = base::CivilFromDays(base::DaysFromCivil(year, month, day));
  return back.year == year && back.month == month && back.day == day;
}

// The form in which storage keeps `saved`, a todo it stored as new, when that
// is known without reading it back: its times in UTC without their fraction
// (storage drops it) and its due date as written. Empty when the due date
// could come back otherwise.
std::optional<domain::Todo> newStoredForm(const domain::Todo& saved) {
  if (saved.due_at && !isStoredDate(*saved.due_at)) return std::nullopt;
  domain::Todo stored = saved;
  stored.created_at = saved.created_at.WholeSecondUTC();
  stored.updated_at = saved.updated_at.WholeSecondUTC();
  return stored;
}

}  // namespace

TodoHandler::TodoHandler(const usecase::TodoUseCase& use_case, Options options)
    : use_case_(use_case),
      compression_(options.compression),
      trash_(options.trash),
      feed_(options.feed),
      list_cache_(std::make_unique<ListCache>(options.list_max_age, options.list_reads)) {}

std::unique_ptr<TodoHandler> NewTodoHandler(const usecase::TodoUseCase& use_case, const TodoHandler::Options& options) {
  return std::make_unique<TodoHandler>(use_case, options);
}

void TodoHandler::noteWrite() const {
  list_cache_->Invalidate();
  if (feed_ != nullptr) feed_->NoteWrite();
}

http::Coding TodoHandler::accepted(http::Response& res, const http::Request& req) const {
  if (!compression_) return http::Coding::kIdentity;
  http::AddVaryAcceptEncoding(res);
  return http::RequestCoding(req);
}

void TodoHandler::writeJSON(http::Response& res, const http::Request& req, std::string body) const {
  res.status = 200;
  res.body = std::move(body);
  res.parts.clear();
  http::EncodeBody(res, accepted(res, req));
}

void TodoHandler::setStoredTag(http::Response& res, const base::Context& ctx, const domain::Todo& saved,
                               bool created) const {
  // An update kept the stored creation time, known only by reading the todo
  // back: its answer goes without a tag rather than pay a second round trip,
  // since a validator may only describe the stored form exactly.
  if (!created) return;
  if (auto stored = newStoredForm(saved)) return res.headers.Set("ETag", todoTag(*stored));
  // The server's reading of other forms of dates is only known from
  // storage: one read by primary key.
  auto stored = use_case_.GetTodo(ctx, saved.id);
  if (stored && stored->has_value() && isStoredFormOf(**stored, saved)) {
    res.headers.Set("ETag", todoTag(**stored));
  }
}

bool TodoHandler::AnswerUnchangedList(http::Response& res, const http::Request& req) const {
  if (req.method != "GET" || req.headers.Get("If-None-Match") == nullptr) return false;
  const std::shared_ptr<const ListCache::Entry> entry = list_cache_->Fresh();
  if (entry == nullptr || !http::IfNoneMatchMatches(http::ListField(req.headers, "If-None-Match"), entry->tag)) {
    return false;
  }
  res.headers.Set("ETag", entry->tag);
  writeNotModified(res, http::AnswerCoding(accepted(res, req), entry->body.size()));
  return true;
}

void TodoHandler::HandleTodos(http::Response& res, const http::Request& req) const {
  if (feed_ != nullptr && ListFeed::Wants(req)) return feed_->Open(res, req);
  setJSONContentType(res);
  if (req.method == "GET") {
    const ListCache::Loader load = [&]() -> base::Result<ListCache::Entry> {
      // Encoded from the rows as storage reads them; the connection is given
      // back before the answer is sent, however slowly its client reads.
      ListCache::Entry entry;
      std::string& body = entry.body;
      // Room for the list as last read, and some growth, at once: a body
      // grown by doubling would hold up to twice its size, and a copy of
      // half of that while it grows.
      if (const std::size_t hint = list_cache_->SizeHint(); hint > 0) body.reserve(hint + hint / 16 + 4096);
      body.push_back('[');
      auto st = use_case_.VisitTodos(req.ctx, [&body](domain::Todo& todo) -> base::Status {
        if (body.size() > 1) body.push_back(',');
        domain::AppendTodoJSON(body, todo);
        return {};
      });
      if (!st) return std::unexpected(st.error());
      body.append("]\n");
      entry.tag = http::StrongEntityTag(entry.body);
      return entry;
    };
    // A plain GET reads the list as it is now; only a conditional one may be
    // answered from what this process read up to a second ago.
    const bool conditional = req.headers.Get("If-None-Match") != nullptr;
    auto entry = conditional ? list_cache_->Get(req.ctx, load) : list_cache_->Load(req.ctx, load);
    if (!entry) return http::WriteError(res, 500, entry.error().text());
    res.headers.Set("ETag", (*entry)->tag);
    const http::Coding coding = http::AnswerCoding(accepted(res, req), (*entry)->body.size());
    if (conditional && http::IfNoneMatchMatches(http::ListField(req.headers, "If-None-Match"), (*entry)->tag)) {
      return writeNotModified(res, coding);
    }
    return writeShared(res, *entry, coding);
  }
  if (req.method == "POST") {
    auto todo = domain::ReadTodoJSON(req.body);
    if (!todo) return http::WriteError(res, 400, todo.error().text());
    // A todo without an identifier is stored as a new one, never over another.
    auto saved = use_case_.SaveTodo(req.ctx, std::move(*todo));
    noteWrite();
    if (!saved) return writeSaveError(res, saved.error());
    setStoredTag(res, req.ctx, saved->todo, saved->inserted);
    return writeJSON(res, req, todoBody(saved->todo));
  }
  methodNotAllowed(res);
}

void TodoHandler::HandleTodoBatch(http::Response& res, const http::Request& req) const {
  setJSONContentType(res);
  if (req.method != "PUT") return methodNotAllowed(res);
  // The body is checked whole first; the todos are then read from it a
  // chunk at a time as they are stored, never all at once.
  auto todos = domain::TodoBatchReader::Open(req.body);
  if (!todos) return http::WriteError(res, 400, todos.error().text());
  base::Status st;
  if (req.headers.Get("If-Match") != nullptr) {
    const std::string if_match = http::ListField(req.headers, "If-Match");
    // The list always exists, so "*" always holds.
    st = use_case_.SaveAllTodosIf(req.ctx, **todos, [&](std::span<const domain::Todo> stored) {
      return http::IfMatchHolds(if_match, true, listTag(stored));
    });
  } else {
    st = use_case_.SaveAllTodos(req.ctx, **todos);
  }
  noteWrite();
  if (!st) return writeSaveError(res, st.error());
  http::WriteNoContent(res);
}

void TodoHandler::HandleTodoByID(http::Response& res, const http::Request& req) const {
  setJSONContentType(res);
  std::string_view id = req.path;
  if (id.starts_with(kItemPrefix)) id.remove_prefix(kItemPrefix.size());
  if (id.empty()) return http::WriteError(res, 400, "missing id");

  if (req.method == "GET") {
    auto todo = use_case_.GetTodo(req.ctx, id);
    if (!todo) return http::WriteError(res, 500, todo.error().text());
    if (!todo->has_value()) return http::WriteError(res, 404, "not found");
    std::string body = todoBody(**todo);
    std::string tag = http::StrongEntityTag(body);
    const bool unchanged = req.headers.Get("If-None-Match") != nullptr &&
                           http::IfNoneMatchMatches(http::ListField(req.headers, "If-None-Match"), tag);
    res.headers.Set("ETag", std::move(tag));
    if (unchanged) return writeNotModified(res, http::AnswerCoding(accepted(res, req), body.size()));
    return writeJSON(res, req, std::move(body));
  }
  if (req.method == "PUT") {
    auto todo = domain::ReadTodoJSON(req.body);
    if (!todo) return http::WriteError(res, 400, todo.error().text());
    // The path names the todo; an identifier in the body is ignored.
    todo->id.assign(id);
    if (req.headers.Get("If-Match") != nullptr) {
      const std::string if_match = http::ListField(req.headers, "If-Match");
      auto saved = use_case_.SaveTodoIf(req.ctx, std::move(*todo), [&](const std::optional<domain::Todo>& stored) {
        return http::IfMatchHolds(if_match, stored.has_value(), stored ? todoTag(*stored) : std::string());
      });
      noteWrite();
      if (!saved) return writeSaveError(res, saved.error());
      res.headers.Set("ETag", todoTag(saved->stored));
      return writeJSON(res, req, todoBody(saved->saved));
    }
    auto saved = use_case_.SaveTodo(req.ctx, std::move(*todo));
    noteWrite();
    if (!saved) return writeSaveError(res, saved.error());
    setStoredTag(res, req.ctx, saved->todo, saved->inserted);
    return writeJSON(res, req, todoBody(saved->todo));
  }
  if (req.method == "DELETE") {
    auto deleted = trash_ != nullptr ? trash_->DeleteTodo(req.ctx, id, res.user) : use_case_.DeleteTodo(req.ctx, id);
    noteWrite();
    if (!deleted) return http::WriteError(res, 500, deleted.error().text());
    if (!*deleted) return http::WriteError(res, 404, "not found");
    return http::WriteNoContent(res);
  }
  methodNotAllowed(res);
}

}  // namespace quorrel::handler
