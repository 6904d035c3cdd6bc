// Process diagnostics below "/debug/pprof/": an index, the command line, a CPU profile (when the
// build has the profiler library), the allocator's memory statistics and the list of threads.
#pragma once

#include "pkg/httpserver/http.h"

namespace debug {

httpserver::Handler PprofHandler();

}  // namespace debug
