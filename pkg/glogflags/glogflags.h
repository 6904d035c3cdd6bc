// The second logger's options (the glog flags), registered on a FlagSet so that one command line
// sets both loggers: log_dir, log_link, logbuflevel, logtostderr, alsologtostderr,
// stderrthreshold, v, vmodule, log_backtrace_at.
#pragma once

#include "pkg/flags/flags.h"

namespace glogflags {

void Register(flags::FlagSet& fs);

// Starts the logger once the command line has been parsed with fs: the logger's options take the
// values of fs's options of the same names (a value the logger refuses ends the process with
// status 2).
void Init(const char* program, const flags::FlagSet& fs);

// Flushes the second logger's buffered entries (before a fatal exit).
void Flush();

}  // namespace glogflags
