#include "pkg/image/disk/disk.h"

#include <errno.h>
#include <sys/stat.h>

#include "pkg/kvlog/kvlog.h"
#include "pkg/strfmt/strfmt.h"
#include "waitFor/waitFor.h"

namespace disk {

const errors::Error ErrUnsupportedFSType = errors::New("Unsupported Filesystem Type");

std::chrono::nanoseconds DiskFindRetryDeadline = std::chrono::seconds(30);
std::chrono::nanoseconds DiskFindRetryInterval = std::chrono::milliseconds(1);

namespace {

constexpr std::int64_t kReadOnly = 1;

errors::Error waitForDisk(const std::string& device) {
  auto present = [&device]() -> std::pair<bool, errors::Error> {
    struct stat st;
    if (::stat(device.c_str(), &st) == 0) return {true, {}};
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

// Creates path and its missing parents with mode (the file-creation mask applies). An existing
// directory, also one reached through a link, is left as it is; anything else in the way fails.
errors::Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? errors::Error() : errors::Errno(ENOTDIR);
  }
  std::string::size_type end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    std::string::size_type slash = path.rfind('/', end);
    if (slash != std::string::npos) {
      std::string::size_type parentEnd = path.find_last_not_of('/', slash);
      if (parentEnd != std::string::npos) {
        if (errors::Error err = mkdirAll(path.substr(0, parentEnd + 1), mode)) return err;
      }
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Errno(code);
  }
  return {};
}

}  // namespace

errors::Error FormatAndMount(const protocol::DiskMountInfo& info) {
  if (errors::Error err = waitForDisk(info.Device)) return err;
  if (info.FSType != "ext4") {
    return errors::Annotate(ErrUnsupportedFSType, strfmt::Format("Given fsType %s", info.FSType));
  }
  std::shared_ptr<Op> op = OpImpl;
  if ((info.MountFlags & kReadOnly) == 0) {
    if (errors::Error err = op->Format(info.Device, info.FSType, info.MkfsOptions)) return err;
  }
  if (errors::Error err = mkdirAll(info.MountPath, info.Perm.ToMode())) {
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
  if (!err || errors::ErrnoOf(err) == EINVAL) return {};
  return errors::Annotate(err, strfmt::Format("Unmount system call failed for mountPath %s", mountPath));
}

std::pair<protocol::ErrorType, std::string> ProtocolError(const errors::Error& err) {
  return protocol::MapModuleError(err, {ErrUnsupportedFSType});
}

}  // namespace disk
