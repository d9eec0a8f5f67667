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

// Never destroyed: threads may still compare against it at exit.
const base::Error& ErrNoRows() {
  static const auto* const kErr = new base::Error(DriverErrc::kNoRows, "sql: no rows in result set");
  return *kErr;
}

}  // namespace quorrel::platform::sql
