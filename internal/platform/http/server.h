#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/http/http.h"

namespace quorrel::platform::http {

// Request bodies above this size are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Request headers above this size are refused with 431.
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

struct ServerOptions {
  // Threads that read and write connections and run inline handlers.
  std::size_t io_threads = 1;
  // Threads that run blocking handlers.
  std::size_t workers = 8;
};

// Listens on the TCP address `address` ("host:port"; an empty host means
// every interface) and serves HTTP/1.x with `front` until the listener
// fails. Returns only with an error, such as
// "listen tcp 127.0.0.1:8080: bind: address already in use".
[[nodiscard]] base::Status ListenAndServe(std::string_view address, Front front,
                                          const ServerOptions& options);

}  // namespace quorrel::platform::http
