#include "internal/platform/host/time_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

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
base::Status refusal(const char* call) {
  const std::error_code code(errno, std::system_category());
  std::string text = code.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return std::unexpected(base::Error(code, std::string(call) + ": " + text));
}

}  // namespace

base::Status SetTimeSlice(std::chrono::nanoseconds slice) {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0U) != 0) return refusal("sched_getattr");
  // A real-time or deadline thread has no fair slice; its policy and nice
  // value stay whatever they are.
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return base::OK();
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = static_cast<uint64_t>(slice.count());
  if (::syscall(SYS_sched_setattr, 0, &attr, 0U) != 0) return refusal("sched_setattr");
  return base::OK();
}

std::chrono::nanoseconds TimeSlice() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0U) != 0) {
    return std::chrono::nanoseconds(0);
  }
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(attr.sched_runtime));
}

}  // namespace quorrel::platform::host
