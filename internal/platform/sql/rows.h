#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/instant.h"

namespace quorrel::platform::sql {

// Where one column of a row is read to. Dates and date-times read as
// instants (UTC by default) when the data-source name sets parseTime; a NULL
// date as nullopt; the all-zero date as the zero instant. A bool accepts only
// 0 and 1. NULL into any destination but an optional, or a value the
// destination can't hold, fails the scan with "sql: Scan error on column index
// <i>, name "<name>": ..." (DriverErrc::kScan). A string takes any column,
// read in full whatever its length.
using Dest = std::variant<std::string*, int64_t*, bool*, base::Instant*, std::optional<base::Instant>*>;

// Reads the current row into destinations given in column order.
using ScanFunc = std::function<base::Status(std::span<const Dest>)>;

class Db;

// A result set, read from the server in full before the query returns, so
// that iterating never waits on the network. Holds its connection until
// destroyed; destroying it before the last row discards the rest. Move-only;
// one thread at a time.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false at the end or on error (see Err).
  bool Next();
  // Reads the current row.
  [[nodiscard]] base::Status Scan(std::span<const Dest> dests);
  // The error that ended iteration, if any.
  [[nodiscard]] base::Status Err() const;

 private:
  friend class Db;
  friend class Tx;
  struct State;
  explicit Rows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorrel::platform::sql
