// Parses arbitrary HTTP dates. A date read is within the years an HTTP date
// can name; one that can be formatted formats to a date that reads back the
// same. Formatting any instant it accepts reads back as that instant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/platform/files/http_date.h"

namespace {

using quorrel::fuzz::Check;
using quorrel::fuzz::Printable;
namespace files = quorrel::platform::files;

// 0000-01-01T00:00:00Z, the earliest instant a four-digit year names.
constexpr int64_t kYearZero = -62167219200;

void checkFormat(int64_t seconds) {
  const std::string text = files::FormatHTTPDate(seconds);
  Check(text.size() == 29, "a formatted date is not 29 characters", text);
  const auto back = files::ParseHTTPDate(text);
  Check(back && *back == seconds, "a formatted date reads back differently",
        std::to_string(seconds) + " -> " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quorrel::fuzz::AsText(data, size);
  if (const auto seconds = files::ParseHTTPDate(text)) {
    // A leap second on the last day of year 9999 reaches the limit itself.
    Check(*seconds >= kYearZero && *seconds <= files::kHTTPDateLimit, "a date outside four-digit years",
          Printable(text) + " -> " + std::to_string(*seconds));
    if (*seconds >= 0 && *seconds < files::kHTTPDateLimit) checkFormat(*seconds);
  }
  // Any instant in the formatter's domain, chosen by the input's bytes.
  uint64_t h = 1469598103934665603u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
  checkFormat(static_cast<int64_t>(h % static_cast<uint64_t>(files::kHTTPDateLimit)));
  return 0;
}
