#pragma once

#include <string>
#include <string_view>

namespace quorrel::infra::mysql {

// The definitions of the eight columns of a todo, as `todos` has them, one
// a line (tab-indented, joined by ",\n", no trailing comma): `id` a
// VARCHAR(64) of utf8mb4 in `collation` and the primary key, then title,
// completed, due_at, content, sort_order, created_at and updated_at. The
// trash keeps its todos in the same columns.
std::string TodoColumns(std::string_view collation);

// The collation of `todos`.`id` in the current database: one row, or none
// while the table does not exist.
inline constexpr std::string_view kFindIDCollation =
    "SELECT COLLATION_NAME FROM information_schema.COLUMNS\n"
    "\tWHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'todos' AND COLUMN_NAME = 'id'";

}  // namespace quorrel::infra::mysql
