#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorrel::platform::metrics {

// The media type of the text format TextWriter writes.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

struct LabelPair {
  std::string_view name{};
  std::string_view value{};
};

enum class Type { kCounter, kGauge, kHistogram };

// Writes metric families in the Prometheus text exposition format, version
// 0.0.4: per family a HELP and a TYPE line, then one line per sample. Label
// values are escaped (backslash, double quote, line feed) and help texts too
// (backslash, line feed); names are written as given and must be valid
// metric and label names. One thread at a time.
class TextWriter {
 public:
  // Starts the family `name`; its samples follow.
  void Family(std::string_view name, std::string_view help, Type type);
  // "<name><suffix>{labels,extra} value": `suffix` such as "_bucket", `extra`
  // (when its name is not empty) a label written after `labels`, such as le.
  void Sample(std::string_view name, std::string_view suffix, std::span<const LabelPair> labels,
              LabelPair extra, uint64_t value);
  void Sample(std::string_view name, std::string_view suffix, std::span<const LabelPair> labels,
              LabelPair extra, double value);
  void Sample(std::string_view name, std::span<const LabelPair> labels, uint64_t value) {
    Sample(name, "", labels, {}, value);
  }
  void Sample(std::string_view name, std::span<const LabelPair> labels, double value) {
    Sample(name, "", labels, {}, value);
  }
  // A family of one sample without labels.
  template <class Value>
  void Single(std::string_view name, std::string_view help, Type type, Value value) {
    Family(name, help, type);
    Sample(name, {}, value);
  }

  const std::string& text() const noexcept { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void sampleStart(std::string_view name, std::string_view suffix, std::span<const LabelPair> labels,
                   LabelPair extra);
  std::string out_;
};

// A number as the text format writes it: the shortest form that reads back
// the same, "+Inf", "-Inf" or "NaN".
std::string FormatValue(double value);

}  // namespace quorrel::platform::metrics
