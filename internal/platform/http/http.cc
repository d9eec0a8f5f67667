/*
 * Stores header fields in a flat list searched linearly without regard to case, and fills in the
 * common response forms. The writers clear `parts` because BodyLength prefers it to `body`, so
 * leftover pieces would otherwise replace the new answer.
 */
#include "internal/platform/http/http.h"

#include <algorithm>
#include <utility>

#include "internal/base/ascii.h"

namespace quorrel::platform::http {

namespace {

// Whether a field is named `name`: field names ignore ASCII case.
auto named(std::string_view name) {
  // Holds only a view of `name`, so the predicate must not outlive that text.
  return [name](const Header& h) { return base::EqualsFold(h.name, name); };
}

}  // namespace

void HeaderMap::Set(std::string_view name, std::string value) {
  reserveFirst();
  auto it = std::find_if(items_.begin(), items_.end(), named(name));
  if (it == items_.end()) {
    items_.push_back(Header{std::string(name), std::move(value)});
    return;
  }
  // The first field keeps its place; later ones of the same name go.
  it->value = std::move(value);
  // Setting "A" to 9 on A:1, B:2, a:3 leaves A:9, B:2.
  items_.erase(std::remove_if(it + 1, items_.end(), named(name)), items_.end());
}

void HeaderMap::Add(std::string_view name, std::string value) {
  reserveFirst();
  items_.push_back(Header{std::string(name), std::move(value)});
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(items_, named(name));
}

// The pointer refers into items_, so a later Set, Add or Del can invalidate it.
const std::string* HeaderMap::Get(std::string_view name) const {
  const auto it = std::find_if(items_.begin(), items_.end(), named(name));
  return it == items_.end() ? nullptr : &it->value;
}

uint64_t Response::BodyLength() const {
  if (parts.empty()) return body.size();
  uint64_t total = 0;
  for (const BodyPart& part : parts) {
    // A file takes precedence over shared bytes, and those over `bytes`, so each part counts one
    // source.
    total += part.file ? part.file->length : part.shared ? part.shared->size() : part.bytes.size();
  }
  return total;
}

void WriteJSON(Response& res, int status, std::string json) {
  res.status = status;
  json.push_back('\n');
  res.body = std::move(json);
  res.parts.clear();
}

void WriteError(Response& res, int status, std::string_view message) {
  res.headers.Del("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body.assign(message);
  res.body.push_back('\n');
  res.parts.clear();
  res.head_length.reset();
}

void WriteNoContent(Response& res) {
  // A 204 answer has no body, so fields describing its length or framing must go.
  res.headers.Del("Content-Length");
  res.headers.Del("Transfer-Encoding");
  res.status = 204;
  res.body.clear();
  res.parts.clear();
  res.head_length.reset();
}

}  // namespace quorrel::platform::http
