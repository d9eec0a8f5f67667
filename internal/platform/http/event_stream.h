#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorrel::platform::http {

// The server's end of an answer whose body is written over time, as its
// source hands pieces to it (Server-Sent Events, say). The connection is
// the stream's alone until it ends; it then closes.
//
// Thread-safe: any thread may send or end at any time, also after the
// connection has gone, when both do nothing.
class Stream {
 public:
  virtual ~Stream() = default;

  // Queues `bytes` to be written after everything queued before, and
  // returns true. Returns false, queuing nothing, once the stream has
  // ended. A client that stops reading ends its stream here: when the
  // bytes already waiting behind the write in progress are past the
  // stream's bound, the stream ends at once (what was queued is dropped)
  // and the connection closes. So one piece larger than the bound (a whole
  // list) is queued, and a stream holds at most the bound and one piece. Shared bytes are written without a copy and held
  // until written.
  virtual bool Send(std::shared_ptr<const std::string> bytes) noexcept = 0;

  // Ends the stream once what was queued has been written. Not an error
  // when the stream has ended already.
  virtual void End() noexcept = 0;

  // Whether the stream has ended: by End, by its bound, because the client
  // left or its connection failed, or because the server stopped.
  virtual bool Ended() const noexcept = 0;

  // Whether it ended because its client did not read fast enough.
  virtual bool Overran() const noexcept = 0;
};

// What a handler sets as Response::stream to answer with a stream. The
// answer's status and headers go first, with a body that lasts as long as
// the stream: chunked to HTTP/1.1 clients, to the connection's end for
// HTTP/1.0. A Content-Length or Content-Encoding the handler set is not
// sent; nothing ever compresses the stream.
struct StreamBody {
  // Called once, on an I/O thread and without blocking, once the head is
  // queued: the source keeps `stream` and sends to it from then on.
  std::function<void(std::shared_ptr<Stream> stream)> open{};
  // The bound on the bytes queued behind the write in progress (see Send).
  std::size_t max_unsent = 1024 * 1024;
};

}  // namespace quorrel::platform::http
