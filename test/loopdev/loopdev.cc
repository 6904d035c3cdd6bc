/*
 * Runs command-line tools to build loop devices over image files and remembers each attached
 * device, so that the destructor can detach it. A command that fails is reported as a test
 * failure.
 */
#include "test/loopdev/loopdev.h"

#include <gtest/gtest.h>

#include "pkg/subprocess/subprocess.h"

namespace loopdevtest {
namespace {

std::string MustRun(const std::vector<std::string>& argv) {
  auto [out, err] = subprocess::Run(argv, subprocess::Capture::Combined);
  EXPECT_FALSE(err) << argv[0] << ": " << err.Text() << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Without its trailing line feeds the output can serve directly as a device path.
  return err ? "" : out;
}

}  // namespace

LoopDevices::~LoopDevices() {
  for (const std::string& d : devices_) MustRun({"losetup", "-d", d});
}

std::string LoopDevices::New(const std::string& fsType, int sizeMiB) {
  std::string file = dir_ + "/loop" + std::to_string(devices_.size()) + ".img";
  MustRun({"truncate", "-s", std::to_string(sizeMiB) + "M", file});
  if (fsType == "xfs") MustRun({"mkfs.xfs", "-q", file});
  if (fsType == "ext4") MustRun({"mkfs.ext4", "-q", file});
  std::string dev = MustRun({"losetup", "-f", "--show", file});
  // Also catches the empty string of a failed losetup, so only real devices are remembered.
  if (dev.rfind("/dev/loop", 0) != 0) {
    ADD_FAILURE() << "losetup did not give a loop device: " << dev;
    return "";
  }
  devices_.push_back(dev);
  return dev;
}

}  // namespace loopdevtest
