#include "internal/infra/idgen/id_generator.h"

namespace quorrel::infra::idgen {

int64_t IDFromClock(const base::Instant& t) {
  const base::Civil c = t.ToCivil();
  int64_t digits = c.year;
  digits = digits * 100 + c.month;
  digits = digits * 100 + c.day;
  digits = digits * 100 + c.hour;
  digits = digits * 100 + c.minute;
  digits = digits * 100 + c.second;
  // Unix nanoseconds modulo 10000: the nanoseconds within the second decide,
  // since a second is a multiple of 10000 ns.
  return digits * 10000 + t.Nanos() % 10000;
}

base::Result<std::string> Generator::NewID(const base::Context&) {
  const int64_t candidate = IDFromClock(now_());
  int64_t last = last_.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = candidate > last ? candidate : last + 1;
  } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  std::string id;
  base::AppendPadded(id, next, 18);
  return id;
}

}  // namespace quorrel::infra::idgen
