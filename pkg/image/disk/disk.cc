/*
 * Takes a disk from device name to mounted directory in a fixed order: wait for the device, check
 * the type, format, make the directory, mount. The first failing step ends the sequence, and its
 * error travels up with added context. Formatting and the system calls go through the shared
 * OpImpl, so replacing that pointer redirects them.
 */
#include "pkg/image/disk/disk.h"

#include <errno.h>
#include <sys/stat.h>

#include "pkg/dirs/dirs.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/strfmt/strfmt.h"
#include "waitFor/waitFor.h"

namespace disk {

const errors::Error ErrUnsupportedFSType = errors::New("Unsupported Filesystem Type");

std::chrono::nanoseconds DiskFindRetryDeadline = std::chrono::seconds(30);
std::chrono::nanoseconds DiskFindRetryInterval = std::chrono::milliseconds(1);

namespace {

// The MS_RDONLY bit of mount(2); MountFlags reaches that call unchanged.
constexpr std::int64_t kReadOnly = 1;

errors::Error waitForDisk(const std::string& device) {
  auto present = [&device]() -> errors::Result<bool> {
    struct stat st;
    if (::stat(device.c_str(), &st) == 0) return {true, {}};
    // Only a missing path is worth another try; other stat errors, such as EACCES, are handed to
    // the wait as errors.
    if (errno == ENOENT) {
      kvlog::Infof("Failed to find disk %s. retrying...", device);
      return {false, {}};
    }
    return {false, errors::Errno(errno)};
  };
  errors::Error err = waitFor::WaitFor(present, DiskFindRetryDeadline, DiskFindRetryInterval);
  if (err) return errors::Annotate(err, strfmt::Format("Failed to find disk %s", device));
  return {};
}

}  // namespace

errors::Error FormatAndMount(const protocol::DiskMountInfo& info) {
  if (errors::Error err = waitForDisk(info.Device)) return err;
  if (info.FSType != "ext4") {
    return errors::Annotate(ErrUnsupportedFSType, strfmt::Format("Given fsType %s", info.FSType));
  }
  // One copy serves both steps, so Format and Mount reach the same Op even if OpImpl is replaced
  // in between.
  std::shared_ptr<Op> op = OpImpl;
  // Flags 0 format the device and lose what it held; flags 1 leave its file system alone.
  if ((info.MountFlags & kReadOnly) == 0) {
    if (errors::Error err = op->Format(info.Device, info.FSType, info.MkfsOptions)) return err;
  }
  if (errors::Error err = dirs::MkdirAll(info.MountPath, info.Perm.ToMode())) {
    return errors::Annotate(err, strfmt::Format("Failed to make mount path dir %s", info.MountPath));
  }
  if (errors::Error err = op->Mount(info.Device, info.MountPath, info.FSType,
                                    static_cast<unsigned long>(info.MountFlags), "")) {
    return errors::Annotate(err, strfmt::Format("Failed to mount disk. MountInfo &%+v", info));
  }
  return {};
}

errors::Error Unmount(const std::string& mountPath) {
  errors::Error err = OpImpl->Unmount(mountPath, 0);
  // umount2 reports EINVAL for a path that is not a mount point.
  if (!err || errors::ErrnoOf(err) == EINVAL) return {};
  return errors::Annotate(err, strfmt::Format("Unmount system call failed for mountPath %s", mountPath));
}

std::pair<protocol::ErrorType, std::string> ProtocolError(const errors::Error& err) {
  return protocol::MapModuleError(err, {ErrUnsupportedFSType});
}

}  // namespace disk
