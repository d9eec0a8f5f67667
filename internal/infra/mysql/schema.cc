#include <string>

#include "internal/infra/mysql/columns.h"
#include "internal/infra/mysql/todo_repository.h"

namespace quorrel::infra::mysql {

namespace sql = platform::sql;

namespace {

// The collations of utf8mb4 that compare bytes and don't pad with spaces, in
// order of preference: MariaDB's, then MySQL 8's.
constexpr std::string_view kFindExactCollations =
    "SELECT COLLATION_NAME FROM information_schema.COLLATIONS\n"
    "\tWHERE COLLATION_NAME IN ('utf8mb4_nopad_bin', 'utf8mb4_0900_bin')";
constexpr std::string_view kPreferredCollations[] = {"utf8mb4_nopad_bin", "utf8mb4_0900_bin"};
// Binary, though it pads: the best a server without either of the above has.
constexpr std::string_view kFallbackCollation = "utf8mb4_bin";

std::string idType(std::string_view collation) {
  // A collation name can't be a statement parameter, so it is pasted in; exactCollation yields
  // only names from the constants above.
  return "VARCHAR(64) CHARACTER SET utf8mb4 COLLATE " + std::string(collation);
}

std::string createTodos(std::string_view collation) {
  return "\tCREATE TABLE IF NOT EXISTS todos (\n" + TodoColumns(collation) + "\n\t)";
}

}  // namespace

// A column added here also needs an ALTER in EnsureSchema, since CREATE TABLE IF NOT EXISTS leaves
// an existing table as it is.
std::string TodoColumns(std::string_view collation) {
  return "\t\tid " + idType(collation) +
         " PRIMARY KEY,\n"
         "\t\ttitle VARCHAR(255) NOT NULL,\n"
         "\t\tcompleted BOOLEAN DEFAULT FALSE,\n"
         "\t\tdue_at DATE,\n"
         "\t\tcontent TEXT NOT NULL,\n"
         "\t\tsort_order BIGINT NOT NULL DEFAULT 0,\n"
         "\t\tcreated_at DATETIME NOT NULL,\n"
         "\t\tupdated_at DATETIME NOT NULL";
}

base::Result<std::string> TodoRepository::exactCollation(const base::Context& ctx) {
  auto rows = db_.Query(ctx, kFindExactCollations);
  if (!rows) return std::unexpected(rows.error());
  std::string best(kFallbackCollation);
  size_t best_rank = std::size(kPreferredCollations);
  std::string name;
  while (rows->Next()) {
    const sql::Dest dests[] = {&name};
    if (auto st = rows->Scan(dests); !st) return std::unexpected(st.error());
    // Only better ranks are tried, so row order doesn't matter: after utf8mb4_0900_bin (rank 1),
    // utf8mb4_nopad_bin (rank 0) still replaces it, but not the reverse.
    for (size_t rank = 0; rank < best_rank; ++rank) {
      if (name == kPreferredCollations[rank]) {
        best = name;
        best_rank = rank;
      }
    }
  }
  // Without this check, a read that broke off would pass for a server lacking both collations.
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return best;
}

base::Status TodoRepository::EnsureSchema(const base::Context& ctx) {
  auto collation = exactCollation(ctx);
  if (!collation) return std::unexpected(collation.error());
  if (auto r = db_.Exec(ctx, createTodos(*collation)); !r) return std::unexpected(r.error());
  if (auto st = addColumnIfMissing(ctx, "ALTER TABLE todos ADD COLUMN content TEXT NOT NULL"); !st) return st;
  if (auto st = addColumnIfMissing(ctx, "ALTER TABLE todos ADD COLUMN sort_order BIGINT NOT NULL DEFAULT 0");
      !st) {
    return st;
  }
  // A table from before identifiers compared exactly still has the server's
  // default, case-insensitive and padding collation on `id`.
  std::string current;
  const sql::Dest dests[] = {&current};
  if (auto st = db_.QueryRow(ctx, kFindIDCollation, {}, dests); !st) return st;
  if (current == *collation) return {};
  // MODIFY replaces the whole column definition, so NOT NULL is restated; the primary key stays.
  if (auto r = db_.Exec(ctx, "ALTER TABLE todos MODIFY id " + idType(*collation) + " NOT NULL"); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

base::Status TodoRepository::addColumnIfMissing(const base::Context& ctx, std::string_view statement) {
  auto r = db_.Exec(ctx, statement);
  // Trying first and tolerating the duplicate also covers another process adding the column at the
  // same moment.
  if (!r && !sql::IsServerError(r.error(), sql::kErrDupFieldName)) return std::unexpected(r.error());
  return {};
}

}  // namespace quorrel::infra::mysql
