#include "pkg/image/debug/pprof.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#ifdef PELLUM_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

#include "pkg/fd/fd.h"
#include "pkg/image/debug/memstats.h"
#include "pkg/stream/stream.h"

namespace debug {

namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

// A /proc file that cannot be read (a thread that has just ended) shows as empty.
std::string ReadProc(const std::string& path) {
  auto [data, err] = stream::ReadFile(path);
  if (err) return "";
  return data;
}

// A page for a client that has left has no one to go to: its write error is dropped.
void Send(httpserver::ResponseWriter& w, std::string_view body) { w.Write(body).second.IgnoreError(); }

#ifdef PELLUM_HAVE_PROFILER
// An unnamed file in the temporary directory for the profiler to write; not ok when the file
// system cannot make one.
fd::Fd ProfileFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  return fd::Fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

#endif

void Index(httpserver::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  Send(w,
       "/debug/pprof/\n\n"
       "cmdline   the command line of this process, arguments separated by NUL\n"
       "heap      memory statistics of the allocator and the kernel's page counts\n"
       "profile   CPU profile in the profiler library's format; ?seconds=N (default 30)\n"
       "threads   the threads of this process with their state\n");
}

void Cmdline(httpserver::ResponseWriter& w) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string cmd = ReadProc("/proc/self/cmdline");
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  Send(w, cmd);
}

void Heap(httpserver::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string statm = ReadProc(statmFilePath);
  std::string out = strfmt::Format("statm: %s\nMemStat %+v\n", statm.substr(0, statm.find('\n')), readMemStats());
  Send(w, out);
}

void Threads(httpserver::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string tid = entry.path().filename();
    std::string comm = ReadProc(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string stat = ReadProc(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out += tid + " " + comm + " " + state + "\n";
  }
  Send(w, strfmt::Format("threads: %d\n", std::count(out.begin(), out.end(), '\n')) + out);
}

void Profile(httpserver::ResponseWriter& w, httpserver::Request& r) {
  long seconds = 30;
  for (const auto& [k, v] : httpserver::ParseQuery(r.rawQuery)) {
    if (k != "seconds") continue;
    char* end = nullptr;
    seconds = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || seconds <= 0) return httpserver::Error(w, "bad seconds", 400);
  }
#ifdef PELLUM_HAVE_PROFILER
  static std::mutex busy;
  std::unique_lock<std::mutex> lock(busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    return httpserver::Error(w, "Could not enable CPU profiling: a CPU profile is already being taken", 500);
  }
  std::string data;
  if (fd::Fd file = ProfileFile(); file.ok()) {
    // The profiler opens its file by name: the descriptor's name in /proc reaches a file that
    // has no name on disk, so nothing stays behind even when the process ends mid-profile.
    std::string path = "/proc/self/fd/" + std::to_string(file.get());
    if (ProfilerStart(path.c_str())) {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      ProfilerStop();
      // Opened again by that name, the file reads from its start. A profile read only in part
      // is no profile: the request fails as when profiling could not start.
      auto [profile, err] = stream::ReadFile(path);
      if (!err) data = std::move(profile);
    }
  }
  if (data.empty()) return httpserver::Error(w, "Could not enable CPU profiling", 500);
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  Send(w, data);
#else
  (void)seconds;
  httpserver::Error(w, "CPU profiling is not available in this build", 501);
#endif
}

}  // namespace

httpserver::Handler PprofHandler() {
  return [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    std::string_view name = std::string_view(r.path).substr(kPrefix.size());
    if (name.empty()) return Index(w);
    if (name == "cmdline") return Cmdline(w);
    if (name == "heap" || name == "allocs") return Heap(w);
    if (name == "threads") return Threads(w);
    if (name == "profile") return Profile(w, r);
    httpserver::Error(w, "Unknown profile", 404);
  };
}

}  // namespace debug
