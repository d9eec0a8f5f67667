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

}  // namespace quorrel::infra::mysql
