// Running a program directly (never through a shell) and collecting what it prints.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace subprocess {

enum class Capture {
  Stderr,    // standard output goes to the null device
  Stdout,    // standard error goes to the null device
  Combined,  // both, interleaved as written
};

// Runs argv[0] with the arguments argv (a name without "/" is looked up through PATH), standard
// input from the null device and no other descriptor of ours. Returns the captured output and,
// when the program could not start or did not exit with status 0, an error: "start <program>:
// <reason>", "exit status N" or "signal: <name>".
errors::Result<std::string> Run(const std::vector<std::string>& argv, Capture capture);

}  // namespace subprocess
