#pragma once

#include <functional>
#include <memory>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/instant.h"
#include "internal/handler/todo_handler.h"
#include "internal/infra/composition/todo_repository_with_schema.h"
#include "internal/infra/composition/todo_trash_with_schema.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/observer.h"
#include "internal/platform/http/tls.h"
#include "internal/platform/sql/sql.h"
#include "internal/port/id_generator.h"
#include "internal/usecase/todo_usecase.h"

namespace quorrel::server {

// How the API listener serves besides its address and front: who observes
// its requests, and the stops that drain it or end it at once. All empty
// unless the operations settings ask for them.
struct Serving {
  std::vector<platform::http::RequestObserver*> observers{};
  std::stop_token drain{};
  std::stop_token stop{};
  // The fields of every answer, the server's own error answers included:
  // CORS, and Strict-Transport-Security when set.
  platform::http::HeaderMap headers{};
  // When set, the listener speaks TLS with the context this returns.
  std::function<std::shared_ptr<const platform::http::TlsContext>()> tls{};
};

// Every stage of start-up that reaches outside the process or builds a
// component. `run` calls stages only through this record, so a test can
// replace any of them.
struct Seams {
  std::function<base::Status()> runApp;
  // Logs the error as one line and ends the process with exit status 1.
  std::function<void(const base::Error&)> fatalExit;
  // Parses the data-source name and prepares a pool; connects to nothing.
  std::function<base::Result<std::unique_ptr<platform::sql::Db>>(std::string_view driver,
                                                                 std::string_view dsn)>
      openDB;
  std::function<base::Status(platform::sql::Db&)> closeDB;
  // Takes a connection and checks that the server answers, within `ctx`.
  std::function<base::Status(platform::sql::Db&, const base::Context&)> pingDB;
  std::function<std::unique_ptr<composition::TodoRepositoryWithSchema>(platform::sql::Db&)>
      newTodoRepository;
  // The trash beside the todos; asked for only when the trash is on.
  std::function<std::unique_ptr<composition::TodoTrashWithSchema>(platform::sql::Db&)> newTodoTrash;
  std::function<std::unique_ptr<port::IDGenerator>()> newIDGenerator;
  // The wall clock, local zone.
  std::function<base::Instant()> now;
  std::function<std::unique_ptr<usecase::TodoUseCase>(port::TodoRepository&, port::IDGenerator&,
                                                      usecase::TodoUseCase::Clock)>
      newTodoUseCase;
  std::function<std::unique_ptr<handler::TodoHandler>(const usecase::TodoUseCase&,
                                                      const handler::TodoHandler::Options&)>
      newTodoHandler;
  // Listens on the address and serves HTTP until the listener fails, or
  // until a stop or a drain in `serving` ends it (ErrServerClosed).
  std::function<base::Status(std::string_view addr, platform::http::Front front, const Serving& serving)>
      listenHTTP;
  // Listens on the admin address and serves until `stop`; calls
  // `on_listening` once it listens.
  std::function<base::Status(std::string_view addr, platform::http::Front front, std::stop_token stop,
                             std::function<void()> on_listening)>
      listenAdmin;
};

// The seams bound to the real stages.
Seams DefaultSeams();

// Start-up: opens the database, pings it and ensures the schema within one
// five-second budget, builds the components, registers the routes, logs
// "Server started on <addr>" and serves. Returns only with an error, except
// after a drain asked for by a signal (QUORREL_SHUTDOWN_TIMEOUT), which
// returns success once the database is closed.
//
// With QUORREL_ADMIN_ADDR it also serves /livez, /readyz and /metrics there
// (and counts the API's requests for them); with QUORREL_ACCESS_LOG it logs
// each request. A listener that cannot listen fails start-up. With any of
// the access-control settings (accessControl()) the todos need a bearer
// credential, /api/auth tells a client its own, and SIGHUP reads the
// credentials' files again; a file that cannot be read or parsed fails
// start-up. Unless QUORREL_TRASH_RETENTION is 0, deleted todos go to the
// trash (created at start-up with the schema), /api/trash lists it and
// /api/trash/restore brings todos back, and a thread purges what is past
// the retention.
[[nodiscard]] base::Status run(const Seams& seams);

}  // namespace quorrel::server
