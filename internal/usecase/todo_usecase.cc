#include "internal/usecase/todo_usecase.h"

namespace quorrel::usecase {

namespace {

using Part = port::TodoChunks::Part;

// Reads the whole batch once, keeping nothing: fails with ErrEmptyTitle at
// the first blank title. Returns whether any identifier is to be minted.
base::Result<bool> validateAll(domain::TodoSource& source) {
  bool minted = false;
  std::vector<domain::Todo> chunk;
  source.Rewind();
  for (;;) {
    if (auto st = source.Next(chunk); !st) return std::unexpected(st.error());
    if (chunk.empty()) return minted;
    for (const domain::Todo& todo : chunk) {
      if (auto st = todo.Validate(); !st) return std::unexpected(st.error());
      minted = minted || todo.id.empty();
    }
  }
}

// The todos of a validated batch as storage takes them: each completed as it
// is read, from the one clock reading `now`. A todo without a sort order gets
// its position in the whole batch, so each pass counts from the first.
class CompletedChunks final : public port::TodoChunks {
 public:
  CompletedChunks(domain::TodoSource& source, port::IDGenerator& id_generator, base::Instant now)
      : source_(source), id_generator_(id_generator), now_(now) {}

  void Rewind(Part part) override {
    source_.Rewind();
    part_ = part;
    position_ = 0;
  }

  base::Result<std::span<domain::Todo>> Next(const base::Context& ctx) override {
    for (;;) {
      if (auto st = source_.Next(chunk_); !st) return std::unexpected(st.error());
      if (chunk_.empty()) return std::span<domain::Todo>();
      std::size_t kept = 0;
      for (domain::Todo& todo : chunk_) {
        ++position_;
        const bool minted = todo.id.empty();
        if ((part_ == Part::kOwnIDs && minted) || (part_ == Part::kMintedIDs && !minted)) continue;
        if (minted) {
          auto id = id_generator_.NewID(ctx);
          if (!id) return std::unexpected(id.error());
          todo.id = std::move(*id);
        }
        if (todo.created_at.IsZero()) todo.created_at = now_;
        if (todo.sort_order == 0) todo.sort_order = static_cast<int64_t>(position_);
        todo.updated_at = now_;
        if (&chunk_[kept] != &todo) chunk_[kept] = std::move(todo);
        ++kept;
      }
      chunk_.erase(chunk_.begin() + static_cast<std::ptrdiff_t>(kept), chunk_.end());
      if (!chunk_.empty()) return std::span<domain::Todo>(chunk_);
    }
  }

 private:
  domain::TodoSource& source_;
  port::IDGenerator& id_generator_;
  const base::Instant now_;
  Part part_ = Part::kAll;
  std::size_t position_ = 0;  // of the last todo read, in the whole batch
  std::vector<domain::Todo> chunk_;
};

}  // namespace

TodoUseCase::TodoUseCase(port::TodoRepository& repository, port::IDGenerator& id_generator,
                         Clock now)
    : repository_(repository),
      id_generator_(id_generator),
      now_(std::move(now)),
      mint_([&id_generator](const base::Context& ctx) { return id_generator.NewID(ctx); }) {}

std::unique_ptr<TodoUseCase> NewTodoUseCase(port::TodoRepository& repository,
                                            port::IDGenerator& id_generator, TodoUseCase::Clock now) {
  return std::make_unique<TodoUseCase>(repository, id_generator, std::move(now));
}

base::Result<std::vector<domain::Todo>> TodoUseCase::ListTodos(const base::Context& ctx) const {
  return repository_.FindAll(ctx);
}

base::Status TodoUseCase::VisitTodos(const base::Context& ctx, const port::TodoVisitor& visit) const {
  return repository_.VisitAll(ctx, visit);
}

base::Result<port::ListVisit> TodoUseCase::VisitTodosIfChanged(const base::Context& ctx, std::string_view known,
                                                              const port::TodoVisitor& visit) const {
  return repository_.VisitAllIfChanged(ctx, known, visit);
}

base::Result<std::optional<domain::Todo>> TodoUseCase::GetTodo(const base::Context& ctx,
                                                               std::string_view id) const {
  return repository_.FindByID(ctx, id);
}

base::Result<bool> TodoUseCase::DeleteTodo(const base::Context& ctx, std::string_view id) const {
  return repository_.Delete(ctx, id);
}

base::Result<TodoUseCase::SavedTodo> TodoUseCase::SaveTodo(const base::Context& ctx, domain::Todo todo) const {
  const bool minted = todo.id.empty();
  if (auto st = complete(ctx, todo); !st) return std::unexpected(st.error());
  if (minted) {
    // A minted identifier may be taken by another process: the repository
    // inserts such a todo, minting again, instead of overwriting.
    if (auto st = repository_.Save(ctx, todo, mint_); !st) return std::unexpected(st.error());
    return SavedTodo{.todo = std::move(todo), .inserted = true};
  }
  auto effect = repository_.Save(ctx, todo);
  if (!effect) return std::unexpected(effect.error());
  return SavedTodo{.todo = std::move(todo), .inserted = *effect == port::SaveEffect::kInserted};
}

base::Status TodoUseCase::SaveAllTodos(const base::Context& ctx, domain::TodoSource& todos) const {
  auto minted = validateAll(todos);
  if (!minted) return std::unexpected(minted.error());
  // One clock reading per batch, so all elements share one update time.
  CompletedChunks chunks(todos, id_generator_, now_());
  if (!*minted) return repository_.SaveAll(ctx, chunks);
  return repository_.SaveAll(ctx, chunks, mint_);
}

// Validation comes first: a blank title reads no clock and mints no identifier.
base::Status TodoUseCase::complete(const base::Context& ctx, domain::Todo& todo) const {
  if (auto st = todo.Validate(); !st) return st;
  const base::Instant t = now_();
  if (todo.id.empty()) {
    auto id = id_generator_.NewID(ctx);
    if (!id) return std::unexpected(id.error());
    todo.id = std::move(*id);
  }
  if (todo.created_at.IsZero()) todo.created_at = t;
  if (todo.sort_order == 0) todo.sort_order = t.UnixMilli();
  todo.updated_at = t;
  return {};
}

base::Result<TodoUseCase::StoredTodo> TodoUseCase::SaveTodoIf(const base::Context& ctx, domain::Todo todo,
                                                              const port::TodoPrecondition& holds) const {
  if (auto st = complete(ctx, todo); !st) return std::unexpected(st.error());
  auto stored = repository_.SaveIf(ctx, todo, holds);
  if (!stored) return std::unexpected(stored.error());
  return StoredTodo{.saved = std::move(todo), .stored = std::move(*stored)};
}

base::Status TodoUseCase::SaveAllTodosIf(const base::Context& ctx, domain::TodoSource& todos,
                                         const port::ListPrecondition& holds) const {
  auto minted = validateAll(todos);
  if (!minted) return std::unexpected(minted.error());
  CompletedChunks chunks(todos, id_generator_, now_());
  return repository_.SaveAllIf(ctx, chunks, holds, *minted ? mint_ : port::MintID());
}

}  // namespace quorrel::usecase
