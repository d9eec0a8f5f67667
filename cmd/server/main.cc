#include <malloc.h>
#include <time.h>

#include "cmd/server/app.h"
#include "internal/base/log.h"

int main() {
  tzset();
  // Every worker thread would otherwise get a malloc arena of its own and
  // keep its pages after a burst of requests; two arenas serve this
  // machine's cores and let the process return to its idle size.
  mallopt(M_ARENA_MAX, 2);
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
