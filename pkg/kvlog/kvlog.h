// Pellum's main logger: one key-value line per entry on standard error,
//   time="2026-12-16T10:00:00.123+01:00" level=info msg="Listening for requests..."
// Levels from most to least severe: panic, fatal, error, warning, info, debug, trace. Entries
// below the logger's level are dropped. A fatal entry ends the process with status 1 (also when
// the line itself is below the level); a panic entry aborts the calling task after its line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/strfmt/strfmt.h"

namespace kvlog {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// Names panic, fatal, error, warn/warning, info, debug, trace in any letter case.
errors::Result<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level l);

void SetLevel(Level l);
Level GetLevel();
bool Enabled(Level l);

// Where lines go (default: standard error, written whole with one write call). For tests.
void SetOutput(std::function<void(std::string_view line)> out);
// Runs before a fatal entry ends the process (flush other loggers). Default: nothing.
void SetExitHook(std::function<void()> hook);
// How a fatal entry ends the process (default: flush, then _exit(1)). For tests.
void SetExit(std::function<void(int status)> exit);

// The formatted line for an entry (without its line feed), as written.
std::string FormatLine(Level l, std::string_view msg);

void Log(Level l, std::string_view msg);

template <class... A>
void Logf(Level l, std::string_view format, const A&... args) {
  if (l == Level::Fatal || l == Level::Panic || Enabled(l)) Log(l, strfmt::Format(format, args...));
}
template <class... A> void Tracef(std::string_view f, const A&... a) { Logf(Level::Trace, f, a...); }
template <class... A> void Debugf(std::string_view f, const A&... a) { Logf(Level::Debug, f, a...); }
template <class... A> void Infof(std::string_view f, const A&... a) { Logf(Level::Info, f, a...); }
template <class... A> void Warnf(std::string_view f, const A&... a) { Logf(Level::Warning, f, a...); }
template <class... A> void Errorf(std::string_view f, const A&... a) { Logf(Level::Error, f, a...); }
template <class... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a);
template <class... A> [[noreturn]] void Panicf(std::string_view f, const A&... a);

[[noreturn]] void FatalExit();
[[noreturn]] void PanicAbort(std::string msg);

template <class... A>
void Fatalf(std::string_view f, const A&... a) {
  Log(Level::Fatal, strfmt::Format(f, a...));
  FatalExit();
}
template <class... A>
void Panicf(std::string_view f, const A&... a) {
  std::string msg = strfmt::Format(f, a...);
  Log(Level::Panic, msg);
  PanicAbort(std::move(msg));
}

}  // namespace kvlog
