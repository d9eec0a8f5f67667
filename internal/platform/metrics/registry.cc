/*
 * Keeps one list of writing callbacks for counters, histograms and collectors alike, so a scrape
 * is a single pass over it and the kinds come out interleaved as they were added. The family lists
 * beside it only own the objects that the callbacks point to.
 */
#include "internal/platform/metrics/registry.h"

namespace quorrel::platform::metrics {

CounterFamily& Registry::AddCounter(std::string name, std::string help, std::vector<Label> labels) {
  counters_.push_back(std::make_unique<CounterFamily>(std::move(name), std::move(help), std::move(labels)));
  // Points at the family itself, not at the vector's element, so it stays valid when later
  // additions make the vector reallocate.
  const CounterFamily* family = counters_.back().get();
  writers_.emplace_back([family](TextWriter& out) { family->Write(out); });
  return *counters_.back();
}

HistogramFamily& Registry::AddHistogram(std::string name, std::string help, std::vector<Label> labels,
                                        std::vector<uint64_t> bounds, double unit) {
  histograms_.push_back(std::make_unique<HistogramFamily>(std::move(name), std::move(help), std::move(labels),
                                                          std::move(bounds), unit));
  const HistogramFamily* family = histograms_.back().get();
  writers_.emplace_back([family](TextWriter& out) { family->Write(out); });
  return *histograms_.back();
}

void Registry::AddCollector(std::function<void(TextWriter&)> collect) { writers_.push_back(std::move(collect)); }

std::string Registry::Scrape() const {
  // Local to the call, so scrapes running at once share no output.
  TextWriter out;
  for (const auto& write : writers_) write(out);
  return out.Take();
}

}  // namespace quorrel::platform::metrics
