#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/todo_source.h"
#include "internal/port/id_generator.h"
#include "internal/port/todo_repository.h"

namespace quorrel::port::testing {

// A batch held in a vector, read `chunk_size` todos at a time; counts
// rewinds, and can be told to fail a read.
class FakeTodoSource final : public domain::TodoSource {
 public:
  explicit FakeTodoSource(std::vector<domain::Todo> todos, std::size_t chunk_size = 2)
      : todos_(std::move(todos)), chunk_size_(chunk_size) {}

  int rewinds = 0;
  // Fails the read that would start at this position of the batch.
  std::optional<std::size_t> fail_at;

  void Rewind() override {
    ++rewinds;
    next_ = 0;
  }
  base::Status Next(std::vector<domain::Todo>& chunk) override {
    chunk.clear();
    if (fail_at && next_ <= *fail_at && *fail_at < next_ + chunk_size_) {
      return std::unexpected(base::Internal("unreadable batch"));
    }
    const std::size_t end = std::min(todos_.size(), next_ + chunk_size_);
    chunk.assign(todos_.begin() + static_cast<std::ptrdiff_t>(next_), todos_.begin() + static_cast<std::ptrdiff_t>(end));
    next_ = end;
    return {};
  }

 private:
  std::vector<domain::Todo> todos_;
  std::size_t chunk_size_;
  std::size_t next_ = 0;
};

// Complete todos handed to storage `chunk_size` at a time; those at the
// positions `minted` count as minted. A change storage makes to a todo (a
// new identifier) is kept in `todos` once the next chunk is asked for.
class FakeTodoChunks final : public TodoChunks {
 public:
  explicit FakeTodoChunks(std::vector<domain::Todo> batch, std::vector<std::size_t> minted = {},
                          std::size_t chunk_size = 2)
      : todos(std::move(batch)), minted_(std::move(minted)), chunk_size_(chunk_size) {}

  std::vector<domain::Todo> todos;
  int passes = 0;

  void Rewind(Part part) override {
    keepChanges();
    ++passes;
    part_ = part;
    next_ = 0;
  }
  base::Result<std::span<domain::Todo>> Next(const base::Context&) override {
    keepChanges();
    for (; next_ < todos.size() && chunk_.size() < chunk_size_; ++next_) {
      const bool minted = std::find(minted_.begin(), minted_.end(), next_) != minted_.end();
      if ((part_ == Part::kOwnIDs && minted) || (part_ == Part::kMintedIDs && !minted)) continue;
      chunk_.push_back(todos[next_]);
      at_.push_back(next_);
    }
    return std::span<domain::Todo>(chunk_);
  }

 private:
  void keepChanges() {
    for (std::size_t i = 0; i < at_.size(); ++i) todos[at_[i]] = chunk_[i];
    chunk_.clear();
    at_.clear();
  }

  std::vector<std::size_t> minted_;
  std::size_t chunk_size_;
  Part part_ = Part::kAll;
  std::size_t next_ = 0;
  std::vector<domain::Todo> chunk_;
  std::vector<std::size_t> at_;  // the position of each todo of chunk_
};

// An in-memory repository that records calls and can be told to fail the
// next call. Not thread-safe: for single-threaded tests.
class FakeTodoRepository final : public TodoRepository {
 public:
  std::map<std::string, domain::Todo> rows;
  std::vector<std::vector<domain::Todo>> saved_batches;
  int find_all_calls = 0;
  int find_calls = 0;
  int save_calls = 0;
  int save_all_calls = 0;
  int save_if_calls = 0;
  int save_all_if_calls = 0;
  std::optional<base::Error> fail_next;

  base::Result<bool> Delete(const base::Context&, std::string_view id) override {
    if (auto err = takeFailure()) return std::unexpected(*err);
    return rows.erase(std::string(id)) > 0;
  }
  base::Result<std::vector<domain::Todo>> FindAll(const base::Context&) override {
    ++find_all_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    std::vector<domain::Todo> out;
    for (const auto& [id, todo] : rows) out.push_back(kept(todo));
    return out;
  }
  // Through FindAll: counted, and failing, as it is.
  base::Status VisitAll(const base::Context& ctx, const TodoVisitor& visit) override {
    auto todos = FindAll(ctx);
    if (!todos) return std::unexpected(todos.error());
    for (domain::Todo& todo : *todos) {
      if (auto st = visit(todo); !st) return st;
    }
    return {};
  }
  base::Result<std::optional<domain::Todo>> FindByID(const base::Context&, std::string_view id) override {
    ++find_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::optional<domain::Todo>();
    return kept(it->second);
  }
  base::Result<SaveEffect> Save(const base::Context&, const domain::Todo& todo) override {
    ++save_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    const bool inserted = rows.insert_or_assign(todo.id, todo).second;
    return inserted ? SaveEffect::kInserted : SaveEffect::kUpdated;
  }
  // Stores the todo under its identifier when free; otherwise mints again,
  // a few times at most.
  base::Status Save(const base::Context& ctx, domain::Todo& todo, const MintID& mint) override {
    ++save_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    return insertMinted(ctx, todo, mint);
  }
  // Saved batches are recorded in the order the todos were pulled.
  base::Status SaveAll(const base::Context& ctx, TodoChunks& todos) override { return saveAll(ctx, todos, nullptr); }
  // Stores the todo unchanged, and returns it as reads would.
  base::Result<domain::Todo> SaveIf(const base::Context&, const domain::Todo& todo,
                                    const TodoPrecondition& holds) override {
    ++save_if_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    auto it = rows.find(todo.id);
    if (!holds(it == rows.end() ? std::nullopt : std::optional(kept(it->second)))) {
      return std::unexpected(domain::ErrPreconditionFailed());
    }
    rows[todo.id] = todo;
    return kept(todo);
  }
  base::Status SaveAllIf(const base::Context& ctx, TodoChunks& todos, const ListPrecondition& holds,
                         const MintID& mint) override {
    ++save_all_if_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    auto stored = FindAll(ctx);
    if (!stored) return std::unexpected(stored.error());
    if (!holds(*stored)) return std::unexpected(domain::ErrPreconditionFailed());
    return saveAll(ctx, todos, mint ? &mint : nullptr);
  }
  // The client's todos first, in list order, then the minted ones.
  base::Status SaveAll(const base::Context& ctx, TodoChunks& todos, const MintID& mint) override {
    return saveAll(ctx, todos, &mint);
  }

  // Identifiers found taken when storing minted todos.
  std::vector<std::string> taken;

 private:
  // The two SaveAll, all or nothing.
  base::Status saveAll(const base::Context& ctx, TodoChunks& todos, const MintID* mint) {
    ++save_all_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    const auto before = rows;
    std::vector<domain::Todo> saved;
    auto st = eachTodo(ctx, todos, mint ? TodoChunks::Part::kOwnIDs : TodoChunks::Part::kAll,
                       [&](domain::Todo& todo) -> base::Status {
                         rows[todo.id] = todo;
                         saved.push_back(todo);
                         return {};
                       });
    if (st && mint) {
      st = eachTodo(ctx, todos, TodoChunks::Part::kMintedIDs, [&](domain::Todo& todo) -> base::Status {
        if (auto inserted = insertMinted(ctx, todo, *mint); !inserted) return inserted;
        saved.push_back(todo);
        return {};
      });
    }
    if (!st) {
      rows = before;
      return st;
    }
    saved_batches.push_back(std::move(saved));
    return {};
  }
  // A row as reads give it back: storage keeps times in whole seconds. The
  // rows themselves keep what was saved, for tests to compare.
  static domain::Todo kept(domain::Todo todo) {
    todo.created_at = todo.created_at.WholeSecondUTC();
    todo.updated_at = todo.updated_at.WholeSecondUTC();
    return todo;
  }
  // Calls `each` with every todo of a pass over the `part` of `todos`.
  template <class Each>
  static base::Status eachTodo(const base::Context& ctx, TodoChunks& todos, TodoChunks::Part part, Each each) {
    todos.Rewind(part);
    for (;;) {
      auto chunk = todos.Next(ctx);
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) return {};
      for (domain::Todo& todo : *chunk) {
        if (auto st = each(todo); !st) return st;
      }
    }
  }
  base::Status insertMinted(const base::Context& ctx, domain::Todo& todo, const MintID& mint) {
    for (int tries = 1; rows.contains(todo.id); ++tries) {
      taken.push_back(todo.id);
      if (tries == 5) return std::unexpected(base::Internal("duplicate entry " + todo.id));
      auto id = mint(ctx);
      if (!id) return std::unexpected(id.error());
      todo.id = std::move(*id);
    }
    rows[todo.id] = todo;
    return {};
  }
  std::optional<base::Error> takeFailure() {
    std::optional<base::Error> err;
    err.swap(fail_next);
    return err;
  }
};

// Hands out "id-1", "id-2", ... and counts calls; can be told to fail, at
// once or after `fail_after` more calls.
class FakeIDGenerator final : public IDGenerator {
 public:
  int calls = 0;
  std::optional<base::Error> fail_next;
  int fail_after = 0;

  base::Result<std::string> NewID(const base::Context&) override {
    ++calls;
    if (fail_next && fail_after > 0) {
      --fail_after;
    } else if (fail_next) {
      base::Error err = *fail_next;
      fail_next.reset();
      return std::unexpected(err);
    }
    return "id-" + std::to_string(calls);
  }
};

}  // namespace quorrel::port::testing
