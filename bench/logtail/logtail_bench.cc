// Reads a chain of five rotated log files of 100-byte records (1 GiB by default) through the record
// writer into a null writer, against `cut -d'|' -f2-` of the same files into /dev/null, in the same
// run. Prints each pass's throughput as a ratio to cut's, and the pass's peak resident memory for
// the full chain and for one a sixteenth of its size.
//
//   logtail_bench [MiB]              files are generated in /dev/shm and removed afterwards
//   logtail_bench --pass DIR D SINCE (internal) one pass in a process of its own
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/logtail/logchain.h"
#include "pkg/logfile/datedlog.h"
#include "pkg/logfile/recordwriter.h"
#include "pkg/rfc3339/rfc3339.h"

namespace {

using Clock = std::chrono::steady_clock;
using logchain::Generate;
using logchain::kFiles;
using logchain::kLine;
using logchain::kStart;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct NullWriter : stream::Writer {
  std::uint64_t bytes = 0;
  errors::Result<std::size_t> Write(std::string_view p) override {
    bytes += p.size();
    return {p.size(), {}};
  }
};

// The child: one pass as the log endpoint makes it (read-only chain, dated log, record writer).
int PassMain(const std::string& dir, bool includeDate, std::int64_t since) {
  auto start = Clock::now();
  auto [log, err] = logfile::NewReadOnlyLog(dir + "/0.log");
  if (err) return 2;
  auto dl = logfile::NewDatedLog(std::move(log));
  NullWriter out;
  logfile::RecordWriter rw(out, includeDate, rfc3339::FromUnix(since, 0, 0));
  auto [pos, perr] = dl->PartialTail(-1, dl->GetPositionDesc(0), rw);
  if (perr) {
    std::fprintf(stderr, "pass: %s\n", perr.Text().c_str());
    return 1;
  }
  if (auto cerr = dl->ReleaseRef()) return 3;
  std::printf("%.6f %llu %lld\n", Seconds(start, Clock::now()), static_cast<unsigned long long>(out.bytes),
              static_cast<long long>(pos.pos));
  return 0;
}

struct Run {
  double seconds;
  long maxrssKiB;
  std::string out;
};

// Runs argv (the benchmark itself when argv[0] is empty) with stdout captured or sent to /dev/null.
Run Spawn(std::vector<std::string> argv, bool capture) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::exit(2);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = capture ? p[1] : ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (argv[0].empty()) {
      ::execv("/proc/self/exe", args.data());
    } else {
      ::execvp(args[0], args.data());
    }
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(p[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double t = Seconds(start, Clock::now());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].empty() ? "pass" : argv[0].c_str(), status);
    std::exit(1);
  }
  return {t, ru.ru_maxrss, out};
}

double Best(int times, const std::function<double()>& f) {
  double best = 1e30;
  for (int i = 0; i < times; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--pass")
    return PassMain(argv[2], std::string(argv[3]) == "1", std::atoll(argv[4]));
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t total = mib << 20;

  char tmpl[] = "/dev/shm/logtail-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  std::string dir = tmpl, small = dir + "/small";
  std::filesystem::create_directory(small);
  std::int64_t records = Generate(dir, total);
  Generate(small, total / 16);
  std::uint64_t bytes = static_cast<std::uint64_t>(records) * kLine;
  std::printf("chain: %d files, %lld records of %zu bytes, %.0f MiB\n", kFiles, static_cast<long long>(records), kLine,
              bytes / 1048576.0);

  std::vector<std::string> cut = {"cut", "-d|", "-f2-"};
  for (int f = kFiles - 1; f >= 0; --f) cut.push_back(dir + "/" + std::to_string(f) + ".log");
  double cutSec = Best(3, [&] { return Spawn(cut, false).seconds; });
  std::printf("cut -d'|' -f2-            %6.3f s  %7.1f MiB/s  (baseline)\n", cutSec, bytes / 1048576.0 / cutSec);

  std::int64_t mid = kStart + records / 2 / 1000;
  struct Mode {
    const char* name;
    const char* date;
    std::int64_t since;
    double goal;
  } modes[] = {
      {"time stamps off", "0", 0, 2.0},
      {"since filter (half kept)", "0", mid, 1.0},
      {"time stamps on", "1", 0, 0.0},
  };
  long peak = 0, peakSmall = 0;
  bool ok = true;
  for (const auto& m : modes) {
    Run last{};
    double sec = Best(3, [&] {
      last = Spawn({"", "--pass", dir, m.date, std::to_string(m.since)}, true);
      return std::atof(last.out.c_str());
    });
    peak = std::max(peak, last.maxrssKiB);
    peakSmall = std::max(peakSmall, Spawn({"", "--pass", small, m.date, std::to_string(m.since)}, true).maxrssKiB);
    unsigned long long outBytes = 0;
    long long pos = 0;
    std::sscanf(last.out.c_str(), "%*f %llu %lld", &outBytes, &pos);
    if (pos != static_cast<long long>(bytes)) {
      std::fprintf(stderr, "%s: pass ended at %lld of %llu bytes\n", m.name, pos, static_cast<unsigned long long>(bytes));
      ok = false;
    }
    double ratio = cutSec / sec;
    std::printf("record writer, %-24s %6.3f s  %7.1f MiB/s  %.2fx cut%s  (%llu bytes out)\n", m.name, sec,
                bytes / 1048576.0 / sec, ratio, m.goal > 0 ? (ratio >= m.goal ? "  goal met" : "  GOAL MISSED") : "",
                outBytes);
  }
  std::printf("peak resident memory of a pass: %.1f MiB over %llu MiB, %.1f MiB over %llu MiB\n", peak / 1024.0,
              static_cast<unsigned long long>(mib), peakSmall / 1024.0, static_cast<unsigned long long>(mib / 16));
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
