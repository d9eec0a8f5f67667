#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/instant.h"
#include "internal/handler/todo_handler.h"
#include "internal/infra/composition/todo_repository_with_schema.h"
#include "internal/platform/http/http.h"
#include "internal/platform/sql/sql.h"
#include "internal/port/id_generator.h"
#include "internal/usecase/todo_usecase.h"

namespace quorrel::server {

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
  std::function<std::unique_ptr<port::IDGenerator>()> newIDGenerator;
  // The wall clock, local zone.
  std::function<base::Instant()> now;
  std::function<std::unique_ptr<usecase::TodoUseCase>(port::TodoRepository&, port::IDGenerator&,
                                                      usecase::TodoUseCase::Clock)>
      newTodoUseCase;
  std::function<std::unique_ptr<handler::TodoHandler>(const usecase::TodoUseCase&)> newTodoHandler;
  // Listens on the address and serves HTTP until the listener fails;
  // returns only with an error.
  std::function<base::Status(std::string_view addr, platform::http::Front front)> listenHTTP;
};

// The seams bound to the real stages.
Seams DefaultSeams();

// Start-up: opens the database, pings it and ensures the schema within one
// five-second budget, builds the components, registers the routes, logs
// "Server started on <addr>" and serves. Returns only with an error.
[[nodiscard]] base::Status run(const Seams& seams);

}  // namespace quorrel::server
