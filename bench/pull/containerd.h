// The pull benchmark's peer: Debian's containerd, started for one measurement with its own root,
// state directory, socket and configuration (its CRI plugin disabled), driven with ctr.
#pragma once

#include <string>

namespace pullbench {

struct PeerPull {
  double seconds = 0;      // `ctr images pull` from start to end: fetch and unpack into overlayfs
  long daemonIdleKiB = 0;  // containerd's resident set before the pull
  long daemonPeakKiB = 0;  // containerd's VmHWM after it
  long clientPeakKiB = 0;  // ctr's peak resident set
};

// Pulls ref (plain HTTP) with a containerd whose every file lives below dir (created, and removed
// afterwards); its log goes to logFile. Ends the benchmark when the pull fails.
PeerPull ContainerdPull(const std::string& dir, const std::string& ref, std::size_t layers, const std::string& logFile);

}  // namespace pullbench
