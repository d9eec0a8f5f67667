#include <time.h>

#include "cmd/server/app.h"
#include "internal/base/log.h"

int main() {
  tzset();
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
