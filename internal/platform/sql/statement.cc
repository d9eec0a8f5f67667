#include "internal/platform/sql/statement.h"

#include <charconv>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/scope_exit.h"
#include "internal/platform/sql/errors.h"

namespace quorrel::platform::sql {

namespace {

// Prepared statements kept per connection; the service uses a handful, so
// reaching this means texts are being built on the fly and the cache starts over.
constexpr std::size_t kMaxCachedStatements = 64;

void appendInstant(std::string& out, const base::Instant& t, bool utc) {
  const base::Instant z = utc ? t.UTC() : t.Local();
  const base::Civil c = z.ToCivil();
  base::AppendDate(out, c);
  const int32_t ns = z.Nanos();
  if (c.hour == 0 && c.minute == 0 && c.second == 0 && ns == 0) return;
  out.push_back(' ');
  base::AppendClock(out, c);
  base::AppendFraction(out, ns);
}

char kEmptyText[1] = {};

struct ParamBinder {
  MYSQL_BIND& bind;
  ParamSlot& slot;
  bool utc;

  void text(char* data, std::size_t size) const {
    slot.length = size;
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = size == 0 ? kEmptyText : data;
    bind.buffer_length = size;
    bind.length = &slot.length;
  }
  void operator()(std::nullptr_t) const { bind.buffer_type = MYSQL_TYPE_NULL; }
  // The client only reads input buffers.
  void operator()(std::string_view v) const { text(const_cast<char*>(v.data()), v.size()); }
  void operator()(int64_t v) const {
    slot.integer = v;
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &slot.integer;
  }
  void operator()(bool v) const {
    slot.flag = v ? 1 : 0;
    bind.buffer_type = MYSQL_TYPE_TINY;
    bind.buffer = &slot.flag;
  }
  void operator()(const base::Instant& t) const {
    slot.text.clear();  // keeps its capacity from earlier statements
    appendInstant(slot.text, t, utc);
    text(slot.text.data(), slot.text.size());
  }
};

// Reads and drops whatever result a statement run for its effect produced.
base::Status discardResult(MYSQL_STMT* stmt) {
  if (mysql_stmt_field_count(stmt) == 0) return {};
  const int failed = mysql_stmt_store_result(stmt);
  mysql_stmt_free_result(stmt);
  if (failed != 0) return std::unexpected(errorOf(stmt));
  return {};
}

enum class ParamKind { kNull, kText, kInteger, kFlag };

ParamKind paramKind(const Param& p) {
  if (std::holds_alternative<std::nullptr_t>(p)) return ParamKind::kNull;
  if (std::holds_alternative<int64_t>(p)) return ParamKind::kInteger;
  if (std::holds_alternative<bool>(p)) return ParamKind::kFlag;
  return ParamKind::kText;  // text, or an instant sent as text
}

// The kind of value of each column of the parameter sets; nullopt when a
// column mixes kinds, which one array of a bulk execution can't carry.
std::optional<std::vector<ParamKind>> columnKinds(std::span<const Param> params, std::size_t width) {
  std::vector<ParamKind> kinds(width, ParamKind::kNull);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamKind k = paramKind(params[i]);
    ParamKind& kind = kinds[i % width];
    if (k == ParamKind::kNull || k == kind) continue;
    if (kind != ParamKind::kNull) return std::nullopt;
    kind = k;
  }
  return kinds;
}

// Binds the parameter sets column by column for one bulk execution.
base::Status bindBulk(Conn& conn, MYSQL_STMT* stmt, std::span<const Param> params,
                      const std::vector<ParamKind>& kinds, bool utc) {
  const std::size_t width = kinds.size();
  const std::size_t sets = params.size() / width;
  conn.param_binds.assign(width, MYSQL_BIND{});
  if (conn.bulk_columns.size() < width) conn.bulk_columns.resize(width);
  for (std::size_t c = 0; c < width; ++c) {
    BulkColumn& col = conn.bulk_columns[c];
    MYSQL_BIND& b = conn.param_binds[c];
    col.indicators.assign(sets, STMT_INDICATOR_NONE);
    b.u.indicator = col.indicators.data();
    for (std::size_t r = 0; r < sets; ++r) {
      if (paramKind(params[r * width + c]) == ParamKind::kNull) col.indicators[r] = STMT_INDICATOR_NULL;
    }
    switch (kinds[c]) {
      case ParamKind::kNull:
      case ParamKind::kText:
        col.texts.assign(sets, kEmptyText);
        col.lengths.assign(sets, 0);
        if (col.owned.size() < sets) col.owned.resize(sets);
        for (std::size_t r = 0; r < sets; ++r) {
          const Param& p = params[r * width + c];
          if (const auto* text = std::get_if<std::string_view>(&p)) {
            if (!text->empty()) col.texts[r] = const_cast<char*>(text->data());  // only read
            col.lengths[r] = text->size();
          } else if (const auto* t = std::get_if<base::Instant>(&p)) {
            col.owned[r].clear();
            appendInstant(col.owned[r], *t, utc);
            col.texts[r] = col.owned[r].data();
            col.lengths[r] = col.owned[r].size();
          }
        }
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = col.texts.data();
        b.length = col.lengths.data();
        break;
      case ParamKind::kInteger:
        col.integers.assign(sets, 0);
        for (std::size_t r = 0; r < sets; ++r) {
          if (const auto* v = std::get_if<int64_t>(&params[r * width + c])) col.integers[r] = *v;
        }
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = col.integers.data();
        break;
      case ParamKind::kFlag:
        col.flags.assign(sets, 0);
        for (std::size_t r = 0; r < sets; ++r) {
          if (const auto* v = std::get_if<bool>(&params[r * width + c])) col.flags[r] = *v ? 1 : 0;
        }
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = col.flags.data();
        break;
    }
  }
  const auto size = static_cast<unsigned int>(sets);
  if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0) return std::unexpected(errorOf(stmt));
  if (mysql_stmt_bind_param(stmt, conn.param_binds.data()) != 0) return std::unexpected(errorOf(stmt));
  return {};
}

// The part of a bulk execution's packet that is not the values: command,
// statement id, flags and a type per column, with room to spare.
constexpr uint64_t kBulkOverhead = 4096;

// The most bytes one set of a bulk execution adds to its packet: per value
// an indicator byte, then the value, text with a length of up to nine bytes.
// Instants go as text of at most 26 characters.
uint64_t bulkSetBytes(std::span<const Param> set) {
  uint64_t n = 0;
  for (const Param& p : set) {
    n += 1;
    if (const auto* text = std::get_if<std::string_view>(&p)) {
      n += 9 + text->size();
    } else if (std::holds_alternative<base::Instant>(p)) {
      n += 9 + 26;
    } else if (!std::holds_alternative<std::nullptr_t>(p)) {
      n += 8;
    }
  }
  return n;
}

// The server's max_allowed_packet for this connection's session, read once.
base::Result<uint64_t> maxPacket(Conn& conn) {
  if (conn.max_packet != 0) return conn.max_packet;
  auto text = QueryValue(conn, "SELECT @@max_allowed_packet");
  if (!text) return std::unexpected(text.error());
  uint64_t value = 0;
  std::from_chars(text->data(), text->data() + text->size(), value);
  // The server's own minimum; a value it would never give is not trusted.
  conn.max_packet = value < 1024 ? 1024 : value;
  return conn.max_packet;
}

}  // namespace

base::Result<uint64_t> execText(Conn& conn, std::string_view text) {
  MYSQL* m = conn.mysql.get();
  if (mysql_real_query(m, text.data(), text.size()) != 0) return std::unexpected(errorOf(m));
  uint64_t affected = 0;
  for (;;) {
    if (mysql_field_count(m) > 0) {
      const ResultPtr result(mysql_store_result(m));
      if (!result) return std::unexpected(errorOf(m));
    } else {
      affected += mysql_affected_rows(m);
    }
    const int more = mysql_next_result(m);
    if (more == -1) break;
    if (more > 0) return std::unexpected(errorOf(m));
  }
  return affected;
}

base::Result<MYSQL_STMT*> prepared(Conn& conn, std::string_view text) {
  if (auto it = conn.stmts.find(text); it != conn.stmts.end()) return it->second.get();
  StmtPtr stmt(mysql_stmt_init(conn.mysql.get()));
  if (!stmt) return std::unexpected(errorOf(conn.mysql.get()));
  if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) {
    return std::unexpected(errorOf(stmt.get()));
  }
  if (conn.stmts.size() >= kMaxCachedStatements) conn.stmts.clear();
  MYSQL_STMT* raw = stmt.get();
  conn.stmts.emplace(std::string(text), std::move(stmt));
  return raw;
}

base::Status bindParams(Conn& conn, MYSQL_STMT* stmt, std::span<const Param> params, bool utc) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return std::unexpected(base::Error(
        DriverErrc::kArguments,
        "sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(params.size())));
  }
  if (params.empty()) return {};
  conn.param_binds.assign(params.size(), MYSQL_BIND{});
  if (conn.param_slots.size() < params.size()) conn.param_slots.resize(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::visit(ParamBinder{conn.param_binds[i], conn.param_slots[i], utc}, params[i]);
  }
  if (mysql_stmt_bind_param(stmt, conn.param_binds.data()) != 0) return std::unexpected(errorOf(stmt));
  return {};
}

// Runs a statement for its effect on the lease's connection: as text when it
// has no parameters, else as a cached prepared statement.
base::Result<uint64_t> execOn(Pool& pool, Lease& lease, const base::Context& ctx, std::string_view text,
                              std::span<const Param> params) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  return interruptible(pool, lease, ctx, [&]() -> base::Result<uint64_t> {
    Conn& conn = lease.conn();
    if (params.empty()) return execText(conn, text);
    auto stmt = prepared(conn, text);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = bindParams(conn, *stmt, params, pool.config().loc_utc); !st) {
      return std::unexpected(st.error());
    }
    if (mysql_stmt_execute(*stmt) != 0) return std::unexpected(errorOf(*stmt));
    const uint64_t affected = mysql_stmt_affected_rows(*stmt);
    if (auto st = discardResult(*stmt); !st) return std::unexpected(st.error());
    return affected;
  });
}

base::Status transactionOpen(const Conn& conn) {
  if (!conn.InTransaction()) {
    return std::unexpected(base::Error(DriverErrc::kTxEnded, "sql: the server ended the transaction before COMMIT"));
  }
  return {};
}

// Runs `params`, in sets of `width`, as bulk executions where the
// connection allows it, else one execution per set. A bulk execution takes
// as many sets as fit in the server's max_allowed_packet (a set larger than
// that goes alone and fails as it would alone). Either way the effects and
// the error are those of running the sets one by one: a bulk execution that
// fails is undone back to a savepoint and its sets run again one by one, so
// that the error is the one the failing set gives alone; but not after a
// deadlock or a lock wait time-out, which fail the call at once.
base::Result<uint64_t> execBatchOn(Pool& pool, Lease& lease, const base::Context& ctx, std::string_view text,
                                   std::span<const Param> params, std::size_t width) {
  if (width == 0 || params.size() % width != 0) {
    return std::unexpected(base::Error(
        DriverErrc::kArguments,
        "sql: " + std::to_string(params.size()) + " arguments don't form sets of " + std::to_string(width)));
  }
  const std::size_t sets = params.size() / width;
  const auto kinds = sets > 1 && lease.conn().bulk ? columnKinds(params, width) : std::nullopt;
  uint64_t affected = 0;
  // Every statement is checked as it ends: one that ended the transaction
  // must not be followed by statements running, and committing, alone.
  const auto step = [&](std::string_view statement, std::span<const Param> set) -> base::Result<uint64_t> {
    auto r = execOn(pool, lease, ctx, statement, set);
    if (!r) return r;
    if (auto st = transactionOpen(lease.conn()); !st) return std::unexpected(st.error());
    return r;
  };
  const auto oneByOne = [&](std::size_t first, std::size_t end) -> base::Status {
    for (std::size_t r = first; r < end; ++r) {
      auto one = step(text, params.subspan(r * width, width));
      if (!one) return std::unexpected(one.error());
      affected += *one;
    }
    return {};
  };
  if (!kinds) {
    if (auto st = oneByOne(0, sets); !st) return std::unexpected(st.error());
    return affected;
  }
  auto limit = interruptible(pool, lease, ctx, [&] { return maxPacket(lease.conn()); });
  if (!limit) return std::unexpected(limit.error());
  const uint64_t room = *limit > 2 * kBulkOverhead ? *limit - kBulkOverhead : *limit / 2;
  for (std::size_t first = 0; first < sets;) {
    std::size_t end = first;
    for (uint64_t bytes = 0; end < sets; ++end) {
      bytes += bulkSetBytes(params.subspan(end * width, width));
      if (bytes > room && end > first) break;
    }
    if (end - first == 1) {
      if (auto st = oneByOne(first, end); !st) return std::unexpected(st.error());
      first = end;
      continue;
    }
    if (auto r = step("SAVEPOINT quorrel_batch", {}); !r) {
      return std::unexpected(r.error());
    }
    const auto chunk = params.subspan(first * width, (end - first) * width);
    auto bulk = interruptible(pool, lease, ctx, [&]() -> base::Result<uint64_t> {
      auto stmt = prepared(lease.conn(), text);
      if (!stmt) return std::unexpected(stmt.error());
      if (mysql_stmt_param_count(*stmt) != width) {
        return std::unexpected(base::Error(DriverErrc::kArguments,
                                           "sql: expected " + std::to_string(mysql_stmt_param_count(*stmt)) +
                                               " arguments, got " + std::to_string(width)));
      }
      // The statement stays cached: it must run single sets again afterwards.
      const base::ScopeExit single([&] {
        const unsigned int none = 0;
        mysql_stmt_attr_set(*stmt, STMT_ATTR_ARRAY_SIZE, &none);
      });
      if (auto st = bindBulk(lease.conn(), *stmt, chunk, *kinds, pool.config().loc_utc); !st) {
        return std::unexpected(st.error());
      }
      if (mysql_stmt_execute(*stmt) != 0) return std::unexpected(errorOf(*stmt));
      const uint64_t n = mysql_stmt_affected_rows(*stmt);
      if (auto st = discardResult(*stmt); !st) return std::unexpected(st.error());
      return n;
    });
    if (bulk) {
      if (auto st = transactionOpen(lease.conn()); !st) return std::unexpected(st.error());
      affected += *bulk;
      first = end;
      continue;
    }
    // A deadlock has rolled the whole transaction back, savepoint included.
    // A lock wait time-out has undone the bulk execution; the sets run again
    // one by one would wait on the same lock as long once more, and the
    // caller runs the whole transaction again anyway.
    const base::Error& err = bulk.error();
    if (err.code().category() != ServerCategory() || lease.conn().broken ||
        IsServerError(err, kErrLockDeadlock) || IsServerError(err, kErrLockWaitTimeout)) {
      return std::unexpected(err);
    }
    if (auto r = execOn(pool, lease, ctx, "ROLLBACK TO SAVEPOINT quorrel_batch", {}); !r) {
      return std::unexpected(err);
    }
    if (auto st = oneByOne(first, end); !st) return std::unexpected(st.error());
    first = end;
  }
  return affected;
}

std::string FormatInstant(const base::Instant& t, bool utc) {
  std::string out;
  appendInstant(out, t, utc);
  return out;
}

}  // namespace quorrel::platform::sql
