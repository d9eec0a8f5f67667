#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/support.h"

namespace quorrel::e2e {

// One block of a Server-Sent Events stream: an event, or a comment alone.
struct StreamEvent {
  std::string id{};
  std::string event{};  // empty: the default, "message"
  std::string data{};   // its data lines joined by line feeds
  std::string retry{};
  bool comment = false;  // the block held comments only
};

// A client of GET /api/todos as a stream, on its own Connection: sends the
// request (with the write token in secure mode, unless `headers` name an
// Authorization), reads the head, then decodes the chunked body into
// events as they come. Not thread-safe.
class EventStreamClient {
 public:
  // With `before`, a request sent first on the same connection, whose
  // answer is read and dropped.
  static std::unique_ptr<EventStreamClient> Open(uint16_t port,
                                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                                 const std::string& target = "/api/todos",
                                                 std::chrono::milliseconds timeout = 15s,
                                                 const std::string& before = "");

  // The answer's status (0 when none came), its head's fields by lower-case
  // name, and for an answer that is not a stream its body.
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  // The next block, waiting up to `timeout`; nothing on time-out or at the
  // stream's end (then ended() holds).
  std::optional<StreamEvent> Next(std::chrono::milliseconds timeout = 15s);
  // The next event that is not a comment.
  std::optional<StreamEvent> NextEvent(std::chrono::milliseconds timeout = 15s);
  // Whether the stream ended: its last chunk came, or the connection closed.
  bool ended() const { return ended_; }
  // Whether the last chunk came before the end.
  bool finished() const { return finished_; }
  Connection& connection() { return *conn_; }

 private:
  bool readHead(std::chrono::steady_clock::time_point deadline);
  // Moves complete chunks from raw_ to text_.
  void decode();

  std::unique_ptr<Connection> conn_;
  std::string raw_;   // received, not yet decoded
  std::string text_;  // decoded, not yet parsed
  bool chunked_ = false;
  bool ended_ = false;
  bool finished_ = false;
};

// A list as a stream's events build it: todo JSON (serialized as the
// server sends it) by identifier.
class FollowedList {
 public:
  // Applies one event's data; false when it is not a change.
  bool Apply(const StreamEvent& event);
  const std::map<std::string, std::string>& todos() const { return todos_; }
  std::string version() const { return version_; }
  int resets() const { return resets_; }

 private:
  std::map<std::string, std::string> todos_;
  std::string version_;
  int resets_ = 0;
};

// The list of a GET /api/todos body in the same form.
std::map<std::string, std::string> ListByID(const std::string& body);

}  // namespace quorrel::e2e
