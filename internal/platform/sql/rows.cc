/*
 * Executes a prepared statement and reads its result one row at a time, converting columns to the
 * types the caller asks for. Start binds the result to cells held by the leased connection, Next
 * fetches a row into them, and Scan converts from them, so a row's values last only until the
 * following Next. Text is not copied during the fetch, which reports just its length; Scan fetches
 * the bytes afterwards. Next returns false both at the end and on failure, and Err tells the two
 * apart.
 */
#include "internal/platform/sql/rows.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "internal/platform/sql/errors.h"
#include "internal/platform/sql/rows_state.h"
#include "internal/platform/sql/statement.h"

namespace quorrel::platform::sql {

namespace {

// Which member of a Cell holds the value: integer, time, or just the length of bytes still to be
// fetched.
enum class Kind { kInteger, kTime, kBytes };

// Start binds by this result and ScanColumn reads by it, so both must agree on the kind of a type.
// Types not listed, such as DECIMAL, DOUBLE and TIME, are handled as text.
Kind kindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Kind::kInteger;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Kind::kTime;
    default:
      return Kind::kBytes;
  }
}

// The calendar fields of a DATE or DATETIME value.
base::Civil civilOf(const MYSQL_TIME& t) {
  return {.year = t.year,
          .month = static_cast<int>(t.month),
          .day = static_cast<int>(t.day),
          .hour = static_cast<int>(t.hour),
          .minute = static_cast<int>(t.minute),
          .second = static_cast<int>(t.second)};
}

// The fraction is in microseconds and needs its leading zeros: 5000 is written as .005000, where a
// bare 5000 would read as half a second.
void appendTime(std::string& out, const MYSQL_TIME& t, bool date_only) {
  const base::Civil c = civilOf(t);
  base::AppendDate(out, c);
  if (date_only) return;
  out.push_back(' ');
  base::AppendClock(out, c);
  if (t.second_part != 0) {
    out.push_back('.');
    base::AppendPadded(out, static_cast<int64_t>(t.second_part), 6);
  }
}

// Matching is exact: "yes", "tRUE", "2" and the empty string give nullopt, which ScanColumn
// reports as a failed conversion.
std::optional<bool> textBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// A cell keeps unsigned values in a signed integer, so the largest BIGINT UNSIGNED is stored as
// -1; the cast restores 18446744073709551615.
std::string integerText(const Cell& cell, bool is_unsigned) {
  return is_unsigned ? std::to_string(static_cast<uint64_t>(cell.integer)) : std::to_string(cell.integer);
}


}  // namespace

base::Status Rows::State::Start(std::string_view text, std::span<const Param> params, bool store_all) {
  store = store_all;
  Conn& conn = lease->conn();
  auto s = prepared(conn, text);
  if (!s) return std::unexpected(s.error());
  stmt = *s;
  // Instants are sent in the zone that ToInstant reads them back in, as both follow loc_utc.
  if (auto st = bindParams(conn, stmt, params, pool.config().loc_utc); !st) return st;
  if (mysql_stmt_execute(stmt) != 0) return std::unexpected(errorOf(stmt));
  columns = mysql_stmt_field_count(stmt);
  // A statement without a result set, such as an UPDATE, has nothing to bind; with done set, Next
  // returns false without a fetch.
  if (columns == 0) {
    done = true;
    return {};
  }
  // The statement's own column descriptions, as of this execution:
  // mysql_stmt_result_metadata would only copy them.
  fields = stmt->fields;
  if (fields == nullptr) return std::unexpected(errorOf(stmt));
  conn.result_binds.assign(columns, MYSQL_BIND{});
  // The binds below take addresses inside these cells, so the cells must not be resized or moved
  // while rows are still being fetched.
  conn.cells.assign(columns, Cell{});
  for (unsigned i = 0; i < columns; ++i) {
    MYSQL_BIND& b = conn.result_binds[i];
    Cell& cell = conn.cells[i];
    switch (kindOf(fields[i].type)) {
      case Kind::kInteger:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &cell.integer;
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        break;
      case Kind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &cell.time;
        b.buffer_length = sizeof cell.time;
        break;
      case Kind::kBytes:
        // No buffer: the fetch only reports the length.
        b.buffer_type = MYSQL_TYPE_STRING;
        break;
    }
    b.length = &cell.length;
    b.is_null = &cell.is_null;
    b.error = &cell.error;
  }
  if (mysql_stmt_bind_result(stmt, conn.result_binds.data()) != 0) return std::unexpected(errorOf(stmt));
  // Storing brings the whole result into memory now. Without it rows are read from the server as
  // Next asks for them, and the connection stays occupied until the last one.
  if (store && mysql_stmt_store_result(stmt) != 0) return std::unexpected(errorOf(stmt));
  return {};
}

base::Error Rows::State::ScanError(unsigned i, std::string_view what) const {
  std::string text = "sql: Scan error on column index ";
  text.append(std::to_string(i)).append(", name \"");
  text.append(fields[i].name, fields[i].name_length).append("\": ").append(what);
  return base::Error(DriverErrc::kScan, std::move(text));
}

// Needs a current row and a column that is not NULL, since the length comes from the latest fetch.
// The same column may be fetched again on that row, as cannotConvert does after a failed parse.
// When the fetch fails, `out` is left empty.
base::Status Rows::State::FetchBytes(unsigned i, std::string& out) {
  const unsigned long length = lease->conn().cells[i].length;
  if (length == 0) {
    out.clear();
    return {};
  }
  bool fetched = false;
  // The column is copied straight into the string, without filling it first.
  // (libstdc++ 12 may pass the grown capacity as the second argument, not the
  // size asked for: only `length` counts.)
  out.resize_and_overwrite(length, [&](char* p, std::size_t) {
    unsigned long got = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = p;
    b.buffer_length = length;
    b.length = &got;
    b.is_null = &is_null;
    b.error = &error;
    fetched = mysql_stmt_fetch_column(stmt, &b, i, 0) == 0;
    // Returning zero on failure keeps characters that were never written out of the string.
    return fetched ? std::size_t{length} : std::size_t{0};
  });
  if (!fetched) return std::unexpected(errorOf(stmt));
  return {};
}

base::Result<base::Instant> Rows::State::ToInstant(unsigned i) {
  const MYSQL_TIME& t = lease->conn().cells[i].time;
  if (!pool.config().parse_time) {
    return std::unexpected(
        ScanError(i, "cannot read a DATE or DATETIME into an instant without parseTime=true"));
  }
  // MySQL's zero date, 0000-00-00 00:00:00, becomes the default Instant rather than an error.
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
      t.second_part == 0) {
    return base::Instant();
  }
  // MySQL can store partial dates such as 2024-05-00, which name no instant; the error shows the
  // value as text.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) {
    std::string text;
    appendTime(text, t, t.time_type == MYSQL_TIMESTAMP_DATE);
    return std::unexpected(ScanError(i, "sql/driver: couldn't convert \"" + text + "\" into type instant"));
  }
  const base::Civil civil = civilOf(t);
  const auto nanos = static_cast<int32_t>(t.second_part * 1000);
  if (pool.config().loc_utc) return base::Instant::FromCivil(civil, nanos, 0);
  // The local offset of a local reading: try the offset of that reading taken
  // as UTC, then correct once for a change of offset in between.
  const int32_t guess = base::Instant::FromCivil(civil, nanos, 0).Local().OffsetSeconds();
  base::Instant local = base::Instant::FromCivil(civil, nanos, guess);
  // Say the zone moves from +3600 to +7200 at 01:00 UTC. A reading of 01:30 that day, taken as
  // UTC, gives a guess of 7200, hence 23:30 UTC the day before; the offset there is 3600, so the
  // second try gives 00:30 UTC.
  if (const int32_t actual = local.Local().OffsetSeconds(); actual != guess) {
    local = base::Instant::FromCivil(civil, nanos, actual);
  }
  return local.Local();
}

// Handles one destination type after another, testing for NULL before the value is used. NULL is
// accepted just by the optional instant, which it empties.
base::Status Rows::State::ScanColumn(unsigned i, const Dest& dest) {
  const Cell& cell = lease->conn().cells[i];
  const Kind kind = kindOf(fields[i].type);
  const bool is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
  const bool date_only = fields[i].type == MYSQL_TYPE_DATE || fields[i].type == MYSQL_TYPE_NEWDATE;
  // Quotes the offending value in the error, integers bare and the rest in quotation marks. If the
  // text itself cannot be fetched, that failure is returned instead.
  auto cannotConvert = [&](std::string_view type) -> base::Status {
    std::string shown;
    if (kind == Kind::kInteger) {
      shown = integerText(cell, is_unsigned);
    } else {
      std::string raw;
      if (kind == Kind::kTime) {
        appendTime(raw, cell.time, date_only);
      } else if (auto st = FetchBytes(i, raw); !st) {
        return st;
      }
      shown = "\"" + raw + "\"";
    }
    return std::unexpected(
        ScanError(i, "sql/driver: couldn't convert " + shown + " into type " + std::string(type)));
  };
  auto nullTo = [&](std::string_view type) -> base::Status {
    return std::unexpected(ScanError(i, "converting NULL to " + std::string(type) + " is unsupported"));
  };

  if (auto* p = std::get_if<std::string*>(&dest)) {
    if (cell.is_null) return nullTo("string");
    switch (kind) {
      case Kind::kInteger:
        **p = integerText(cell, is_unsigned);
        return {};
      case Kind::kTime:
        (*p)->clear();
        appendTime(**p, cell.time, date_only);
        return {};
      case Kind::kBytes:
        return FetchBytes(i, **p);
    }
  }
  if (auto* p = std::get_if<int64_t*>(&dest)) {
    if (cell.is_null) return nullTo("int64");
    if (kind == Kind::kInteger) {
      // An unsigned value of 2^63 or more shows up as negative in the cell and has no int64
      // equivalent.
      if (is_unsigned && cell.integer < 0) return cannotConvert("int64");
      **p = cell.integer;
      return {};
    }
    if (kind == Kind::kBytes) {
      std::string raw;
      if (auto st = FetchBytes(i, raw); !st) return st;
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      // The whole text must be one number in range: "12" converts, while "12.5", "12 " and the
      // empty string are refused.
      if (ec == std::errc() && end == raw.data() + raw.size()) {
        **p = v;
        return {};
      }
    }
    return cannotConvert("int64");
  }
  if (auto* p = std::get_if<bool*>(&dest)) {
    if (cell.is_null) return nullTo("bool");
    // An integer other than 0 or 1 is an error, not true.
    if (kind == Kind::kInteger && !is_unsigned && (cell.integer == 0 || cell.integer == 1)) {
      **p = cell.integer == 1;
      return {};
    }
    if (kind == Kind::kInteger && is_unsigned && (static_cast<uint64_t>(cell.integer) <= 1)) {
      **p = cell.integer == 1;
      return {};
    }
    if (kind == Kind::kBytes) {
      std::string raw;
      if (auto st = FetchBytes(i, raw); !st) return st;
      if (const auto b = textBool(raw)) {
        **p = *b;
        return {};
      }
    }
    return cannotConvert("bool");
  }
  // Text is not parsed as a date, so a VARCHAR holding one is refused.
  auto readInstant = [&](base::Instant& out) -> base::Status {
    if (kind != Kind::kTime) return cannotConvert("instant");
    auto t = ToInstant(i);
    if (!t) return std::unexpected(t.error());
    out = *t;
    return {};
  };
  if (auto* p = std::get_if<base::Instant*>(&dest)) {
    if (cell.is_null) return nullTo("instant");
    return readInstant(**p);
  }
  auto* p = std::get<std::optional<base::Instant>*>(dest);
  if (cell.is_null) {
    p->reset();
    return {};
  }
  // Read into a local first, so the caller's optional keeps its old value on failure.
  base::Instant t;
  if (auto st = readInstant(t); !st) return st;
  *p = t;
  return {};
}

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves the source without a state; Next, Scan and Err check for that.
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (!state_ || state_->done) return false;
  const int r = mysql_stmt_fetch(state_->stmt);
  // Non-empty text is reported as truncated because its bind has no buffer, so this result is a
  // normal row.
  if (r == 0 || r == MYSQL_DATA_TRUNCATED) {  // truncated: text columns are read in Scan
    state_->on_row = true;
    return true;
  }
  // Makes Scan refuse to read cells that no longer hold a row.
  state_->on_row = false;
  state_->done = true;
  if (r != MYSQL_NO_DATA) {
    state_->err = errorOf(state_->stmt);
    // Must happen before the lease ends, so that the pool closes this connection instead of
    // lending it again.
    if (breaksConnection(*state_->err)) state_->lease->MarkBroken();
  }
  return false;
}

// Needs exactly one destination per column, and may be repeated on the same row.
base::Status Rows::Scan(std::span<const Dest> dests) {
  if (!state_ || !state_->on_row) {
    return std::unexpected(base::Error(DriverErrc::kScan, "sql: Scan called without calling Next"));
  }
  if (dests.size() != state_->columns) {
    return std::unexpected(base::Error(
        DriverErrc::kArguments, "sql: expected " + std::to_string(state_->columns) +
                                    " destination arguments in Scan, not " + std::to_string(dests.size())));
  }
  for (unsigned i = 0; i < state_->columns; ++i) {
    // Stops at the first failure, with earlier destinations already written: if index 1 fails,
    // dests[0] has its new value.
    if (auto st = state_->ScanColumn(i, dests[i]); !st) return st;
  }
  return {};
}

// Reports failures met by Next; those of Scan are returned by Scan alone.
base::Status Rows::Err() const {
  if (state_ && state_->err) return std::unexpected(*state_->err);
  return {};
}

}  // namespace quorrel::platform::sql
