/*
 * Mounts, formats and unmounts file systems while keeping one table entry per mount point. The
 * UUID entry points build a device path and wait for it to exist, one of them then formats the
 * device, and both end in Mount. Mount reserves the target, does the work, and then either records
 * the mount or drops the reservation; Unmount does the same with a numbered claim. The lock covers
 * only the table steps there, so a slow mount does not hold up other targets. Destroy is the
 * exception and holds it while it unmounts.
 */
#include "pkg/devmanager/manager.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include <mutex>

#include "pkg/devmanager/internal/joined.h"
#include "pkg/dirs/dirs.h"
#include "pkg/errors/errorf.h"
#include "pkg/mounts/mounts.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/subprocess/subprocess.h"
#include "verify/verify.h"
#include "waitFor/waitFor.h"

namespace devmanager {

std::string DevicePathPrefix = "/dev/disk/by-id/wwn-0x";
std::chrono::nanoseconds DeviceWaitTimeout = std::chrono::seconds(600);
std::chrono::nanoseconds DeviceWaitInterval = std::chrono::milliseconds(100);

namespace {

errors::Error ensureDirExist(const std::string& target, mode_t perm) {
  struct stat st;
  // Only a missing target is created. Any other stat failure falls through to chmod, which reports
  // its own error.
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) {
    if (errors::Error err = dirs::MkdirAll(target, perm)) {
      return errors::Errorf("Could not create destination: %v: %w", target, err);
    }
    return {};
  }
  if (::chmod(target.c_str(), perm) != 0) {
    return errors::Errorf("Failed to change mode for destination: %v: %w", target,
                          errors::Annotate(errors::Errno(errno), "chmod " + target));
  }
  return {};
}

}  // namespace

std::string ModeString(mode_t perm) {
  std::string out = "-";
  const char* rwx = "rwx";
  // Bits run from 8 (owner read) down to 0 (others execute), and (8 - i) % 3 cycles through r, w,
  // x. For 0640, binary 110 100 000, this gives "rw-r-----". Bits above the lowest nine, such as
  // setuid, are not shown.
  for (int i = 8; i >= 0; --i) out += (perm >> i) & 1 ? rwx[(8 - i) % 3] : '-';
  return out;
}

// Dashes are dropped wherever they stand, so their grouping is not checked. As only hex digits
// pass, the result cannot contain a slash or a dot that would lead to another path.
errors::Result<std::string> getDevPathFromUUID(const std::string& uuid) {
  std::string hex;
  for (char c : uuid) {
    if (c == '-') continue;
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return {"", errors::New(strfmt::Format("invalid disk UUID %q", uuid))};
    hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  if (hex.size() != 32) return {"", errors::New(strfmt::Format("invalid disk UUID %q", uuid))};
  return {DevicePathPrefix + hex, {}};
}

errors::Error waitForDevice(const std::string& path) {
  LOG(INFO) << strfmt::Format("Waiting for device %s ...", path);
  errors::Error last;
  // ENOENT means "not there yet" and keeps the wait going; any other stat error is returned and
  // ends it. The latest failure is also kept in last, so that a timeout can say what was still
  // wrong.
  auto present = [&]() -> errors::Result<bool> {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return {true, {}};
    int code = errno;
    last = errors::Annotate(errors::Errno(code), "stat " + path);
    if (code == ENOENT) return {false, {}};
    return {false, last};
  };
  errors::Error err = waitFor::WaitFor(present, DeviceWaitTimeout, DeviceWaitInterval);
  if (!err) {
    LOG(INFO) << strfmt::Format("Device %s found", path);
    return {};
  }
  // Both errors are wrapped, so errors::Is can match the timeout. When stat failed for a reason
  // other than ENOENT, err and last carry the same failure and its text appears twice.
  errors::Error out = errors::Errorf("failed to find device (%s) %w: %w", path, err, last);
  LOG(ERROR) << strfmt::Format("%v", out);
  return out;
}

bool Manager::reserve(const std::string& target) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // The new entry starts out as Mounting. Lookup and insertion are one step under the lock, so of
  // two racing calls only one gets true, and an existing entry in any state refuses the target.
  return mounts_.try_emplace(target).second;
}

void Manager::addMount(MountRecord m) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Copied first because the right side of the assignment below is evaluated before the left, when
  // m.Target would already be moved from. The assignment also inserts the record anew if Destroy
  // emptied the table during the mount.
  std::string target = m.Target;
  mounts_[target] = Entry{std::move(m), State::Mounted};
}

void Manager::delMount(const std::string& target) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  mounts_.erase(target);
}

std::uint64_t Manager::claimUnmount(const std::string& target) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = mounts_.find(target);
  if (it == mounts_.end() || it->second.state != State::Mounted) return 0;
  it->second.state = State::Unmounting;
  // Incrementing before use makes the first claim 1, which leaves 0 free to mean "refused".
  it->second.claim = ++claims_;
  return it->second.claim;
}

void Manager::endUnmount(const std::string& target, std::uint64_t claim, bool unmounted) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = mounts_.find(target);
  // Suppose an unmount holds claim 1, Destroy empties the table, and the target is mounted again
  // and claimed as 2. When the first unmount ends, its 1 does not match and the newer record is
  // left alone.
  if (it == mounts_.end() || it->second.state != State::Unmounting || it->second.claim != claim) return;
  if (unmounted) {
    mounts_.erase(it);
  } else {
    it->second.state = State::Mounted;
  }
}

errors::Error Manager::MountByUUID(const std::string& uuid, const std::string& target, const std::string& fsType,
                                   const std::vector<std::string>& options, mode_t perm) {
  auto [device, err] = getDevPathFromUUID(uuid);
  if (err) return err;
  // Nothing is reserved during the wait; a target already in the table is refused only once Mount
  // runs.
  if (errors::Error err = waitForDevice(device)) return err;
  return Mount(device, target, fsType, options, perm);
}

errors::Error Manager::Mount(const std::string& source, const std::string& target, const std::string& fsType,
                             const std::vector<std::string>& options, mode_t perm) {
  if (!reserve(target)) return errors::New(strfmt::Format("%s already mounted", target));
  // Each failure after the reservation must go through here. An entry left as Mounting would block
  // the target, since a mount finds it taken and an unmount accepts only Mounted.
  auto fail = [&](errors::Error err) {
    delMount(target);
    return err;
  };

  std::string resolved = source;
  // The source of an overlay mount is just a label, not a path, so there is nothing to resolve.
  if (fsType != "overlay") {
    char buf[PATH_MAX];
    if (::realpath(source.c_str(), buf) == nullptr) {
      return fail(errors::New(strfmt::Format("could not resolve symlink for source %v", source)));
    }
    resolved = buf;
  }
  // A directory created here stays behind if the mount then fails; only the table entry is undone.
  if (errors::Error err = ensureDirExist(target, perm)) return fail(err);

  errors::Error err = fsType == "overlay" ? mounts::MountAll({{"overlay", source, options}}, target)
                                          : mounter_.Mount(resolved, target, fsType, options);
  if (err) return fail(errors::Errorf("Could not mount %v to %v: %w", source, target, err));

  VLOG(3) << strfmt::Format("Mounted: src:%s target:%s type:%s options:%s perm:%v", source, target, fsType,
                            internal::Joined(options, ","), ModeString(perm));
  addMount({source, target, fsType, options, perm});
  return {};
}

errors::Error Manager::Unmount(const std::string& target) {
  // Claimed for the length of the unmount, so that an overlapping one is refused here rather than
  // running the program on a target that is going away.
  std::uint64_t claim = claimUnmount(target);
  if (claim == 0) return errors::New(strfmt::Format("Unmount failed: %s not mounted", target));
  errors::Error err = mounter_.Unmount(target);
  // Has to run after failure as well as success: a record left as Unmounting would refuse later
  // mounts and unmounts alike.
  endUnmount(target, claim, !err);
  return err;
}

errors::Error Manager::FormatAndMount(const std::string& uuid, const std::string& target, const std::string& fsType,
                                      const std::vector<std::string>& options, mode_t perm) {
  // Checked before the wait and the formatting, so a wrong type leaves the disk and the table
  // untouched.
  verify::Cond(fsType == "xfs", "Invalid fstype: %s", fsType);
  auto [device, err] = getDevPathFromUUID(uuid);
  if (err) return err;
  if (errors::Error err = waitForDevice(device)) return err;
  // -f makes mkfs.xfs overwrite a file system it finds on the device, which it would otherwise
  // refuse to do.
  auto [output, fmtErr] = subprocess::Run({"/sbin/mkfs.xfs", "-f", device}, subprocess::Capture::Combined);
  if (fmtErr) {
    LOG(ERROR) << strfmt::Format("Failed to format: %s: %v", device, fmtErr);
    // The program's output goes only to the log; the returned error carries just the device and
    // the exit failure.
    LOG(ERROR) << strfmt::Format("Stdout/err: %s", output);
    return errors::Errorf("failed to format: %s: %w", device, fmtErr);
  }
  return Mount(device, target, fsType, options, perm);
}

void Manager::Destroy() {
  // Held across the whole loop, so no reservation or claim can start meanwhile, and calls already
  // under way wait here to update the table.
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (const auto& [target, entry] : mounts_) {
    // A mount not yet done, or an unmount that is running, is left to its own call.
    if (entry.state != State::Mounted) continue;
    if (errors::Error err = mounter_.Unmount(target)) {
      VLOG(3) << strfmt::Format("Failed to umount: src:%s des:%s %v", entry.mount.Source, target, err);
    }
  }
  // Also forgets mounts whose unmount just failed, so a later Unmount reports them as not mounted.
  // A running Mount adds its record back when it finishes, while a running Unmount finds no entry
  // and changes nothing.
  mounts_.clear();
}

}  // namespace devmanager
