/*
 * Measures one pull by a containerd that is started for it alone. ContainerdPull recreates dir,
 * writes the configuration there, spawns the daemon and polls it with ctr, then reads the idle
 * memory, times the pull, reads the peak and stops the daemon. Both memory readings need the live
 * process, so they come before Stop. Dir is removed only after a pull that passed the check.
 */
#include "bench/pull/containerd.h"

#include <dirent.h>
#include <unistd.h>

#include <thread>

#include "bench/pull/measure.h"
#include "test/files/files.h"
#include "test/pull/fixtures.h"

namespace pullbench {
namespace {

// Everything of this containerd below dir; only the CRI plugin is left out.
std::string Config(const std::string& dir) {
  std::string c = R"(version = 2
root = "@DIR@/root"
state = "@DIR@/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "@DIR@/containerd.sock"
[ttrpc]
  address = "@DIR@/containerd.sock.ttrpc"
[debug]
  level = "warn"
[plugins."io.containerd.internal.v1.opt"]
  path = "@DIR@/opt"
)";
  // Each search starts again at the front, so dir must not contain @DIR@ itself, or the loop would
  // not end.
  for (std::size_t p; (p = c.find("@DIR@")) != std::string::npos;) c.replace(p, 5, dir);
  return c;
}

std::size_t Entries(const std::string& path) {
  std::size_t n = 0;
  // A directory that cannot be opened counts as 0 entries, which the caller's comparison with the
  // layer count then rejects.
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

PeerPull ContainerdPull(const std::string& dir, const std::string& ref, std::size_t layers,
                        const std::string& logFile) {
  if (pulltest::Sh("rm -rf " + dir + " && mkdir -p " + dir) != 0) Fail("mkdir " + dir);
  filestest::WriteFile(dir + "/config.toml", Config(dir));
  const std::string sock = dir + "/containerd.sock";
  pid_t pid = Spawn({"containerd", "--config", dir + "/config.toml"}, logFile);
  if (pid < 0) Fail("containerd did not start");
  bool ready = false;
  // 400 tries of 25 ms make ten seconds of sleep, plus the time the ctr calls take. The socket
  // file alone does not prove that the daemon answers, so ctr must succeed too.
  for (int i = 0; i < 400 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ready = access(sock.c_str(), F_OK) == 0 && RunTimed({"ctr", "--address", sock, "version"}, "/dev/null").ok();
  }
  if (!ready) {
    Stop(pid);
    Fail("containerd did not answer on " + sock + " (log: " + logFile + ")");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PeerPull p;
  p.daemonIdleKiB = StatusKiB(pid, "VmRSS:");
  Finished f = RunTimed({"ctr", "--address", sock, "images", "pull", "--plain-http", ref}, logFile);
  p.seconds = f.seconds;
  p.clientPeakKiB = f.maxRSSKiB;
  p.daemonPeakKiB = StatusKiB(pid, "VmHWM:");
  Stop(pid);
  // The pull counts only when every layer was unpacked into a snapshot of its own.
  std::size_t snapshots = Entries(dir + "/root/io.containerd.snapshotter.v1.overlayfs/snapshots");
  // The message prints the raw wait status, so an exit code of 1 shows as 256.
  if (!f.ok() || snapshots != layers) {
    Fail("ctr images pull " + ref + ": status " + std::to_string(f.status) + ", " + std::to_string(snapshots) +
         " snapshots (log: " + logFile + ")");
  }
  if (pulltest::Sh("rm -rf " + dir) != 0) Fail("rm -rf " + dir);
  return p;
}

}  // namespace pullbench
