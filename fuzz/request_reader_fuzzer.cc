// Reads arbitrary bytes as a stream of requests, arriving in arbitrary
// pieces, the way a connection does: the reader never asks the caller to
// hold more than its bound, every request it completes is within the
// limits, and how the bytes were cut into pieces changes nothing of what is
// read: the same requests, then both refused or left waiting at the end of
// the stream. (How early a malformed head is refused, and so with which of
// 400 and 431, may depend on the pieces.)
//
// Input: the first byte seeds the sizes of the pieces; the rest is the
// stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/platform/http/request_reader.h"

namespace {

using quorrel::fuzz::Check;
using quorrel::fuzz::Printable;
namespace http = quorrel::platform::http;

constexpr http::RequestLimits kLimits{.header_bytes = 1024, .header_fields = 8, .body_bytes = 4096,
                                      .framing_bytes = 256};

// One outcome per request: what was read of it, or how it was refused.
std::vector<std::string> readAll(std::string_view stream, uint8_t seed) {
  std::vector<std::string> outcomes;
  std::string held;
  uint32_t state = seed * 2654435761u + 1;
  auto reader = std::make_unique<http::RequestReader>(kLimits);
  for (;;) {
    std::size_t consumed = 0;
    const auto got = reader->Feed(held, consumed);
    Check(consumed <= held.size(), "consumed more than it was given", Printable(held));
    held.erase(0, consumed);
    if (got == http::RequestReader::State::kRefused) {
      Check(reader->Status() == 400 || reader->Status() == 413 || reader->Status() == 431, "refused with a status "
            "of another kind");
      outcomes.push_back("ended");
      return outcomes;
    }
    if (got == http::RequestReader::State::kDone) {
      const http::Request& req = reader->request();
      Check(req.body.size() <= kLimits.body_bytes, "a body beyond the limit", Printable(req.body));
      Check(req.headers.items().size() <= kLimits.header_fields, "more fields than the limit");
      std::string shown = req.method + " " + req.target + " " + std::to_string(req.version) + "\n";
      for (const auto& h : req.headers.items()) shown += h.name + ":" + h.value + "\n";
      outcomes.push_back(shown + "\n" + req.body);
      reader = std::make_unique<http::RequestReader>(kLimits);
      continue;
    }
    if (got == http::RequestReader::State::kHeaderDone) continue;
    // Waiting for more: within the bound, and fed no more than it allows.
    Check(held.size() < reader->Buffered(), "waits while holding its bound", Printable(held));
    if (stream.empty()) {
      outcomes.push_back("ended");
      return outcomes;
    }
    state = state * 1103515245u + 12345u;
    std::size_t piece = seed == 0 ? stream.size() : 1 + (state >> 16) % (seed % 64 + 1);
    piece = std::min({piece, stream.size(), reader->Buffered() + 64 - held.size()});
    held.append(stream.substr(0, piece));
    stream.remove_prefix(piece);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view stream = quorrel::fuzz::AsText(data + 1, size - 1);
  const auto whole = readAll(stream, 0);
  const auto pieces = readAll(stream, data[0] == 0 ? 1 : data[0]);
  const auto shown = [](const std::vector<std::string>& outcomes) {
    std::string all;
    for (const std::string& o : outcomes) all += "[" + Printable(o) + "]";
    return all;
  };
  Check(whole == pieces, "the pieces change what is read",
        Printable(stream) + "\nwhole: " + shown(whole) + "\npieces: " + shown(pieces));
  return 0;
}
