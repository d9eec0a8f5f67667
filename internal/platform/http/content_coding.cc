#include "internal/platform/http/content_coding.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/platform/http/entity_tag.h"

namespace quorrel::platform::http {

namespace {

// libdeflate's level 6, its default: on JSON it gives nearly the size of its
// slowest levels at several times their speed.
constexpr int kGzipLevel = 6;

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

// A q-value in thousandths: "0" to "1" with up to three decimals. Empty for
// any other text.
std::optional<int> parseQValue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int value = (s[0] - '0') * 1000;
  if (s.size() == 1) return value;
  if (s[1] != '.' || s.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : s.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  if (value > 1000) return std::nullopt;
  return value;
}

// The weight of one member's parameters, such as ";q=0.5"; 1000 without a
// q parameter. Empty when a q parameter does not parse.
std::optional<int> memberWeight(std::string_view params) {
  int weight = 1000;
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view param = trimOWS(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !base::EqualsFold(trimOWS(param.substr(0, eq)), "q")) continue;
    const std::optional<int> q = parseQValue(trimOWS(param.substr(eq + 1)));
    if (!q) return std::nullopt;
    weight = *q;
  }
  return weight;
}

}  // namespace

Coding NegotiateCoding(std::string_view accept_encoding) {
  std::optional<int> gzip, star, identity;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    const std::string_view member = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const std::size_t semi = member.find(';');
    const std::string_view name = trimOWS(member.substr(0, semi));
    if (name.empty()) continue;
    const std::optional<int> weight =
        memberWeight(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1));
    if (!weight) continue;
    // A coding listed twice counts at its higher weight.
    const auto note = [&](std::optional<int>& slot) { slot = std::max(slot.value_or(0), *weight); };
    if (base::EqualsFold(name, "gzip") || base::EqualsFold(name, "x-gzip")) {
      note(gzip);
    } else if (name == "*") {
      note(star);
    } else if (base::EqualsFold(name, "identity")) {
      note(identity);
    }
  }
  const int gzip_weight = gzip ? *gzip : star.value_or(0);
  if (gzip_weight == 0 || (identity && *identity > gzip_weight)) return Coding::kIdentity;
  return Coding::kGzip;
}

Coding RequestCoding(const Request& req) {
  if (req.headers.Get("Accept-Encoding") == nullptr) return Coding::kIdentity;
  return NegotiateCoding(ListField(req.headers, "Accept-Encoding"));
}

// libdeflate rather than zlib: answers are compressed whole from one buffer
// into another, which is the one case libdeflate serves, and there it is
// several times faster than zlib at the same ratio, with no stream state.
std::string Gzip(std::string_view bytes) {
  struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  // One compressor per thread: making one allocates its tables, and a
  // compressor may not be shared between threads.
  thread_local const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), bytes.size()), '\0');
  const std::size_t n = libdeflate_gzip_compress(compressor.get(), bytes.data(), bytes.size(), out.data(), out.size());
  // The bound always suffices, so n is never 0.
  out.resize(n);
  return out;
}

std::string GzipEntityTag(std::string_view tag) {
  if (tag.size() < 2 || tag.back() != '"') return std::string(tag);
  std::string out(tag.substr(0, tag.size() - 1));
  out += "-gzip\"";
  return out;
}

void AddVaryAcceptEncoding(Response& res) {
  const std::string* vary = res.headers.Get("Vary");
  if (vary == nullptr || trimOWS(*vary).empty()) return res.headers.Set("Vary", "Accept-Encoding");
  std::string_view list = *vary;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = trimOWS(list.substr(0, comma));
    if (name == "*" || base::EqualsFold(name, "Accept-Encoding")) return;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  res.headers.Set("Vary", *vary + ", Accept-Encoding");
}

void MarkGzip(Response& res) {
  res.headers.Set("Content-Encoding", "gzip");
  if (const std::string* tag = res.headers.Get("ETag")) res.headers.Set("ETag", GzipEntityTag(*tag));
}

Coding AnswerCoding(Coding accepted, std::size_t size) {
  return size > kMinCompressedBody ? accepted : Coding::kIdentity;
}

void EncodeBody(Response& res, Coding accepted) {
  if (res.status != 200 || !res.parts.empty() || AnswerCoding(accepted, res.body.size()) != Coding::kGzip) return;
  res.body = Gzip(res.body);
  MarkGzip(res);
}

const std::string& GzipOnce::Get(std::string_view plain) {
  std::call_once(once_, [&] { gzip_ = Gzip(plain); });
  return gzip_;
}

}  // namespace quorrel::platform::http
