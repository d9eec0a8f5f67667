#pragma once

// Private to platform/http: reads one request out of the bytes a connection
// has received, into a Request, within bounds on every part of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/platform/http/http.h"

namespace quorrel::platform::http {

// Bounds on one request.
struct RequestLimits {
  // Request line and header fields together.
  std::size_t header_bytes = 1024 * 1024;
  // Header fields; trailer fields have a bound of their own of the same
  // number.
  std::size_t header_fields = 100;
  // The body, after chunked coding is taken off.
  std::size_t body_bytes = 64 * 1024 * 1024;
  // Bytes of chunked framing waiting for their end at once: a chunk-size
  // line with its extensions, or the trailer section.
  std::size_t framing_bytes = 64 * 1024;
};

// Parses requests by the HTTP/1.1 rules of message framing, refusing what a
// server or proxy in front could frame differently: a Transfer-Encoding whose
// last coding is not chunked, or that names chunked twice, or has parameters,
// or comes with a Content-Length or in an HTTP/1.0 request; a field line
// folded onto the one before (obs-fold); an HTTP/1.1 request without exactly
// one Host, or any with two. One empty line before the request line is
// skipped. Trailer fields are read, counted and dropped, never merged into
// the header fields.
//
// Feed it the bytes received so far, from the first unconsumed one; it says
// how many it consumed and what it needs. Bytes it did not consume stay with
// the caller, who must present them again followed by more. A line or
// section that doesn't end within `Buffered()` bytes is refused, however the
// bytes were cut into pieces, so the caller never needs to hold more.
class RequestReader {
 public:
  enum class State {
    kNeedMore,    // feed it more bytes
    kHeaderDone,  // the head is complete (once per request); the body may follow
    kDone,        // the request is complete
    kRefused,     // the request is refused with Status() and Message(); close
  };

  explicit RequestReader(const RequestLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what it can of `bytes`; `consumed` is set to the number taken.
  // After kHeaderDone, call again for the body; after kDone or kRefused, not
  // at all.
  State Feed(std::string_view bytes, std::size_t& consumed);

  // The request read so far: method, target, version and header fields
  // once the head is done, the body as it arrives. Its path and query are
  // left to the caller.
  Request& request() noexcept;
  // Body bytes still announced by a Content-Length; nothing for a chunked
  // body, whose length is known only at its end.
  std::optional<uint64_t> BodyLeft() const noexcept;
  // Whether the request has a body to read after its head.
  bool ExpectsBody() const noexcept;
  // From now on the body is read and dropped as it arrives, within the same
  // bounds, instead of joining request().body.
  void DropBody() noexcept;
  // The most unconsumed bytes the caller may hold while the reader waits:
  // the head bound until the head is done, the framing bound after.
  std::size_t Buffered() const noexcept;

  // For kRefused: 400, 413 or 431, and the text of the plain-text answer.
  int Status() const noexcept;
  std::string_view Message() const noexcept;

 private:
  class Parser;
  // 0, or the status refusing the head scanned so far.
  int scanHead(std::string_view head);
  // Keeps the status (400, 413 or 431) and its text for a refused request.
  State refuse(int status);

  const RequestLimits limits_;
  std::unique_ptr<Parser> parser_;
  int status_ = 0;
  std::string_view message_{};
  // The head's lines counted so far, and where the count stands in it.
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;
  bool head_end_seen_ = false;
  bool head_started_ = false;  // a byte of the head, or the blank line before it, was seen
};

}  // namespace quorrel::platform::http
