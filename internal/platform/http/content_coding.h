#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"

namespace quorrel::platform::http {

// The content codings an answer may be sent in.
enum class Coding { kIdentity, kGzip };

// Bodies of at most this many bytes are sent as they are: below it the gzip
// header and trailer and the work of compressing outweigh the bytes saved.
inline constexpr std::size_t kMinCompressedBody = 1024;

// The coding to answer with, given `accept_encoding`, the request's
// Accept-Encoding field values joined by ", ". Gzip when the field lists
// "gzip" (or its alias "x-gzip") with a q-value above 0, or lists "*" with
// a q-value above 0 and names gzip nowhere, unless it lists "identity" with
// a higher q-value; identity otherwise. Names compare without letter case;
// a member whose q-value does not parse is ignored. Identity is always
// sent rather than refusing with 406, even when the field excludes it.
Coding NegotiateCoding(std::string_view accept_encoding);

// The coding to answer `req` with: identity when it has no Accept-Encoding
// field, so clients that do not ask never get a coded answer.
Coding RequestCoding(const Request& req);

// The coding of an answer whose body has `size` bytes, to a request that
// accepts `accepted`: gzip only for bodies longer than kMinCompressedBody.
Coding AnswerCoding(Coding accepted, std::size_t size);

// `bytes` as one gzip member, compressed at a level that favours speed.
std::string Gzip(std::string_view bytes);

// The entity tag of the gzip form of the representation whose strong tag is
// `tag`: `tag` with "-gzip" before its closing quote. Each coding of a
// representation is a representation of its own, with a tag of its own.
std::string GzipEntityTag(std::string_view tag);

// Marks `res` as varying with Accept-Encoding, keeping other names a Vary
// field already lists. For every answer of a resource whose coding is
// negotiated, coded or not, so that caches keep the codings apart.
void AddVaryAcceptEncoding(Response& res);

// Declares the body of `res` gzip-coded: sets Content-Encoding and turns an
// ETag into its gzip form. The caller puts the coded bytes in the body.
void MarkGzip(Response& res);

// Compresses the body of `res`, a 200 answer held in `res.body`, when
// AnswerCoding(`accepted`, its length) is gzip, marking it as MarkGzip
// does. Other answers are left as they are.
void EncodeBody(Response& res, Coding accepted);

// The gzip form of bytes that never change, made by the first caller that
// asks for it and shared by every later one: callers arriving while it is
// being made wait for it, so it is made once. Thread-safe.
class GzipOnce {
 public:
  // The gzip form of `plain`. REQUIRES: the same bytes at every call.
  const std::string& Get(std::string_view plain);

 private:
  std::once_flag once_;
  std::string gzip_;
};

}  // namespace quorrel::platform::http
