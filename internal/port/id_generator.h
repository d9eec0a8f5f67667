#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quorrel::port {

// Source of identifiers for new todos. Shared by all requests; safe for
// concurrent use.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;

  // Returns a new identifier.
  [[nodiscard]] virtual base::Result<std::string> NewID(const base::Context& ctx) = 0;

  // The time NewID has spent waiting for identifiers to become free, summed
  // over its callers since the generator was made. Zero for a generator
  // that never waits.
  virtual std::chrono::nanoseconds Waited() const noexcept { return {}; }
};

}  // namespace quorrel::port
