#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/observer.h"

namespace quorrel::platform::http {

// Request bodies above this size are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Request headers above this size are refused with 431.
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// The request-body bytes buffered at once, by default.
inline constexpr std::size_t kDefaultBodyBudget = 256 * 1024 * 1024;

struct ServerOptions {
  // Threads that read and write connections and run inline handlers.
  std::size_t io_threads = 1;
  // Threads that run blocking handlers.
  std::size_t workers = 8;
  // Workers kept for blocking requests of the safe methods (GET, HEAD),
  // which only read: requests of other methods run on at most `workers -
  // workers_reserved_for_reads` workers at once (at least one) and wait
  // their turn beyond that, so that writes stalled on the database never
  // take the last worker a read could use. Otherwise requests start in the
  // order they arrived.
  std::size_t workers_reserved_for_reads = 0;
  // Applied to the answers the server makes without calling the front (400
  // for an unreadable request, 413, 431, 500 after a handler threw) before
  // the error text is written, so that they carry the application's headers.
  // May run on several threads at once.
  std::function<void(Response&)> decorate_errors{};
  // Called on an I/O thread once requests stop: after a period of
  // `idle_after` in which no request arrived, following one in which some
  // did. For housekeeping such as handing freed memory back to the system.
  std::function<void()> on_idle{};
  std::chrono::milliseconds idle_after{1000};
  // The request-body bytes all connections together may buffer at once. A
  // request takes the length its body announces (a chunked body: the largest
  // allowed) before reading it and keeps it until answered; beyond the
  // budget it waits for earlier requests to be answered, and is dropped if
  // its client leaves meanwhile. A body larger than the budget waits until
  // it is alone.
  std::size_t body_budget = kDefaultBodyBudget;
  // Called once the listener is open, with its port (useful with port 0),
  // before any connection is accepted.
  std::function<void(uint16_t port)> on_listening{};
  // When stop is requested, the listener closes, open connections are
  // dropped, the contexts of running handlers are cancelled, and
  // ListenAndServe returns ErrServerClosed once every handler has returned.
  std::stop_token stop{};
  // When drain is requested, the listener closes, connections waiting for a
  // request close, the others close once the answer in progress is written
  // (sent with "Connection: close"), and ListenAndServe returns
  // ErrServerClosed once no connection is left. Handlers are not cancelled;
  // `stop` cuts a drain short.
  std::stop_token drain{};
  // Told of every request the server reads; they must outlive the server.
  std::vector<RequestObserver*> observers{};
};

// "http: Server closed": what ListenAndServe returns after a requested stop.
const base::Error& ErrServerClosed();

// Listens on the TCP address `address` ("host:port"; an empty host means
// every interface, a name is resolved and its first IPv4 address preferred)
// and serves HTTP/1.x with `front` until the listener fails. Returns only
// with an error, such as "listen tcp 127.0.0.1:8080: bind: address already
// in use" or "listen tcp: address foo: missing port in address".
//
// Raises the soft limit of open files to the hard limit first. Running out
// of descriptors or memory while accepting is not an error: accepting backs
// off and resumes.
//
// Per connection, requests are read and answered one at a time, in order
// (keep-alive and pipelining; HTTP/1.0 connections close unless the client
// asked for keep-alive). Answers always carry a correct Content-Length, none
// for 1xx, 204 and 304; an answer to HEAD has no body and announces
// `head_length`, or the length of the body the handler set. Unreadable
// requests get 400, oversized headers 431 and oversized bodies 413 ("request
// body too large"), in the plain-text error form, and their connection
// closes. Reads and writes have no time-outs.
[[nodiscard]] base::Status ListenAndServe(std::string_view address, Front front, const ServerOptions& options);

}  // namespace quorrel::platform::http
