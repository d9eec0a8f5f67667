#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorrel::platform::http {

// What the server reports of one request once it is over. The views are
// valid during the call only.
struct RequestRecord {
  std::string_view method{};   // as sent
  std::string_view target{};   // the request target as sent, query included
  std::string_view pattern{};  // the route's pattern (Route::pattern); empty when none
  std::string_view remote{};   // the client's address, "ip:port" ("[ip]:port" for IPv6)
  std::string_view user{};     // Response::user of the answer; empty when none
  unsigned version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The status sent; 0 when the client left before an answer was sent.
  int status = 0;
  uint64_t request_bytes = 0;   // of the request body
  uint64_t response_bytes = 0;  // of the response body sent
  std::chrono::system_clock::time_point start{};  // when the request had been read
  std::chrono::nanoseconds duration{};            // from then until the answer was written
  // The answer was a stream (Response::stream): `duration` is how long it
  // stayed open, `response_bytes` what it sent.
  bool stream = false;
};

// Watches the requests of a server: counts them, logs them. Called on the
// server's threads, possibly several at once, for every request the server
// reads (the ones it refuses as unreadable or too large included); each
// OnRequestStart is followed by exactly one OnRequestEnd. Implementations
// must be cheap and must not block: they run on the request path.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void OnRequestStart() noexcept = 0;
  virtual void OnRequestEnd(const RequestRecord& record) noexcept = 0;
};

}  // namespace quorrel::platform::http
