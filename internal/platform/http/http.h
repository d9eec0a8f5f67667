#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/http/event_stream.h"

namespace quorrel::platform::http {

struct Header {
  std::string name{};
  std::string value{};
};

// Header fields; names compare without letter case. Order of insertion is
// kept, which is the order they are sent in.
class HeaderMap {
 public:
  // Replaces every field named `name` by one with `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`, or nullptr.
  const std::string* Get(std::string_view name) const;

  const std::vector<Header>& items() const noexcept { return items_; }

 private:
  // Requests and answers carry a handful of fields: room for them at once
  // instead of growing field by field.
  void reserveFirst() {
    if (items_.capacity() == 0) items_.reserve(8);
  }

  std::vector<Header> items_;
};

// One parsed request, as handlers see it. Handlers never touch sockets.
struct Request {
  std::string method{};     // as sent; compared case-sensitively
  std::string target{};     // the request target as sent
  std::string path{};       // the percent-decoded path; empty for CONNECT host:port
  std::string raw_query{};  // what follows '?', without it
  bool has_query = false;   // whether the target has a '?'
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderMap headers{};
  std::string body{};
  // Cancelled when the client goes away before the answer is written (for a
  // blocking handler, noticed once it has run 10 to 20 ms), or the server stops.
  base::Context ctx{};
};

// A region of an open file sent as (part of) a response body without reading
// the file into memory.
struct FileRegion {
  std::shared_ptr<const int> fd{};  // owned descriptor; closed when the last holder goes
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A body made of in-memory pieces and file regions, sent in order (for
// multipart answers of several byte ranges, or bytes the answer shares).
struct BodyPart {
  std::string bytes{};               // sent when `shared` and `file` are empty
  // Immutable bytes the answer shares with others (a cached answer), sent
  // without a copy; held until they have been written.
  std::shared_ptr<const std::string> shared{};
  std::optional<FileRegion> file{};  // otherwise this region
};

// A response under construction. The status is 200 unless set. The body is
// either `body`, or the parts of `parts` when that is not empty.
struct Response {
  int status = 200;
  HeaderMap headers{};
  std::string body{};
  std::vector<BodyPart> parts{};
  // For answers to HEAD that announce a length but carry no body: when set,
  // the Content-Length sent to a HEAD request. Requests of other methods get
  // the body and its own length whatever this holds.
  std::optional<uint64_t> head_length{};
  // Who made the request, when a credential named someone: reported to the
  // server's observers (the access log), never sent.
  std::string user{};
  // When set, the answer is a stream (see StreamBody) and `body`, `parts`
  // and `head_length` are not used. A HEAD request gets the head alone.
  std::shared_ptr<const StreamBody> stream{};
  // Set by a front that checked the request's credential: whether that
  // credential still holds (it may expire, or a reload may take it away).
  // Empty when none was needed. For answers that last, such as streams.
  std::function<bool()> still_authorized{};

  // Total length of the body: of `parts` when not empty, else of `body`.
  uint64_t BodyLength() const;
};

// The three response forms every handler uses.
//
// A JSON answer: `status` and `json` followed by one line feed. The handler
// has set Content-Type to application/json as its first step.
void WriteJSON(Response& res, int status, std::string json);
// A plain-text error: drops Content-Length, sets Content-Type to
// "text/plain; charset=utf-8" and X-Content-Type-Options to "nosniff", then
// the status and `message` followed by one line feed.
void WriteError(Response& res, int status, std::string_view message);
// 204 with no body; headers set earlier stay.
void WriteNoContent(Response& res);

using HandlerFunc = std::function<void(Response&, const Request&)>;

// A check of a request that is too slow for an I/O thread (a signature,
// say): run on a thread of the server's admission pool once the head has
// arrived, before any of the body is read. True lets the request go on to
// its handler; false means the check has answered it in the response.
using AdmitFunc = std::function<bool(Response&, const Request&)>;

// Where a handler runs. Inline handlers run on the I/O thread and must never
// block; blocking handlers (those that wait on the database) run on the
// worker pool and their answers are written back asynchronously.
enum class Execution { kInline, kBlocking };

// Tried on the I/O thread before a blocking handler: answers the request in
// the response and returns true when it can without blocking; returns false,
// the response untouched, when the blocking handler must run.
using TryHandlerFunc = std::function<bool(Response&, const Request&)>;

// The handler chosen for one request. A null handler means the front has
// answered in the response itself (a preflight, say) and nothing else runs.
struct Route {
  const HandlerFunc* handler = nullptr;
  Execution execution = Execution::kInline;
  // The pattern that chose the handler, for counting requests by route; empty
  // when none did. Must stay valid while the server runs.
  std::string_view pattern{};
  // For a blocking handler: tried first on the I/O thread; may be null.
  const TryHandlerFunc* try_inline = nullptr;
  // The handler never reads the request's body: the body is read and dropped
  // as it arrives, never held or charged to the body budget.
  bool ignores_body = false;
  // When set, runs before the handler (see AdmitFunc); must stay valid
  // while the server runs.
  const AdmitFunc* admit = nullptr;
};

// Called by the server for every request, on an I/O thread, once the head
// has arrived and before any of the body is read (`req.body` is empty): sets
// what it must on the response and picks the handler. Never blocks. The
// handler it returns must stay valid while the server runs. When it answers
// itself (no handler), the answer needs nothing of the body: a body of at
// most kDroppedBodyBytes announced by Content-Length is read and dropped
// first, so that the connection stays; a larger or chunked one, or one its
// client waits to send (Expect: 100-continue, never told to continue), is
// left unread, and the connection closes after the answer.
using Front = std::function<Route(Response&, const Request&)>;
inline constexpr std::size_t kDroppedBodyBytes = 64 * 1024;

}  // namespace quorrel::platform::http
