#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <thread>

#include "cmd/server/app.h"
#include "internal/base/log.h"

int main() {
  tzset();
  // One malloc arena per core, not eight: a worker thread with an arena of
  // its own keeps the large blocks freed in it (list answers of tens of MB),
  // where another worker can't reuse them, so that the memory of concurrent
  // large answers grows with the number of workers. Blocks given back to
  // the system instead (a fixed mmap threshold) would cost page faults on
  // every answer.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1U, std::thread::hardware_concurrency())));
  const quorrel::server::Seams seams = quorrel::server::DefaultSeams();
  try {
    if (auto st = seams.runApp(); !st) seams.fatalExit(st.error());
  } catch (...) {
    // Nothing should throw this far; if something does, end as any other
    // fatal failure does instead of aborting.
    seams.fatalExit(quorrel::base::Internal("unexpected exception during start-up or serving"));
  }
  return 0;
}
