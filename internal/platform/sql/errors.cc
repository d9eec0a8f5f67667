#include "internal/platform/sql/errors.h"

#include <string>

namespace quorrel::platform::sql {

namespace {

class ServerCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mysql.server"; }
  std::string message(int c) const override { return "MySQL server error " + std::to_string(c); }
};

class ClientCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mysql.client"; }
  std::string message(int c) const override { return "MySQL client error " + std::to_string(c); }
};

class DriverCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorrel.sql"; }
  std::string message(int c) const override {
    switch (static_cast<DriverErrc>(c)) {
      case DriverErrc::kNoRows:
        return "no rows in result set";
      case DriverErrc::kScan:
        return "scan error";
      case DriverErrc::kArguments:
        return "wrong number of arguments";
      case DriverErrc::kClosed:
        return "database is closed";
      case DriverErrc::kTxDone:
        return "transaction has already been committed or rolled back";
      case DriverErrc::kBadConnection:
        return "bad connection";
      case DriverErrc::kTxEnded:
        return "transaction ended by the server";
    }
    return "sql error";
  }
};

}  // namespace

const std::error_category& ServerCategory() noexcept {
  static const ServerCategoryImpl kCategory;
  return kCategory;
}

const std::error_category& ClientCategory() noexcept {
  static const ClientCategoryImpl kCategory;
  return kCategory;
}

const std::error_category& DriverCategory() noexcept {
  static const DriverCategoryImpl kCategory;
  return kCategory;
}

bool IsServerError(const base::Error& err, unsigned number) {
  return err.code().category() == ServerCategory() && static_cast<unsigned>(err.code().value()) == number;
}

bool IsConnectionLost(const base::Error& err) {
  const std::error_code code = err.code();
  if (code == DriverErrc::kBadConnection) return true;
  if (code.category() == ClientCategory()) {
    switch (code.value()) {
      case 2006:  // server has gone away: the connection was found broken
      case 2013:  // lost connection during the statement
      case 2055:  // lost connection, with the system's error
        return true;
      default:
        return false;
    }
  }
  if (code.category() != ServerCategory()) return false;
  switch (code.value()) {
    case 1047:  // a cluster node that is not ready for clients
    case 1053:  // server shutdown in progress
    case 1927:  // connection was killed
    case 4031:  // disconnected by the server for inactivity
      return true;
    default:
      return false;
  }
}

bool IsUnsent(const base::Error& err) {
  // The client reports 2006 when it could not write the statement, which
  // the server then never reads in full; after a write, a loss is 2013.
  return (err.code().category() == ClientCategory() && err.code().value() == 2006) || IsServerError(err, 1047);
}

// Never destroyed: threads may still compare against it at exit.
const base::Error& ErrNoRows() {
  static const auto* const kErr = new base::Error(DriverErrc::kNoRows, "sql: no rows in result set");
  return *kErr;
}

}  // namespace quorrel::platform::sql
