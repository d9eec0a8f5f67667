/*
 * Builds the metrics text in one string that grows with each call. TextWriter appends the two
 * heading lines of a family, then sample lines made of a name, optional labels and a formatted
 * number. It remembers no current family, so the caller keeps the order: Family first, then the
 * samples that belong to it.
 */
#include "internal/platform/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace quorrel::platform::metrics {

namespace {

// `quotes` is set for label values, which stand between double quotes: a"b becomes a\"b. Help text
// isn't quoted and keeps its quotes as they are.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendNumber(std::string& out, uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::string_view typeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators.
  return "untyped";
}

}  // namespace

std::string FormatValue(double value) {
  // NaN and the infinities are handled first, because to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

void TextWriter::Family(std::string_view name, std::string_view help, Type type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

void TextWriter::sampleStart(std::string_view name, std::string_view suffix, std::span<const LabelPair> labels,
                             LabelPair extra) {
  out_ += name;
  out_ += suffix;
  // Without labels the braces are left out altogether.
  if (labels.empty() && extra.name.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  // The comma goes before every label but the first, so `extra` comes out right whether or not
  // `labels` is empty.
  const auto label = [&](const LabelPair& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    appendEscaped(out_, l.value, true);
    out_ += '"';
  };
  for (const LabelPair& l : labels) label(l);
  if (!extra.name.empty()) label(extra);
  out_ += "} ";
}

void TextWriter::Sample(std::string_view name, std::string_view suffix, std::span<const LabelPair> labels,
                        LabelPair extra, uint64_t value) {
  sampleStart(name, suffix, labels, extra);
  // Integers don't pass through double, which would round counts above 2^53.
  appendNumber(out_, value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, std::string_view suffix, std::span<const LabelPair> labels,
                        LabelPair extra, double value) {
  sampleStart(name, suffix, labels, extra);
  out_ += FormatValue(value);
  out_ += '\n';
}

}  // namespace quorrel::platform::metrics
