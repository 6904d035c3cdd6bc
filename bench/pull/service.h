// Our pull as the service runs it: the real Pellum program on its unix socket, sent one pull
// request over HTTP.
#pragma once

#include <string>

#include "bench/pull/images.h"

namespace pullbench {

struct OursPull {
  double seconds = 0;  // the pull request, from connecting to the end of the answer
  long idleKiB = 0;    // the service's VmHWM after start-up, before the request
  long peakKiB = 0;    // its VmHWM after the request
};

// Starts the program at binary (halvo off, so on its unix socket, inside a mount namespace of its
// own whose /run is a fresh tmpfs), pulls img into target, and ends the program. Its log goes to
// logFile. Ends the benchmark when the pull does not answer 200.
OursPull PellumPull(const std::string& binary, const BenchImage& img, const std::string& target,
                    const std::string& logFile);

}  // namespace pullbench
