#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/port/id_generator.h"
#include "internal/port/todo_repository.h"

namespace quorrel::port::testing {

// An in-memory repository that records calls and can be told to fail the
// next call. Not thread-safe: for single-threaded tests.
class FakeTodoRepository final : public TodoRepository {
 public:
  std::map<std::string, domain::Todo> rows;
  std::vector<std::vector<domain::Todo>> saved_batches;
  int find_all_calls = 0;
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
    if (auto err = takeFailure()) return std::unexpected(*err);
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::optional<domain::Todo>();
    return kept(it->second);
  }
  base::Status Save(const base::Context&, const domain::Todo& todo) override {
    ++save_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    rows[todo.id] = todo;
    return {};
  }
  // Stores the todo under its identifier when free; otherwise mints again,
  // a few times at most.
  base::Status Save(const base::Context& ctx, domain::Todo& todo, const MintID& mint) override {
    ++save_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    return insertMinted(ctx, todo, mint);
  }
  base::Status SaveAll(const base::Context&, std::span<const domain::Todo> todos) override {
    ++save_all_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    saved_batches.emplace_back(todos.begin(), todos.end());
    for (const auto& todo : todos) rows[todo.id] = todo;
    return {};
  }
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
  base::Status SaveAllIf(const base::Context& ctx, std::span<const domain::Todo> todos,
                         const ListPrecondition& holds) override {
    ++save_all_if_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    auto stored = FindAll(ctx);
    if (!stored) return std::unexpected(stored.error());
    if (!holds(*stored)) return std::unexpected(domain::ErrPreconditionFailed());
    return SaveAll(ctx, todos);
  }
  // The client's todos first, in list order, then the minted ones.
  base::Status SaveAll(const base::Context& ctx, std::span<domain::Todo> todos, std::span<const std::size_t> minted,
                       const MintID& mint) override {
    ++save_all_calls;
    if (auto err = takeFailure()) return std::unexpected(*err);
    const auto before = rows;
    for (std::size_t i = 0; i < todos.size(); ++i) {
      if (std::find(minted.begin(), minted.end(), i) == minted.end()) rows[todos[i].id] = todos[i];
    }
    for (const std::size_t i : minted) {
      if (auto st = insertMinted(ctx, todos[i], mint); !st) {
        rows = before;
        return st;
      }
    }
    saved_batches.emplace_back(todos.begin(), todos.end());
    return {};
  }

  // Identifiers found taken when storing minted todos.
  std::vector<std::string> taken;

 private:
  // A row as reads give it back: storage keeps times in whole seconds. The
  // rows themselves keep what was saved, for tests to compare.
  static domain::Todo kept(domain::Todo todo) {
    todo.created_at = todo.created_at.WholeSecondUTC();
    todo.updated_at = todo.updated_at.WholeSecondUTC();
    return todo;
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
