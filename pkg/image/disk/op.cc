/*
 * Formats a device by running the mkfs program of the file system type, and mounts and unmounts
 * through the system calls, behind an Op object that can be swapped at run time.
 */
#include <sys/mount.h>

#include <cerrno>

#include "pkg/image/disk/disk.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/subprocess/subprocess.h"

namespace disk {
namespace {

class DefaultOp : public Op {
 public:
  errors::Error Format(const std::string& device, const std::string& fsType,
                       const std::vector<std::string>& options) override {
    // Options go before the device: type "ext4", options {"-F"} and device "/dev/sdb" run
    // "/sbin/mkfs.ext4 -F /dev/sdb".
    std::string program = "/sbin/mkfs." + fsType;
    std::vector<std::string> args = options;
    args.push_back(device);
    kvlog::Infof("Formatting disk %s cmd %s %v", device, program, args);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [errOut, err] = subprocess::Run(argv, subprocess::Capture::Stderr);
    if (err) return errors::Annotate(err, strfmt::Format("Failed to format disk %s. Stderr %s", device, errOut));
    return {};
  }

  errors::Error Mount(const std::string& source, const std::string& target, const std::string& fsType,
                      unsigned long flags, const std::string& data) override {
    // Some file systems refuse an empty option text but accept none.
    const void* opts = data.empty() ? nullptr : data.c_str();
    // errno is read at once, before another call can overwrite it.
    if (::mount(source.c_str(), target.c_str(), fsType.c_str(), flags, opts) != 0) return errors::Errno(errno);
    return {};
  }

  errors::Error Unmount(const std::string& target, int flags) override {
    if (::umount2(target.c_str(), flags) != 0) return errors::Errno(errno);
    return {};
  }
};

}  // namespace

// Must stay above OpImpl, which copies this pointer during initialization; it also lets a caller
// that replaced OpImpl put the default back.
const std::shared_ptr<Op> defaultOpImpl = std::make_shared<DefaultOp>();
std::shared_ptr<Op> OpImpl = defaultOpImpl;

}  // namespace disk
