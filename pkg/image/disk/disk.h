// Guest disks: wait for a block device, format it (ext4 only, unless it is to be mounted
// read-only), create the mount directory and mount it; unmount a directory; map the failures to an
// error class and message for the error record.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/protocol/protocol.h"

namespace disk {

// Text "Unsupported Filesystem Type"; the only failure mapped to a bad request.
extern const errors::Error ErrUnsupportedFSType;

// How long and how often FormatAndMount waits for its device to appear. Read at each wait.
extern std::chrono::nanoseconds DiskFindRetryDeadline;  // 30 s
extern std::chrono::nanoseconds DiskFindRetryInterval;  // 1 ms

// The outward operations, replaceable so that the logic runs without devices.
class Op {
 public:
  virtual ~Op() = default;
  // Runs the formatter for fsType with `options`, then the device, as its arguments.
  virtual errors::Error Format(const std::string& device, const std::string& fsType,
                               const std::vector<std::string>& options) = 0;
  // The mount system call with exactly these arguments.
  virtual errors::Error Mount(const std::string& source, const std::string& target, const std::string& fsType,
                              unsigned long flags, const std::string& data) = 0;
  // The unmount system call that takes flags.
  virtual errors::Error Unmount(const std::string& target, int flags) = 0;
};

// Stateless: runs /sbin/mkfs.<type> and makes the system calls.
extern const std::shared_ptr<Op> defaultOpImpl;
// The Op the module uses; defaultOpImpl unless a test replaces it.
extern std::shared_ptr<Op> OpImpl;

// Prepares and mounts one disk. A failure leaves what was done before it (nothing is rolled back).
errors::Error FormatAndMount(const protocol::DiskMountInfo& info);

// Unmounts mountPath; a path that is no mount point counts as success.
errors::Error Unmount(const std::string& mountPath);

// Class 7 with the bare sentinel text for an unsupported type, class 8 with the whole text else.
std::pair<protocol::ErrorType, std::string> ProtocolError(const errors::Error& err);

}  // namespace disk
