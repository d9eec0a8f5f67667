#include "internal/platform/http/request_reader.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <string>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/platform/http/wire.h"

namespace quorrel::platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kFirstBodyCapacity = 16 * 1024;

// Why the reader refused a request, beyond the parser's own errors.
enum class Refusal { kNone, kFraming, kTooManyFields };

}  // namespace

class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(const RequestLimits& limits) : limits_(limits) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header_bytes, UINT32_MAX)));
    body_limit(static_cast<std::uint64_t>(limits.body_bytes));
  }

  Request req;
  Refusal refusal = Refusal::kNone;
  std::optional<uint64_t> body_left;
  bool drop_body = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    req.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for requests
  }

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (is_header_done()) {
      // A trailer field: counted, never kept.
      if (++trailer_fields_ > limits_.header_fields) refuse(Refusal::kTooManyFields, ec);
      return;
    }
    if (++fields_ > limits_.header_fields) return refuse(Refusal::kTooManyFields, ec);
    const std::string_view v(value.data(), value.size());
    if (name == bhttp::field::content_length) has_length_ = true;
    if (name == bhttp::field::host) ++hosts_;
    if (name == bhttp::field::transfer_encoding) {
      has_coding_ = true;
      // No coding the server reads takes parameters.
      coding_parameters_ = coding_parameters_ || v.find(';') != std::string_view::npos;
      forEachListItem(v, [&](std::string_view coding) {
        last_chunked_ = base::EqualsFold(coding, "chunked");
        if (last_chunked_) ++chunked_;
      });
    }
    req.headers.Add(std::string_view(name_string.data(), name_string.size()), std::string(v));
  }

  void on_header_impl(beast::error_code& ec) override {
    // Framing that another reader of the same bytes could take differently:
    // the body would end elsewhere and its rest be read as a request.
    if (has_coding_ &&
        (req.version < 11 || has_length_ || !last_chunked_ || chunked_ != 1 || coding_parameters_)) {
      return refuse(Refusal::kFraming, ec);
    }
    // An HTTP/1.1 request names its host once; an HTTP/1.0 one at most once.
    if (hosts_ > 1 || (req.version >= 11 && hosts_ == 0)) return refuse(Refusal::kFraming, ec);
    // Known from the head on, before the body begins.
    if (const auto length = content_length()) body_left = *length;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) body_left = *length;
  }

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    if (body_left) *body_left -= body.size();
    if (!drop_body) append(body);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    if (!drop_body) append(body);
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  // Grows the body by doubling, but never past the length announced, so
  // that a body of known length ends in exactly its own size.
  void append(beast::string_view bytes) {
    std::string& body = req.body;
    const std::size_t need = body.size() + bytes.size();
    if (need > body.capacity()) {
      std::size_t capacity = std::max({need, body.capacity() * 2, kFirstBodyCapacity});
      if (body_left) capacity = std::min<std::size_t>(capacity, need + *body_left);
      capacity = std::min(capacity, std::max(need, limits_.body_bytes));
      body.reserve(capacity);
    }
    body.append(bytes.data(), bytes.size());
  }

  void refuse(Refusal why, beast::error_code& ec) {
    refusal = why;
    ec = bhttp::error::bad_field;  // stops the parser; `refusal` says why
  }

  const RequestLimits limits_;
  std::size_t fields_ = 0;
  std::size_t trailer_fields_ = 0;
  bool has_length_ = false;
  bool has_coding_ = false;
  bool last_chunked_ = false;
  bool coding_parameters_ = false;
  int chunked_ = 0;
  int hosts_ = 0;
};

RequestReader::RequestReader(const RequestLimits& limits) : limits_(limits), parser_(std::make_unique<Parser>(limits)) {}

RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::Feed(std::string_view bytes, std::size_t& consumed) {
  Parser& p = *parser_;
  consumed = 0;
  const bool header_was_done = p.is_header_done();
  if (!header_was_done && !head_started_) {
    // One empty line before a request line, as a client may leave after a
    // body, is skipped.
    if (bytes == "\r") return State::kNeedMore;
    const std::size_t blank = bytes.starts_with("\r\n") ? 2 : bytes.starts_with('\n') ? 1 : 0;
    if (!bytes.empty()) head_started_ = true;
    if (blank > 0) {
      const State state = Feed(bytes.substr(blank), consumed);
      consumed += blank;
      return state;
    }
  }
  if (!header_was_done) {
    if (const int status = scanHead(bytes); status != 0) return refuse(status);
  }
  bool overlong = false;
  beast::error_code ec;
  while (!p.is_done()) {
    // The parser sees at most the bound at once, so that a line or section
    // longer than the bound is refused however the bytes arrived.
    const std::size_t bound = Buffered();
    const std::size_t span = std::min(bytes.size() - consumed, bound);
    if (span == 0) break;
    const std::size_t n = p.put(boost::asio::const_buffer(bytes.data() + consumed, span), ec);
    consumed += n;
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (n > 0) continue;
      overlong = span == bound;
      break;
    }
    if (ec) break;
    if (!header_was_done && p.is_header_done()) break;
    if (n == 0) break;
  }
  if (!header_was_done) {
    // The parser may take the request line before the fields have come:
    // the scan's place is kept in the bytes still to be presented.
    scanned_ -= std::min(scanned_, consumed);
    line_start_ -= std::min(line_start_, consumed);
  }
  if (ec) {
    if (p.refusal == Refusal::kTooManyFields || ec == bhttp::error::header_limit) return refuse(431);
    return refuse(ec == bhttp::error::body_limit ? 413 : 400);
  }
  if (p.is_done()) return State::kDone;
  if (!header_was_done && p.is_header_done()) {
    p.eager(true);
    return State::kHeaderDone;
  }
  if (overlong) return refuse(p.is_header_done() ? 400 : 431);
  return State::kNeedMore;
}

RequestReader::State RequestReader::refuse(int status) {
  status_ = status;
  switch (status) {
    case 431:
      message_ = "431 Request Header Fields Too Large";
      break;
    case 413:
      message_ = "request body too large";
      break;
    default:
      message_ = "400 Bad Request";
      break;
  }
  return State::kRefused;
}

// The parser reads the fields only once the whole head is there: lines are
// counted as they arrive, so that a head of too many fields is refused
// before it has all come (431). A field line that begins with a blank
// continues the one before (obs-fold), which readers unfold differently, or
// not at all: refused (400). Looks at each line once, up to the head's end.
int RequestReader::scanHead(std::string_view head) {
  const std::size_t allowed = limits_.header_fields + 2;  // the request line and the blank line
  while (!head_end_seen_ && scanned_ < head.size()) {
    if (scanned_ == line_start_ && lines_ > 0 && (head[scanned_] == ' ' || head[scanned_] == '\t')) return 400;
    const std::size_t end = head.find('\n', scanned_);
    if (end == std::string_view::npos) {
      scanned_ = head.size();
      break;
    }
    const std::size_t line = end - line_start_;
    scanned_ = line_start_ = end + 1;
    if (++lines_ > allowed) return 431;
    // An empty line after the first ends the head.
    if (lines_ > 1 && (line == 0 || (line == 1 && head[end - 1] == '\r'))) head_end_seen_ = true;
  }
  return 0;
}

Request& RequestReader::request() noexcept { return parser_->req; }

std::optional<uint64_t> RequestReader::BodyLeft() const noexcept { return parser_->body_left; }

void RequestReader::DropBody() noexcept { parser_->drop_body = true; }

bool RequestReader::ExpectsBody() const noexcept { return parser_->is_header_done() && !parser_->is_done(); }

std::size_t RequestReader::Buffered() const noexcept {
  return parser_->is_header_done() ? limits_.framing_bytes : limits_.header_bytes;
}

int RequestReader::Status() const noexcept { return status_; }

std::string_view RequestReader::Message() const noexcept { return message_; }

}  // namespace quorrel::platform::http
