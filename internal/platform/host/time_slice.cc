#include "internal/platform/host/time_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "internal/base/ascii.h"

namespace quorrel::platform::host {

namespace {

// The kernel's struct sched_attr (include/uapi/linux/sched/types.h), which
// the C library does not declare.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;  // for the fair policy: the slice asked for
  uint64_t sched_deadline;
  uint64_t sched_period;
  uint32_t sched_util_min;
  uint32_t sched_util_max;
};

// The kernel's refusal of `call`, as the errno it left.
base::Error refusal(const char* call) {
  const std::error_code code(errno, std::system_category());
  return base::Error(code, std::string(call) + ": " + base::LowerFirst(code.message()));
}

// The calling thread's scheduling attributes when it runs under a fair
// policy; empty when it runs real-time or deadline, which have no fair slice
// (its policy and nice value then stay whatever they are).
base::Result<std::optional<SchedAttr>> fairAttributes() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0U) != 0) {
    return std::unexpected(refusal("sched_getattr"));
  }
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return std::nullopt;
  return attr;
}

}  // namespace

base::Status SetTimeSlice(std::chrono::nanoseconds slice) {
  auto attr = fairAttributes();
  if (!attr) return std::unexpected(std::move(attr.error()));
  if (!*attr) return base::OK();
  SchedAttr& fair = **attr;
  fair.size = sizeof fair;
  fair.sched_flags = 0;
  fair.sched_runtime = static_cast<uint64_t>(slice.count());
  if (::syscall(SYS_sched_setattr, 0, &fair, 0U) != 0) return std::unexpected(refusal("sched_setattr"));
  return base::OK();
}

std::chrono::nanoseconds TimeSlice() {
  const auto attr = fairAttributes();
  if (!attr || !*attr) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>((*attr)->sched_runtime));
}

}  // namespace quorrel::platform::host
