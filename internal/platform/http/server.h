#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/observer.h"
#include "internal/platform/http/tls.h"

namespace quorrel::platform::http {

// Request bodies above this size are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Request headers above this size are refused with 431.
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// The request-body bytes buffered at once, by default.
inline constexpr std::size_t kDefaultBodyBudget = 256 * 1024 * 1024;
// The bytes of unfinished request heads buffered at once, by default.
inline constexpr std::size_t kDefaultHeadBudget = 64 * 1024 * 1024;
// What each connection may hold of an unfinished head without taking from
// the head budget.
inline constexpr std::size_t kHeadBytesFree = 8 * 1024;

// How long a connection may take over each step of a request.
struct Timeouts {
  // From the first byte of a request until the end of its head; past it,
  // 408 and the connection closes. A connection that has sent nothing of its
  // next request waits without end (until the server runs out of
  // descriptors, when the oldest such connections close first).
  std::chrono::milliseconds head{60'000};
  // Between two reads of a body; past it, 408 and the connection closes.
  std::chrono::milliseconds body{60'000};
  // The least average rate, in bytes a second, at which a body arrives: a
  // body of n bytes read so far is cut with 408 once `body` plus n / rate
  // has passed since its head, however steadily it drips. 0: no such bound.
  std::size_t body_min_rate = 1024;
  // Between two writes of an answer that the client leaves unread; past it,
  // the connection closes.
  std::chrono::milliseconds write{60'000};
  // A request waiting for room in the body budget; past it, 503 with
  // Retry-After and the connection closes.
  std::chrono::milliseconds budget_wait{10'000};
};

// Chunk-size lines with their extensions, and trailer sections, longer than
// this (or than the head limit, when smaller) are refused with 400.
inline constexpr std::size_t kMaxFramingBytes = 64 * 1024;
// Request header fields above this number are refused with 431.
inline constexpr std::size_t kMaxHeaderFields = 100;

struct ServerOptions {
  // What its threads are called in ps and top: NAME-io-N for the I/O
  // threads (the one that calls Serve becomes the first), NAME-work-N for
  // the workers, NAME-admit-N for the admission checks.
  std::string name = "http";
  // Threads that read and write connections and run inline handlers, each
  // with an event loop of its own: a connection stays on the loop it was
  // accepted onto, the loops taking new connections in turn.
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
  // Fields every answer carries unless it sets a field of the same name:
  // the answers of handlers and of the front, and those the server makes
  // itself (400 for an unreadable request, 413, 431, 500 after a handler
  // threw). Checked and rendered once, so cheaper than setting them on each.
  HeaderMap headers{};
  // Called on an I/O thread once requests stop: after a period of
  // `idle_after` in which no request arrived, following one in which some
  // did. For housekeeping such as handing freed memory back to the system.
  std::function<void()> on_idle{};
  std::chrono::milliseconds idle_after{1000};
  // The request-body bytes all connections together may buffer at once. A
  // request takes its body's bytes as they arrive and keeps them until
  // answered; beyond the budget it waits (at most `timeouts.budget_wait`)
  // for others to give theirs back, and is dropped if its client leaves
  // meanwhile. One request holds at most the whole budget.
  std::size_t body_budget = kDefaultBodyBudget;
  // Threads that run the admission checks of routes (Route::admit), and
  // the most checks queued or running at once: a request beyond it is
  // answered 503 with Retry-After at once.
  std::size_t admission_threads = 1;
  std::size_t max_admissions = 64;
  // The bytes of unfinished request heads all connections together may
  // buffer at once, beyond the first kHeadBytesFree of each. A head that
  // finds no room is refused with 503 and Retry-After, and its connection
  // closes.
  std::size_t head_budget = kDefaultHeadBudget;
  // Bounds on each request: larger heads, or more fields, are refused with
  // 431, larger bodies with 413.
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_header_fields = kMaxHeaderFields;
  std::size_t max_body_bytes = kMaxBodyBytes;
  Timeouts timeouts{};
  // When set, every connection speaks TLS only, with the context this
  // returns when the connection is accepted: a context swapped in later
  // serves the connections accepted after. A client that speaks plain HTTP
  // gets one plain 400 and the connection closes. The TLS handshake counts
  // as part of the first request's head.
  std::function<std::shared_ptr<const TlsContext>()> tls{};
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
// closes. Message framing follows HTTP/1.1 strictly: a Transfer-Encoding
// other than one final chunked, or together with a Content-Length, or in an
// HTTP/1.0 request, is refused with 400. Chunk-size lines and trailers are
// bounded (400 past 64 KiB), trailer fields are dropped. Heads and bodies
// that stall get 408, answers that stall end their connection, and a
// request that can't get body budget in time gets 503 (`Timeouts`). When
// descriptors run out, connections waiting for their next request close,
// oldest first, so that new clients are still served (a connection accepted
// within the last second is left time to send its first).
[[nodiscard]] base::Status ListenAndServe(std::string_view address, Front front, const ServerOptions& options);

}  // namespace quorrel::platform::http
