#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/metrics/exposition.h"
#include "internal/platform/metrics/family.h"

namespace quorrel::platform::metrics {

// The metric families of a process, written in registration order by
// Scrape. Families are added before any thread counts or scrapes; after that
// the registry is read-only and Scrape, like the families' own adding, is
// safe from any thread. Owns its families; references to them stay valid as
// long as the registry.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CounterFamily& AddCounter(std::string name, std::string help, std::vector<Label> labels = {});
  HistogramFamily& AddHistogram(std::string name, std::string help, std::vector<Label> labels,
                                std::vector<uint64_t> bounds, double unit);
  // Families whose values are read when scraped (gauges of a pool, of the
  // process): `collect` writes them, whole, to the writer. It may be called
  // from several threads at once.
  void AddCollector(std::function<void(TextWriter&)> collect);

  // Every family in the text format.
  std::string Scrape() const;

 private:
  std::vector<std::unique_ptr<CounterFamily>> counters_;
  std::vector<std::unique_ptr<HistogramFamily>> histograms_;
  std::vector<std::function<void(TextWriter&)>> writers_;
};

}  // namespace quorrel::platform::metrics
