#include "cmd/server/app.h"

#include <malloc.h>

#include <cstdlib>
#include <string>

#include "cmd/server/config.h"
#include "cmd/server/front.h"
#include "cmd/server/static_app.h"
#include "internal/base/log.h"
#include "internal/base/scope_exit.h"
#include "internal/infra/idgen/id_generator.h"
#include "internal/infra/mysql/todo_repository.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"

namespace quorrel::server {

namespace http = platform::http;
namespace sql = platform::sql;

namespace {

// Start-up has this long to reach the database and bring the schema up to date.
constexpr auto kStartupBudget = std::chrono::seconds(5);

// Connections to MySQL, and threads that run the handlers that wait on it.
// Each worker holds at most one connection at a time. Chosen from the
// benchmark's scaling runs on two cores: 8 beat 16 on every database
// scenario (fewer context switches for the same work), and 4 gained on
// writes but lost on reads and leaves too few workers for slow statements.
constexpr std::size_t kDBConnections = 8;

std::unique_ptr<composition::TodoRepositoryWithSchema> defaultNewTodoRepository(sql::Db& db) {
  return infra::mysql::NewTodoRepository(db);
}

std::unique_ptr<port::IDGenerator> defaultNewIDGenerator() {
  return std::make_unique<infra::idgen::Generator>();
}

}  // namespace

Seams DefaultSeams() {
  Seams s;
  s.runApp = [] { return run(DefaultSeams()); };
  s.fatalExit = [](const base::Error& err) {
    base::LogLine(err.text());
    std::_Exit(1);
  };
  s.openDB = [](std::string_view driver,
                std::string_view dsn) -> base::Result<std::unique_ptr<sql::Db>> {
    if (driver != "mysql") {
      return std::unexpected(
          base::Internal("sql: unknown driver \"" + std::string(driver) + "\" (forgotten import?)"));
    }
    return sql::Db::Open(dsn, {.max_open = kDBConnections, .max_idle = kDBConnections});
  };
  s.closeDB = [](sql::Db& db) -> base::Status {
    db.Close();
    return {};
  };
  s.pingDB = [](sql::Db& db, const base::Context& ctx) { return db.Ping(ctx); };
  s.newTodoRepository = defaultNewTodoRepository;
  s.newIDGenerator = defaultNewIDGenerator;
  s.now = base::Instant::Now;
  s.newTodoUseCase = usecase::NewTodoUseCase;
  s.newTodoHandler = handler::NewTodoHandler;
  s.listenHTTP = [](std::string_view addr, http::Front front) {
    http::ServerOptions options;
    options.io_threads = 1;
    options.workers = kDBConnections;
    options.decorate_errors = [](http::Response& res) { setCORSHeaders(res.headers); };
    // Each thread allocates from a malloc arena of its own, which keeps
    // threads from queueing on each other's locks; once a burst is over, the
    // pages it freed go back to the system.
    options.on_idle = [] { malloc_trim(0); };
    return http::ListenAndServe(addr, std::move(front), options);
  };
  return s;
}

base::Status run(const Seams& s) {
  const std::string dsn = mysqlDSN();
  auto db = s.openDB("mysql", dsn);
  if (!db) return std::unexpected(db.error());
  // Declared before the start-up scope, so on every return the start-up
  // context is cancelled first and the database closed second.
  base::ScopeExit close_db([&] { (void)s.closeDB(**db); });
  base::CancelScope startup(kStartupBudget);

  if (auto st = s.pingDB(**db, startup.ctx()); !st) return st;
  const std::unique_ptr<composition::TodoRepositoryWithSchema> repository =
      s.newTodoRepository(**db);
  // The ping and the schema work share one budget.
  if (auto st = repository->EnsureSchema(startup.ctx()); !st) return st;

  const std::unique_ptr<port::IDGenerator> ids = s.newIDGenerator();
  const std::unique_ptr<usecase::TodoUseCase> use_case = s.newTodoUseCase(*repository, *ids, s.now);
  const std::unique_ptr<handler::TodoHandler> todos = s.newTodoHandler(*use_case);

  auto router = std::make_shared<http::Router>();
  registerAPIRoutes(*router, *todos);
  registerStaticRoutes(*router, staticDir());

  const std::string addr = httpAddr();
  base::LogLine("Server started on " + addr);
  return s.listenHTTP(addr, withCORS(std::move(router)));
}

}  // namespace quorrel::server
