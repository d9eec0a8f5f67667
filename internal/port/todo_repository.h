#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/domain/todo.h"

namespace quorrel::port {

// What a conditional save requires of the stored todo with the saved
// identifier (nullopt when there is none): true lets the save go on.
using TodoPrecondition = std::function<bool(const std::optional<domain::Todo>& stored)>;
// What a conditional batch requires of the whole stored list, in display
// order: true lets the batch go on.
using ListPrecondition = std::function<bool(std::span<const domain::Todo> stored)>;

// Called with each todo of a listing in turn; the todo is the callee's to
// keep (it may be moved from). An error stops the listing, which fails with it.
using TodoVisitor = std::function<base::Status(domain::Todo&)>;
// Makes another identifier for a todo whose identifier the server minted and
// found already taken.
using MintID = std::function<base::Result<std::string>(const base::Context& ctx)>;

// The todos of one batch, complete and ready to store, handed to storage a
// chunk at a time so that a batch of millions is never held at once. Storage
// pulls them in passes: a pass starts from the first todo of the batch and
// may be made again (a transaction run again from its start replays the
// batch). Not thread-safe: one pass at a time, by one caller.
class TodoChunks {
 public:
  // Which todos of the batch a pass yields.
  enum class Part {
    kAll,
    kOwnIDs,     // those whose identifiers the client chose
    kMintedIDs,  // those whose identifiers the server mints
  };

  virtual ~TodoChunks() = default;

  // Starts a pass over the todos of `part`, from the first. Identifiers
  // minted in an earlier pass are minted anew.
  virtual void Rewind(Part part) = 0;

  // The next todos of the pass, in batch order, a bounded number of them;
  // none once the pass has yielded every todo of its part. Storage may change
  // them (a minted identifier found taken) until the next call, which
  // invalidates them. Fails with the source's error, the identifier
  // generator's say; the pass then ends.
  [[nodiscard]] virtual base::Result<std::span<domain::Todo>> Next(const base::Context& ctx) = 0;
};

// What a save of a todo under an identifier the client chose did.
enum class SaveEffect {
  // No todo had the identifier: the todo is stored exactly as saved.
  kInserted,
  // A stored todo was updated, or already held the same values; it keeps its
  // own creation time. Also a save that cannot tell (one run again after a
  // lost connection that finds the todo already stored as saved).
  kUpdated,
};

// What TodoRepository::VisitAllIfChanged found.
struct ListVisit {
  // Names the list it visited or found unchanged, and changes with every
  // change of its todos, whoever made it: equal fingerprints mean equal
  // lists, but for a chance of about one in 2^32. Empty when the storage
  // can't tell.
  std::string fingerprint{};
  // Whether the todos were visited: the fingerprint was not the one known.
  bool visited = false;
};

// Storage of todos. Implementations are shared by all requests and must be
// safe for concurrent use. Every operation takes the caller's context first
// and stops, failing with the context's error, once it ends.
class TodoRepository {
 public:
  virtual ~TodoRepository() = default;

  // Deletes the todo with identifier `id`. Returns whether one was deleted;
  // an unknown identifier is not an error.
  [[nodiscard]] virtual base::Result<bool> Delete(const base::Context& ctx, std::string_view id) = 0;

  // Returns every todo in display order: ascending sort order, then newer
  // creation time first. An empty table gives an empty list.
  [[nodiscard]] virtual base::Result<std::vector<domain::Todo>> FindAll(const base::Context& ctx) = 0;

  // Calls `visit` with every todo, in the order of FindAll, as storage reads
  // them, without holding the list. Fails with storage's error or visit's;
  // the todos visited before a failure are not a partial success.
  [[nodiscard]] virtual base::Status VisitAll(const base::Context& ctx, const TodoVisitor& visit) = 0;

  // VisitAll, unless the list's fingerprint is `known` (not empty): then
  // nothing is visited. Cheaper than a visit when the list is unchanged, and
  // as correct across processes: the fingerprint is read from the stored
  // todos, before the visit and on its connection, so a change the visit
  // missed gives another fingerprint at the next call. This default visits
  // always and names nothing.
  [[nodiscard]] virtual base::Result<ListVisit> VisitAllIfChanged(const base::Context& ctx, std::string_view known,
                                                                 const TodoVisitor& visit) {
    (void)known;
    if (auto st = VisitAll(ctx, visit); !st) return std::unexpected(st.error());
    return ListVisit{.visited = true};
  }

  // Returns the todo with identifier `id`, or nullopt (and no error) when
  // there is none.
  [[nodiscard]] virtual base::Result<std::optional<domain::Todo>> FindByID(const base::Context& ctx,
                                                                           std::string_view id) = 0;

  // Inserts `todo`, or updates the stored todo with the same identifier; an
  // update keeps the creation time first stored. For todos whose identifier
  // the client chose. Every save keeps times in whole seconds, their fraction
  // dropped. Returns which of the two it did, known from the write itself.
  [[nodiscard]] virtual base::Result<SaveEffect> Save(const base::Context& ctx, const domain::Todo& todo) = 0;

  // Stores `todo`, whose identifier the server minted, as a new todo: it never
  // replaces a stored one. When its identifier is taken, `todo.id` becomes one
  // from `mint` and the todo is stored under that instead; after a few taken
  // identifiers in a row, fails with the store's duplicate-key error. On
  // success `todo.id` is the identifier stored.
  [[nodiscard]] virtual base::Status Save(const base::Context& ctx, domain::Todo& todo, const MintID& mint) = 0;

  // Saves every todo of `todos` (a pass over all of them) as Save does, all
  // or none: on failure, its own or the chunks', the table is as it was
  // before the call.
  [[nodiscard]] virtual base::Status SaveAll(const base::Context& ctx, TodoChunks& todos) = 0;

  // Saves `todo` as Save does, but only when `holds` accepts the todo stored
  // under its identifier, read in the same transaction and locked until the
  // save commits, so that of two racing conditional saves of one todo the
  // second sees the first's result. Returns the todo as stored, as FindByID
  // would return it after the commit. Fails with ErrPreconditionFailed, having
  // stored nothing, when `holds` refuses.
  [[nodiscard]] virtual base::Result<domain::Todo> SaveIf(const base::Context& ctx, const domain::Todo& todo,
                                                          const TodoPrecondition& holds) = 0;

  // Saves `todos` as SaveAll does (the one with `mint` unless `mint` is
  // empty, which it may be when no todo has a minted identifier), but only
  // when `holds` accepts the whole stored list, read as FindAll reads it in
  // the same transaction and locked until the batch commits. Fails with
  // ErrPreconditionFailed, having stored nothing (and pulled no todo), when
  // `holds` refuses.
  [[nodiscard]] virtual base::Status SaveAllIf(const base::Context& ctx, TodoChunks& todos,
                                               const ListPrecondition& holds, const MintID& mint) = 0;

  // Saves every todo of `todos`, all or none: first those whose identifiers
  // the client chose, as the Save without `mint` does; then those whose
  // identifiers the server minted, as the Save with `mint` does, so that a
  // minted todo replaces no todo of the same batch either.
  [[nodiscard]] virtual base::Status SaveAll(const base::Context& ctx, TodoChunks& todos, const MintID& mint) = 0;
};

}  // namespace quorrel::port
