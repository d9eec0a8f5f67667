#include "cmd/server/app.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <string>

#include "cmd/server/access_log.h"
#include "cmd/server/admin.h"
#include "cmd/server/config.h"
#include "cmd/server/front.h"
#include "cmd/server/reload.h"
#include "cmd/server/service_metrics.h"
#include "cmd/server/shutdown.h"
#include "cmd/server/static_app.h"
#include "cmd/server/trash_purge.h"
#include "internal/base/log.h"
#include "internal/base/scope_exit.h"
#include "internal/infra/idgen/id_generator.h"
#include "internal/infra/mysql/todo_repository.h"
#include "internal/infra/mysql/todo_trash.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"

namespace quorrel::server {

namespace http = platform::http;
namespace sql = platform::sql;

namespace {

// Start-up has this long to reach the database and bring the schema up to date.
constexpr auto kStartupBudget = std::chrono::seconds(5);
// Bounds on requests to the admin listener: probes and scrapes send a short
// head and no body.
constexpr std::size_t kAdminMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kAdminMaxHeaderFields = 50;

// The sizes as configured for this host; run() has already refused bad values.
Sizing configuredSizing() {
  const auto sizes = sizing();
  return sizes ? *sizes : Sizing{};
}

// Connections, and workers, that reads may use and writes may not: a
// quarter, at least one. Writes stalled on locks or on a cluster that is
// deciding a node's fate then leave reads room to run.
std::size_t keptForReads(std::size_t pool) { return (pool + 3) / 4; }

std::unique_ptr<composition::TodoRepositoryWithSchema> defaultNewTodoRepository(sql::Db& db) {
  return infra::mysql::NewTodoRepository(db);
}

std::unique_ptr<composition::TodoTrashWithSchema> defaultNewTodoTrash(sql::Db& db) {
  return infra::mysql::NewTodoTrash(db);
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
    const std::size_t n = configuredSizing().pool;
    return sql::Db::Open(dsn, {.max_open = n, .max_idle = n, .reserved_for_reads = keptForReads(n)});
  };
  s.closeDB = [](sql::Db& db) -> base::Status {
    db.Close();
    return {};
  };
  s.pingDB = [](sql::Db& db, const base::Context& ctx) { return db.Ping(ctx); };
  s.newTodoRepository = defaultNewTodoRepository;
  s.newTodoTrash = defaultNewTodoTrash;
  s.newIDGenerator = defaultNewIDGenerator;
  s.now = base::Instant::Now;
  s.newTodoUseCase = usecase::NewTodoUseCase;
  s.newTodoHandler = handler::NewTodoHandler;
  s.listenHTTP = [](std::string_view addr, http::Front front, const Serving& serving) {
    http::ServerOptions options;
    options.observers = serving.observers;
    options.drain = serving.drain;
    options.stop = serving.stop;
    options.tls = serving.tls;
    auto budget = bodyBudget();
    if (!budget) return base::Status(std::unexpected(budget.error()));
    options.body_budget = *budget;
    auto head_budget = headBudget();
    if (!head_budget) return base::Status(std::unexpected(head_budget.error()));
    options.head_budget = *head_budget;
    auto timeouts = connectionTimeouts();
    if (!timeouts) return base::Status(std::unexpected(timeouts.error()));
    options.timeouts = *timeouts;
    const Sizing sizes = configuredSizing();
    options.io_threads = sizes.io_threads;
    options.workers = sizes.workers;
    options.workers_reserved_for_reads = keptForReads(options.workers);
    options.headers = serving.headers;
    // Each thread allocates from a malloc arena of its own, which keeps
    // threads from queueing on each other's locks; once a burst is over, the
    // pages it freed go back to the system.
    options.on_idle = [] { malloc_trim(0); };
    return http::ListenAndServe(addr, std::move(front), options);
  };
  s.listenAdmin = [](std::string_view addr, http::Front front, std::stop_token stop,
                     std::function<void()> on_listening) {
    http::ServerOptions options;
    options.name = "admin";
    options.io_threads = 1;
    // Probes and scrapes; one slow ping holds one of them.
    options.workers = 2;
    // None of its routes reads a body, and their requests are short.
    options.max_header_bytes = kAdminMaxHeaderBytes;
    options.max_header_fields = kAdminMaxHeaderFields;
    options.max_body_bytes = 0;
    options.stop = std::move(stop);
    options.on_listening = [on_listening = std::move(on_listening)](uint16_t) { on_listening(); };
    return http::ListenAndServe(addr, std::move(front), options);
  };
  return s;
}

namespace {

// The admin listener on a thread of its own, from construction until
// destruction.
class AdminListener {
 public:
  AdminListener(const Seams& s, const std::string& addr, http::Front front) {
    auto listening = std::make_shared<std::promise<base::Status>>();
    std::future<base::Status> started = listening->get_future();
    thread_ = std::thread([&s, addr, front = std::move(front), listening, stop = stop_.get_token()]() mutable {
      auto set_once = [listening, done = std::make_shared<std::atomic<bool>>(false)](base::Status st) {
        if (!done->exchange(true)) listening->set_value(std::move(st));
      };
      base::Status st = s.listenAdmin(addr, std::move(front), stop, [set_once] { set_once(base::OK()); });
      if (!st && !base::Is(st.error(), http::ErrServerClosed()) && !stop.stop_requested()) {
        // After start-up an admin failure is logged and the API goes on.
        base::LogLine("admin listener: " + st.error().text());
      }
      set_once(st);
    });
    status_ = started.get();
  }
  ~AdminListener() {
    stop_.request_stop();
    thread_.join();
  }
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  // Empty once it listens; else why it could not.
  const base::Status& status() const { return status_; }

 private:
  std::stop_source stop_;
  std::thread thread_;
  base::Status status_;
};

}  // namespace

base::Status run(const Seams& s) {
  const auto sizes = sizing();
  if (!sizes) return std::unexpected(sizes.error());
  if (auto timeouts = connectionTimeouts(); !timeouts) return std::unexpected(timeouts.error());
  auto ops = operations();
  if (!ops) return std::unexpected(ops.error());
  auto access = accessControl();
  if (!access) return std::unexpected(access.error());
  std::unique_ptr<platform::auth::Authenticator> authenticator;
  if (*access) {
    auto loaded = platform::auth::Authenticator::Load(std::move(**access));
    if (!loaded) return std::unexpected(loaded.error());
    authenticator = std::move(*loaded);
    for (const std::string& line : authenticator->Skipped()) base::LogLine(line);
  }
  auto tls_files = tlsFiles();
  if (!tls_files) return std::unexpected(tls_files.error());
  // The TLS context new connections take: the one read at start, then the
  // last one read well on SIGHUP.
  std::atomic<std::shared_ptr<const http::TlsContext>> tls;
  if (*tls_files) {
    auto loaded = http::LoadTlsContext((*tls_files)->cert_file, (*tls_files)->key_file);
    if (!loaded) return std::unexpected(loaded.error());
    tls.store(*loaded);
  }
  // Declared after what its reloaders use, so that it stops first. Installed
  // before any thread starts, as the shutdown signals are.
  std::unique_ptr<ReloadSignal> reload;
  if (authenticator || *tls_files) {
    auto installed = ReloadSignal::Install();
    if (!installed) return std::unexpected(installed.error());
    reload = std::move(*installed);
  }
  if (authenticator) {
    reload->Add("access control credentials", [&authenticator]() -> base::Status {
      auto st = authenticator->Reload();
      if (st) {
        for (const std::string& line : authenticator->Skipped()) base::LogLine(line);
      }
      return st;
    });
  }
  if (*tls_files) {
    reload->Add("TLS certificate", [&tls, files = **tls_files]() -> base::Status {
      auto loaded = http::LoadTlsContext(files.cert_file, files.key_file);
      if (!loaded) return std::unexpected(loaded.error());
      tls.store(*loaded);
      return base::OK();
    });
  }
  auto compress = compression();
  if (!compress) return std::unexpected(compress.error());
  auto stream_settings = streams();
  if (!stream_settings) return std::unexpected(stream_settings.error());
  auto retention = trashRetention();
  if (!retention) return std::unexpected(retention.error());
  // Stops for the API listener and the state a drain changes. Declared
  // first, so that they outlive every thread that reads them.
  std::stop_source drain;
  std::stop_source stop;
  // Pings the database once it is open; the admin listener that asks starts later.
  sql::Db* ping_target = nullptr;
  Readiness readiness([&s, &ping_target](const base::Context& ctx) { return s.pingDB(*ping_target, ctx); });
  // Installed before any thread starts, so that every thread inherits the
  // blocked signals.
  std::unique_ptr<ShutdownSignals> signals;
  if (ops->shutdown_timeout) {
    auto installed = ShutdownSignals::Install(
        ops->shutdown_grace, *ops->shutdown_timeout,
        {.begin =
             [&] {
               base::LogLine("Shutting down: draining");
               readiness.StartDraining();
             },
         .drain = [&] { drain.request_stop(); },
         .stop =
             [&] {
               base::LogLine("Shutting down: time-out; ending the requests still in flight");
               stop.request_stop();
             }});
    if (!installed) return std::unexpected(installed.error());
    signals = std::move(*installed);
  }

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

  // The trash is made beside the todos, in the same budget; with a
  // retention of 0 nothing of it exists.
  std::unique_ptr<composition::TodoTrashWithSchema> trash;
  std::optional<usecase::TrashUseCase> trash_use_case;
  if (retention->count() > 0) {
    trash = s.newTodoTrash(**db);
    if (auto st = trash->EnsureSchema(startup.ctx()); !st) return st;
    trash_use_case.emplace(*trash, s.now, *retention);
  }

  const std::unique_ptr<port::IDGenerator> ids = s.newIDGenerator();
  const std::unique_ptr<usecase::TodoUseCase> use_case = s.newTodoUseCase(*repository, *ids, s.now);
  // Its families go into the registry once that exists, before serving;
  // the feed observes only once streams are open.
  std::optional<StreamMetrics> stream_metrics;
  std::unique_ptr<handler::ListFeed> feed;
  if (stream_settings->on) {
    feed = std::make_unique<handler::ListFeed>(
        *use_case, handler::ListFeed::Options{
                       .poll_interval = stream_settings->poll_interval,
                       .heartbeat = stream_settings->heartbeat,
                       .max_streams = stream_settings->max_streams,
                       .max_unsent = stream_settings->max_unsent,
                       .observe_delay =
                           [&stream_metrics](std::chrono::nanoseconds d) {
                             if (stream_metrics) stream_metrics->ObserveDelay(d);
                           },
                   });
  }
  // A drain ends the streams with word to come back, so that their
  // connections end and the drain can finish.
  std::optional<std::stop_callback<std::function<void()>>> drain_streams;
  if (feed) drain_streams.emplace(drain.get_token(), std::function<void()>([&feed] { feed->Drain(); }));
  const std::unique_ptr<handler::TodoHandler> todos = s.newTodoHandler(
      *use_case, {.list_reads = sizes->list_reads,
                  .compression = *compress,
                  .trash = trash_use_case ? &*trash_use_case : nullptr,
                  .feed = feed.get()});

  auto router = std::make_shared<http::Router>();
  registerAPIRoutes(*router, *todos);
  std::optional<handler::TrashHandler> trash_handler;
  std::optional<TrashPurger> purger;
  if (trash_use_case) {
    trash_handler.emplace(*trash_use_case, handler::TrashHandler::Options{
                                               .compression = *compress,
                                               .list_changed = [&todos] { todos->ListChanged(); }});
    registerTrashRoutes(*router, *trash_handler);
    purger.emplace(*trash_use_case, TrashPurger::IntervalFor(*retention));
  }
  if (authenticator) registerAuthRoute(*router, *authenticator);
  registerStaticRoutes(*router, staticDir(), *compress);

  Serving serving;
  std::optional<platform::metrics::Registry> registry;
  std::optional<ServiceMetrics> service_metrics;
  std::optional<AuthRefusalMetrics> refusal_metrics;
  std::optional<AccessLog> access_log;
  std::optional<http::Router> admin_router;
  if (!ops->admin_addr.empty()) {
    registry.emplace();
    service_metrics.emplace(*registry, router->Patterns());
    AddDBMetrics(*registry, **db);
    AddIDMetrics(*registry, *ids);
    AddProcessMetrics(*registry);
    if (feed) {
      stream_metrics.emplace(*registry);
      stream_metrics->Follow(*registry, *feed);
    }
    serving.observers.push_back(&*service_metrics);
    if (authenticator) refusal_metrics.emplace(*registry);
    ping_target = db->get();
    admin_router.emplace();
    registerAdminRoutes(*admin_router, readiness, *registry);
  }
  if (ops->access_log) {
    access_log.emplace();
    serving.observers.push_back(&*access_log);
  }
  std::optional<AdminListener> admin;
  if (admin_router) {
    admin.emplace(s, ops->admin_addr,
                  [&admin_router](http::Response&, const http::Request& req) { return admin_router->Match(req); });
    if (!admin->status()) return admin->status();
  }

  http::Front front = withCORS(std::move(router));
  serving.headers = corsFields(authenticator != nullptr);
  if (authenticator) {
    std::function<void(platform::auth::Refusal)> count;
    if (refusal_metrics) count = [&refusal_metrics](platform::auth::Refusal r) { refusal_metrics->Count(r); };
    front = withAccessControl(std::move(front), *authenticator, std::move(count));
  }
  if (*tls_files) serving.tls = [&tls] { return tls.load(); };
  if (*tls_files && !(*tls_files)->hsts.empty()) serving.headers.Set("Strict-Transport-Security", (*tls_files)->hsts);
  if (signals) {
    serving.drain = drain.get_token();
    serving.stop = stop.get_token();
    // Once draining, answers ask clients to close, so that connections
    // leave before the listener closes.
    front = [front = std::move(front), &readiness](http::Response& res, const http::Request& req) {
      if (readiness.draining()) res.headers.Set("Connection", "close");
      return front(res, req);
    };
  }

  const std::string addr = httpAddr();
  base::LogLine("Server started on " + addr);
  base::Status served = s.listenHTTP(addr, std::move(front), serving);
  if (!served && signals && signals->signalled() && base::Is(served.error(), http::ErrServerClosed())) {
    base::LogLine("Shutting down: done");
    served = base::OK();
  }
  // The admin listener ends before the readiness and registry it uses.
  admin.reset();
  return served;
}

}  // namespace quorrel::server
