#include "tests/e2e/event_stream.h"

#include <poll.h>

#include <boost/json.hpp>

#include "tests/e2e/answer_log.h"
#include <charconv>

namespace quorrel::e2e {

namespace json = boost::json;

// The result is never null: a failed connection or send, or a head that didn't come, leaves status
// at 0.
std::unique_ptr<EventStreamClient> EventStreamClient::Open(
    uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers, const std::string& target,
    std::chrono::milliseconds timeout, const std::string& before) {
  auto out = std::make_unique<EventStreamClient>();
  out->conn_ = Connection::Open(port, timeout);
  if (out->conn_ == nullptr) return out;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  bool credentials = false;
  for (const auto& [name, value] : headers) {
    req += name + ": " + value + "\r\n";
    credentials = credentials || name == "Authorization";
  }
  if (!credentials) req += CredentialsLine();
  req += "\r\n";
  if (!out->conn_->WriteAll(before + req)) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both requests went out in one write, so raw_ may already hold the start of the second answer
  // and is not cleared here. A 200 answer to `before` needs a Content-Length, or its body would be
  // read as the next head.
  if (!before.empty()) {
    if (!out->readHead(deadline)) return out;
    out->status = 0;
    out->headers.clear();
    out->body.clear();
    out->ended_ = false;
  }
  if (out->readHead(deadline)) {
    // The head, and the body of an answer that is not a stream, for the
    // contract check; a stream's events are not recorded.
    HTTPResponse res{.status = out->status, .headers = out->headers, .body = out->body};
    RecordAnswer(port, req, res);
  }
  return out;
}

bool EventStreamClient::readHead(std::chrono::steady_clock::time_point deadline) {
  std::size_t end = std::string::npos;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (conn_->ReadUntil(raw_, deadline) != Connection::Got::kBytes) {
      ended_ = true;
      return false;
    }
  }
  const std::string head = raw_.substr(0, end);
  raw_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200" the code takes positions 9 to 11, hence at least 12 characters.
  if (status_line.size() >= 12) status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    line_end = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers[name] = value;
  }
  chunked_ = headers.contains("transfer-encoding");
  if (status != 200 || headers.contains("content-length")) {
    // Not a stream: the whole body.
    const std::size_t length = headers.contains("content-length") ? std::stoul(headers["content-length"]) : 0;
    // A time-out or close ends the loop early; the body is then shorter than announced, and the
    // head still counts as read.
    while (raw_.size() < length && conn_->ReadUntil(raw_, deadline) == Connection::Got::kBytes) {
    }
    body = raw_.substr(0, length);
    // Bytes past the length belong to the next answer on this connection.
    raw_.erase(0, std::min(length, raw_.size()));
    ended_ = true;
  }
  return true;
}

void EventStreamClient::decode() {
  if (!chunked_) {
    text_ += raw_;
    raw_.clear();
    return;
  }
  for (;;) {
    const std::size_t line = raw_.find("\r\n");
    if (line == std::string::npos) return;
    std::size_t size = 0;
    std::from_chars(raw_.data(), raw_.data() + line, size, 16);
    // Waits for the whole chunk with both its line breaks: "5\r\nhello\r\n" has line = 1 and size
    // = 5, so it needs 1 + 2 + 5 + 2 = 10 bytes.
    if (raw_.size() < line + 2 + size + 2) return;
    if (size == 0) {
      finished_ = true;
      ended_ = true;
      raw_.clear();
      return;
    }
    text_.append(raw_, line + 2, size);
    raw_.erase(0, line + 2 + size + 2);
  }
}

std::optional<StreamEvent> EventStreamClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    decode();  // bytes that came with the head, or with the last read
    const std::size_t end = text_.find("\n\n");
    if (end != std::string::npos) {
      // Keeps the last line's own line feed, so that the search for '\n' below succeeds for every
      // line.
      const std::string block = text_.substr(0, end + 1);
      text_.erase(0, end + 2);
      StreamEvent ev;
      ev.comment = true;
      std::size_t at = 0;
      while (at < block.size()) {
        const std::size_t nl = block.find('\n', at);
        const std::string line = block.substr(at, nl - at);
        at = nl + 1;
        if (line.starts_with(':')) continue;
        ev.comment = false;
        const std::size_t colon = line.find(':');
        const std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (value.starts_with(' ')) value.erase(0, 1);
        if (field == "id") ev.id = value;
        if (field == "event") ev.event = value;
        if (field == "retry") ev.retry = value;
        if (field == "data") ev.data += (ev.data.empty() ? "" : "\n") + value;
      }
      return ev;
    }
    // Checked only after decoding and parsing, so blocks already received are still handed out
    // once the stream has ended.
    if (ended_ || conn_ == nullptr) return std::nullopt;
    const Connection::Got got = conn_->ReadUntil(raw_, deadline);
    // A time-out leaves both buffers as they are; a later call resumes in the middle of a chunk or
    // block.
    if (got == Connection::Got::kTimeout) return std::nullopt;
    if (got == Connection::Got::kEnd) ended_ = true;
  }
}

std::optional<StreamEvent> EventStreamClient::NextEvent(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all skipped blocks, so frequent comments can't prolong the wait. At 0 ms
    // left, Next() still returns a block already buffered.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ev = Next(std::max(left, 0ms));
    if (!ev) return std::nullopt;
    // Also skips blocks with neither data nor event name, such as a lone retry.
    if (!ev->comment && !(ev->data.empty() && ev->event.empty())) return ev;
  }
}

bool FollowedList::Apply(const StreamEvent& event) {
  if (!event.event.empty() || event.data.empty()) return false;
  boost::system::error_code ec;
  const json::value v = json::parse(event.data, ec);
  if (ec || !v.is_object()) return false;
  const json::object& o = v.as_object();
  if (o.contains("reset") && o.at("reset").as_bool()) {
    todos_.clear();
    ++resets_;
  }
  for (const json::value& t : o.at("saved").as_array()) {
    todos_[json::value_to<std::string>(t.at("id"))] = json::serialize(t);
  }
  // Deletions come last: an identifier in both arrays ends up absent. Both arrays must be present,
  // as at() throws otherwise.
  for (const json::value& id : o.at("deleted").as_array()) todos_.erase(json::value_to<std::string>(id));
  version_ = event.id;
  return true;
}

std::map<std::string, std::string> ListByID(const std::string& body) {
  std::map<std::string, std::string> out;
  boost::system::error_code ec;
  const json::value v = json::parse(body, ec);
  // A body that isn't a JSON array gives the same empty map as an empty list.
  if (ec || !v.is_array()) return out;
  for (const json::value& t : v.as_array()) out[json::value_to<std::string>(t.at("id"))] = json::serialize(t);
  return out;
}

}  // namespace quorrel::e2e
