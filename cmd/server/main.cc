#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/server/app.h"
#include "cmd/server/config.h"
#include "cmd/server/mint_token.h"
#include "internal/base/log.h"
#include "internal/platform/host/time_slice.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "mint-token") {
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    return quorrel::server::mintTokenCommand(args, std::cout, std::cerr);
  }
  tzset();
  // One malloc arena per core, not eight: a worker thread with an arena of
  // its own keeps the large blocks freed in it (list answers of tens of MB),
  // where another worker can't reuse them, so that the memory of concurrent
  // large answers grows with the number of workers. Blocks given back to
  // the system instead (a fixed mmap threshold) would cost page faults on
  // every answer.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1U, std::thread::hardware_concurrency())));
  const quorrel::server::Seams seams = quorrel::server::DefaultSeams();
  // Before any thread starts, so that all of them inherit it: a thread woken
  // while every CPU is busy waits for a running one's slice to end, and
  // shorter slices than the kernel's shorten the tail of answers.
  const auto slice = quorrel::server::timeSlice();
  if (!slice) seams.fatalExit(slice.error());
  if (slice->count() > 0) {
    if (auto st = quorrel::platform::host::SetTimeSlice(*slice); !st) {
      quorrel::base::LogLine("The kernel's time slice stays: " + st.error().text());
    }
  }
  try {
    if (auto st = seams.runApp(); !st) seams.fatalExit(st.error());
  } catch (...) {
    // Nothing should throw this far; if something does, end as any other
    // fatal failure does instead of aborting.
    seams.fatalExit(quorrel::base::Internal("unexpected exception during start-up or serving"));
  }
  return 0;
}
