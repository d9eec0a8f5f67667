#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/handler/list_cache.h"
#include "internal/handler/list_feed.h"
#include "internal/platform/http/http.h"
#include "internal/usecase/todo_usecase.h"
#include "internal/usecase/trash_usecase.h"

namespace quorrel::handler {

// The handlers of the todo routes: they decode requests, call the use cases
// with the request's context and answer in JSON, with 204, 304, or in the
// plain-text error form. One instance serves all requests at once; its only
// mutable state is the thread-safe ListCache of the last list answer. The
// handlers block on storage: run them where blocking is allowed.
//
// Entity tags: the list answer and every todo answer carry a strong ETag, a
// hash of the exact body GET sends (for a save answer, of the todo as a later
// GET returns it). GET answers 304 with no body when If-None-Match matches;
// PUT of one todo, and of a batch, with If-Match saves only when the stored
// todo, or the whole stored list, still has a listed tag (strong comparison;
// "*" for any existing todo), checked and saved in one transaction, and
// answers 412 "precondition failed" otherwise. Requests without those fields
// are served as if tags did not exist.
//
// Compression: with `compression` on, a JSON answer of more than 1 KiB to a
// request whose Accept-Encoding accepts gzip is sent gzip-coded, with the
// gzip form of its entity tag (GzipEntityTag); conditional fields hold with
// either form. Every JSON answer then carries Vary: Accept-Encoding. The
// gzip form of a list is made once per version of the list and shared.
// Requests that do not accept gzip get the same bytes either way.
class TodoHandler {
 public:
  struct Options {
    // Conditional list reads may be answered from a list read up to this
    // long ago; a write through this handler ends that at once.
    ListCache::Clock::duration list_max_age = std::chrono::seconds(1);
    // Plain list reads (without a condition) that may run at once; callers
    // beyond wait for, and share, the next to begin.
    std::size_t list_reads = 1;
    bool compression = true;
    // When set, DELETE moves the todo into this trash, naming the request's
    // credential (Response::user) as who deleted it; the answers stay those
    // of a plain deletion (204, then 404 "not found").
    const usecase::TrashUseCase* trash = nullptr;
    // When set, GET /api/todos asking for text/event-stream gets the
    // feed's stream, and every write through this handler is noted to it.
    // Must outlive the handler.
    ListFeed* feed = nullptr;
  };

  explicit TodoHandler(const usecase::TodoUseCase& use_case, Options options);
  explicit TodoHandler(const usecase::TodoUseCase& use_case) : TodoHandler(use_case, Options{}) {}

  // /api/todos: GET lists every todo; POST creates or, when the body names an
  // existing identifier, updates one.
  void HandleTodos(platform::http::Response& res, const platform::http::Request& req) const;
  // A GET of /api/todos whose If-None-Match holds for the list this process
  // read last, while that read may still answer conditional requests:
  // answers 304 exactly as HandleTodos would, without waiting on anything,
  // and returns true. Otherwise returns false and leaves `res` untouched.
  // Safe on an I/O thread.
  bool AnswerUnchangedList(platform::http::Response& res, const platform::http::Request& req) const;
  // /api/todos/batch: PUT saves {"todos": [...]} all or none; answers 204.
  void HandleTodoBatch(platform::http::Response& res, const platform::http::Request& req) const;
  // /api/todos/ID: GET, PUT (creating the todo when unknown) and DELETE of
  // the todo whose identifier is the rest of the decoded path, unchanged.
  void HandleTodoByID(platform::http::Response& res, const platform::http::Request& req) const;

  // Notes a write made elsewhere than through these handlers (a restore
  // from the trash) as theirs are noted: what was read of the list is
  // dropped, and the feed's streams read it again at once.
  void ListChanged() const { noteWrite(); }

 private:
  // Sets the ETag of the todo `saved` as storage keeps it, when it was
  // `created` as new: from its stored form when that is known without a
  // read; otherwise read back, and left out when the read fails or finds
  // another save's todo. An update's answer has none.
  void setStoredTag(platform::http::Response& res, const base::Context& ctx, const domain::Todo& saved,
                    bool created) const;
  // The coding `req` accepts, identity when compression is off; notes on
  // `res` that its coding is negotiated.
  platform::http::Coding accepted(platform::http::Response& res, const platform::http::Request& req) const;
  // A 200 answer whose body, line feed included, is `body`, in the coding
  // `req` accepts.
  void writeJSON(platform::http::Response& res, const platform::http::Request& req, std::string body) const;

  const usecase::TodoUseCase& use_case_;
  // Notes a write that has ended, whatever its outcome.
  void noteWrite() const;

  const bool compression_;
  const usecase::TrashUseCase* const trash_;
  ListFeed* const feed_;
  const std::unique_ptr<ListCache> list_cache_;
};

std::unique_ptr<TodoHandler> NewTodoHandler(const usecase::TodoUseCase& use_case, const TodoHandler::Options& options);

}  // namespace quorrel::handler
