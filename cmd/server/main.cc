#include <malloc.h>
#include <time.h>

#include "cmd/server/app.h"
#include "internal/base/log.h"

int main() {
  tzset();
  // Blocks of a megabyte or more (request bodies, list answers) are mapped
  // on their own and given back when freed. Left to itself, the allocator
  // raises this threshold after the first such block is freed and keeps
  // later ones in each worker thread's arena, so that memory once used by
  // concurrent large answers stays resident and grows with their number.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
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
