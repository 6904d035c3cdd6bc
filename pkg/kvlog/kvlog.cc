/*
 * Turns log entries into single key-value lines and passes them to a replaceable output function.
 * Log checks the atomic level first, without a lock, then formats the line and delivers it. The
 * output, exit hook and exit function are shared state guarded by hooks_mu. Log and FatalExit copy
 * them under that lock and call the copies after releasing it, so a callback may itself log or
 * replace a hook without deadlock.
 */
#include "pkg/kvlog/kvlog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "pkg/ascii/ascii.h"
#include "verify/verify.h"

namespace kvlog {
namespace {

std::atomic<Level> level{Level::Info};
std::mutex hooks_mu;

// write may take only part of the line, so the loop goes on from where it stopped. An interrupted
// call is retried, while any other failure drops the rest without a report.
void WriteStderr(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The function-local static is built on first use, so it is ready even for a caller that runs
// during static initialization.
std::function<void(std::string_view)>& Output() {
  static std::function<void(std::string_view)> out = WriteStderr;
  return out;
}
std::function<void()>& ExitHook() {
  static std::function<void()> hook;
  return hook;
}
std::function<void(int)>& Exit() {
  static std::function<void(int)> exit = [](int status) {
    // _exit does not flush stdio buffers, so this has to come first.
    std::fflush(nullptr);
    ::_exit(status);
  };
  return exit;
}

// An empty value needs no quotes and comes out as nothing after the equals sign. Spaces, colons,
// quotes, control characters and non-ASCII bytes all force quoting, so a time stamp is quoted
// because of its colons.
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) out += strfmt::Quote(v);
  else out += v;
}

std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm tm;
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the division and remainder stay positive: -12600 seconds
    // becomes '-' with 12600, giving -03:30.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// On failure the level is only a placeholder, so callers must look at the error before using it.
// The message keeps the caller's spelling, not the lowered one.
errors::Result<Level> ParseLevel(std::string_view name) {
  std::string lower = ascii::Lower(std::string(name));
  static const std::pair<const char*, Level> table[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warning},
      {"warning", Level::Warning}, {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [n, l] : table)
    if (lower == n) return {l, {}};
  return {Level::Panic, errors::New(strfmt::Format("not a valid log level: %q", name))};
}

void SetLevel(Level l) { level.store(l); }
Level GetLevel() { return level.load(); }
// Smaller numbers are more severe: at Warning (3), Error (2) passes and Info (4) does not.
bool Enabled(Level l) { return static_cast<int>(l) <= static_cast<int>(level.load()); }

void SetOutput(std::function<void(std::string_view)> out) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  // An empty function restores standard error, which is how a temporary output is undone.
  Output() = out ? std::move(out) : WriteStderr;
}
void SetExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  ExitHook() = std::move(hook);
}
void SetExit(std::function<void(int)> exit) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  Exit() = std::move(exit);
}

std::string FormatLine(Level l, std::string_view msg) {
  std::string line = "time=";
  AppendValue(line, Timestamp());
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  AppendValue(line, msg);
  return line;
}

void Log(Level l, std::string_view msg) {
  if (!Enabled(l)) return;
  std::string line = FormatLine(l, msg);
  line += '\n';
  std::function<void(std::string_view)> out;
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    out = Output();
  }
  out(line);
}

void FatalExit() {
  std::function<void()> hook;
  std::function<void(int)> exit;
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    hook = ExitHook();
    exit = Exit();
  }
  if (hook) hook();
  exit(1);
  ::_exit(1);  // an exit replacement that returns still ends here
}

void PanicAbort(std::string msg) { verify::Fail(std::move(msg)); }

}  // namespace kvlog
