#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/instant.h"
#include "internal/port/id_generator.h"

namespace quorrel::infra::idgen {

// Makes identifiers from the local wall clock: the local date and time as
// 14 digits (year, month, day, hour, minute, second), then Unix nanoseconds
// modulo 10000 padded to four digits: 18 digits in all. Identifiers from one
// generator strictly increase: when the clock would give one that is not
// greater than the last, the last plus one is issued instead, so a process
// never issues the same identifier twice. Thread-safe and lock-free; share
// one instance.
class Generator final : public port::IDGenerator {
 public:
  using Clock = std::function<base::Instant()>;

  // `now` reads the clock in the local zone.
  explicit Generator(Clock now = base::Instant::Now) : now_(std::move(now)) {}

  // Never fails; `ctx` is not consulted.
  [[nodiscard]] base::Result<std::string> NewID(const base::Context& ctx) override;

 private:
  Clock now_;
  std::atomic<int64_t> last_{0};
};

// The identifier the clock reading `t` gives, before the increase rule.
int64_t IDFromClock(const base::Instant& t);

}  // namespace quorrel::infra::idgen
