// Runs as root against loop devices made by the tests. Every test process first moves into a
// private mount namespace, so a crashed test leaves nothing mounted on the host.
#include "pkg/image/disk/disk.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/kvlog/kvlog.h"
#include "test/files/files.h"
#include "test/loopdev/loopdev.h"
#include "waitFor/waitFor.h"

namespace disk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Output of a command line built by the test from its own paths; fails the test on a non-zero exit.
std::string Shell(const std::string& cmd) {
  std::string out;
  // Standard error is merged into the output so that a failure message shows what the command
  // complained about.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is a wait status, not an exit code: exit 1 arrives as 256, and only a normal exit with
  // code 0 gives 0.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << cmd << ": " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Looks for the path in the fifth field of the process's own mount table. A line starting "36 35
// 98:0 / /mnt" yields "/mnt". The kernel escapes spaces there, so a path with a space would not be
// found.
bool IsMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (point == path) return true;
  }
  return false;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the set-id and sticky bits beside the nine permission bits and drops the file type.
  return st.st_mode & 07777;
}

// Records every call and answers with preset errors.
class FakeOp : public Op {
 public:
  struct FormatCall {
    std::string device, fsType;
    std::vector<std::string> options;
  };
  struct MountCall {
    std::string source, target, fsType;
    unsigned long flags;
    std::string data;
  };
  struct UnmountCall {
    std::string target;
    int flags;
  };

  errors::Error Format(const std::string& device, const std::string& fsType,
                       const std::vector<std::string>& options) override {
    // The call is recorded before the preset error is returned, so failed calls show up in the
    // list too.
    formats.push_back({device, fsType, options});
    return formatErr;
  }
  errors::Error Mount(const std::string& source, const std::string& target, const std::string& fsType,
                      unsigned long flags, const std::string& data) override {
    mounts.push_back({source, target, fsType, flags, data});
    return mountErr;
  }
  errors::Error Unmount(const std::string& target, int flags) override {
    unmounts.push_back({target, flags});
    return unmountErr;
  }

  std::vector<FormatCall> formats;
  std::vector<MountCall> mounts;
  std::vector<UnmountCall> unmounts;
  // Empty errors mean success, so a fresh fake lets each operation succeed until a test sets one
  // of these.
  errors::Error formatErr, mountErr, unmountErr;
};

// Gives each test a temporary directory, captured log lines and a known creation mask, and puts
// the module's replaceable globals back afterwards. Tests either work on a real loop device or
// install a fake Op and need none.
class DiskTest : public ::testing::Test {
 protected:
  // Unsharing alone is not enough: mounts could still propagate to the host until the whole tree
  // is made private. A failure is only stored here and reported by each test's SetUp.
  static void SetUpTestSuite() {
    // Must happen while the process has a single thread.
    if (::unshare(CLONE_NEWNS) != 0) {
      nsError_ = errno;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      nsError_ = errno;
    }
  }

  void SetUp() override {
    ASSERT_EQ(nsError_, 0) << "private mount namespace: " << ::strerror(nsError_);
    // Mode checks rely on this mask: 0777 requested becomes 0755 on disk.
    oldMask_ = ::umask(022);
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty()) << ::strerror(errno);
    // The lock is needed because a test may read the lines from one thread while the code under
    // test logs from another.
    kvlog::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMu_);
      logs_.emplace_back(line);
    });
  }

  void TearDown() override {
    // Resets the globals whether or not the test changed them, so shortened waits or a fake cannot
    // reach the next test.
    OpImpl = defaultOpImpl;
    DiskFindRetryDeadline = std::chrono::seconds(30);
    DiskFindRetryInterval = std::chrono::milliseconds(1);
    // The installed callback captures this fixture and must be gone before the fixture is.
    kvlog::SetOutput(nullptr);
    // Errors are ignored, since a test has often unmounted the path already. MNT_DETACH also takes
    // away a mount that is still in use.
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    // Released after the unmounts, because a mounted file system keeps its loop device busy.
    loops_.reset();
    ::umask(oldMask_);
  }

  // A fresh loop device over a sparse file in the test's directory.
  std::string NewLoopDevice() {
    // Made on first use, so tests that work with a fake set up no loop devices.
    if (!loops_) loops_ = std::make_unique<loopdevtest::LoopDevices>(dir_);
    return loops_->New("", 32);
  }

  // Unmounted again in teardown if a test leaves it mounted.
  std::string MountPath(const std::string& rel) {
    // Only names and records the path; creating the directory is left to FormatAndMount.
    std::string p = dir_ + "/" + rel;
    mounts_.push_back(p);
    return p;
  }

  // The test and OpImpl share ownership, so the recordings stay readable for as long as the test
  // holds the result.
  std::shared_ptr<FakeOp> UseFake() {
    auto fake = std::make_shared<FakeOp>();
    OpImpl = fake;
    return fake;
  }

  std::vector<std::string> Logs() {
    // Hands out a copy made under the lock, so callers can loop over it while more lines arrive.
    std::lock_guard<std::mutex> lock(logMu_);
    return logs_;
  }

  filestest::TempDir tmp_{"disk_test"};  // removed after the test's unmounts
  std::string dir_;

 private:
  // Static because the namespace is set up once for the suite, while each test checks the result.
  static inline int nsError_ = 0;
  mode_t oldMask_ = 0;
  std::unique_ptr<loopdevtest::LoopDevices> loops_;
  std::vector<std::string> mounts_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// With the defaults the request is writable, so FormatAndMount calls the formatter; pass MS_RDONLY
// to skip that.
protocol::DiskMountInfo Info(std::string device, std::string mountPath, std::int64_t flags = 0,
                             std::vector<std::string> mkfs = {}) {
  protocol::DiskMountInfo info;
  info.Device = std::move(device);
  info.MountPath = std::move(mountPath);
  info.Perm.bits = 0755;
  info.MountFlags = flags;
  info.FSType = "ext4";
  info.MkfsOptions = std::move(mkfs);
  return info;
}

TEST_F(DiskTest, FormatsMountsAndUnmountsALoopDevice) {
  std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  // None of the three levels exists yet, so the parents have to be created as well.
  std::string mnt = MountPath("a/b/mnt");
  protocol::DiskMountInfo info = Info(dev, mnt, 0, {"-q", "-L", "pellumtest"});
  // Wider than the mask allows, so that the effect of the mask shows in the modes below.
  info.Perm.bits = 0777;

  errors::Error err = FormatAndMount(info);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(IsMountPoint(mnt));
  EXPECT_EQ(Shell("blkid -o value -s TYPE " + dev), "ext4");
  EXPECT_EQ(Shell("blkid -o value -s LABEL " + dev), "pellumtest");  // options reached the formatter
  // Created directories take the permission word less the creation mask.
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0755u);
  // Written through the mount; its absence after the unmount shows that it lived on the disk and
  // not in the directory underneath.
  std::ofstream(mnt + "/file") << "data";
  EXPECT_TRUE(fs::exists(mnt + "/file"));

  bool formatLogged = false;
  for (const std::string& l : Logs()) {
    // The logged argument list also fixes the order: the options first, the device last.
    formatLogged |= l.find("Formatting disk " + dev + " cmd /sbin/mkfs.ext4 [-q -L pellumtest " + dev + "]") !=
                    std::string::npos;
  }
  EXPECT_TRUE(formatLogged);

  EXPECT_FALSE(Unmount(mnt));
  EXPECT_FALSE(IsMountPoint(mnt));
  EXPECT_FALSE(fs::exists(mnt + "/file"));
  // Unmounting what is no longer a mount point counts as success.
  EXPECT_FALSE(Unmount(mnt));
}

TEST_F(DiskTest, ReadOnlyMountKeepsTheFileSystemAndWritableMountFormatsAgain) {
  std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  std::string mnt = MountPath("mnt");
  ASSERT_FALSE(FormatAndMount(Info(dev, mnt, 0, {"-q"})));
  // Tells a kept file system from a new one: it survives the read-only mount and is gone after the
  // next format.
  std::ofstream(mnt + "/marker") << "kept";
  ASSERT_FALSE(Unmount(mnt));

  // Read-only: the formatter would fail on this option, so success also shows it never ran.
  ASSERT_FALSE(FormatAndMount(Info(dev, mnt, MS_RDONLY, {"--no-such-option"})));
  EXPECT_TRUE(fs::exists(mnt + "/marker"));
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &sv), 0);
  EXPECT_TRUE(sv.f_flag & ST_RDONLY);
  // Creating a file on a read-only file system fails, which leaves the stream in a failed state.
  EXPECT_FALSE(std::ofstream(mnt + "/new").good());
  ASSERT_FALSE(Unmount(mnt));

  // Writable again: formatted again, whatever the device held.
  ASSERT_FALSE(FormatAndMount(Info(dev, mnt, 0, {"-q"})));
  EXPECT_FALSE(fs::exists(mnt + "/marker"));
  ASSERT_FALSE(Unmount(mnt));
}

TEST_F(DiskTest, WaitsForADeviceThatAppearsLater) {
  std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  // stat follows symbolic links, so the missing link reads as a missing device, and creating it
  // makes the loop device appear at once.
  std::string link = dir_ + "/by-id/disk";
  // The parent must exist, or creating the link in the other thread would throw.
  fs::create_directory(dir_ + "/by-id");
  const std::string retryLine = "Failed to find disk " + link + ". retrying...";
  // Counts tries by their log lines, the only trace a retry leaves outside the wait.
  auto retries = [&] {
    int n = 0;
    for (const std::string& l : Logs()) {
      if (l.find(retryLine) != std::string::npos) {
        EXPECT_THAT(l, HasSubstr("level=info"));
        ++n;
      }
    }
    return n;
  };
  // The device appears once the wait has retried a few times (or has given up), whatever the
  // machine's pace.
  std::atomic<bool> done{false};
  std::thread appear([&] {
    while (!done && retries() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Also reached when the wait has already given up, so the thread ends in either case.
    fs::create_symlink(dev, link);
  });
  std::string mnt = MountPath("mnt");
  errors::Error err = FormatAndMount(Info(link, mnt, 0, {"-q"}));
  // Set before the join: if the wait failed before five retries, the thread would otherwise loop
  // forever.
  done = true;
  // Joined before the fatal assertion below, since returning with a joinable thread would end the
  // process.
  appear.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(IsMountPoint(mnt));
  // The link is made only after five retries were seen or the call had returned, so a success
  // implies at least five.
  EXPECT_GE(retries(), 5);
}

TEST_F(DiskTest, DeviceThatNeverAppearsTimesOut) {
  auto fake = UseFake();
  // Shortened so that the two rounds wait about 0.2 s together and not a minute.
  DiskFindRetryDeadline = std::chrono::milliseconds(100);
  DiskFindRetryInterval = std::chrono::milliseconds(5);
  std::string missing = dir_ + "/missing";
  for (std::string type : {"ext4", "xfs"}) {  // the wait comes before the type check
    protocol::DiskMountInfo info = Info(missing, dir_ + "/mnt");
    info.FSType = type;
    auto start = std::chrono::steady_clock::now();
    errors::Error err = FormatAndMount(info);
    // Only a lower bound is checked, as a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(errors::Is(err, waitFor::ErrTimedout));
    EXPECT_EQ(err.Text(), "Failed to find disk " + missing + ": Timedout");
    EXPECT_EQ(ProtocolError(err),
              std::make_pair(protocol::ErrorTypeSystem, "Failed to find disk " + missing + ": Timedout"));
  }
  EXPECT_TRUE(fake->formats.empty());
  EXPECT_TRUE(fake->mounts.empty());
  // The failed wait comes before the directory step, so nothing was created.
  EXPECT_FALSE(fs::exists(dir_ + "/mnt"));
}

TEST_F(DiskTest, StatusQueryThatIsRefusedFailsAtOnce) {
  auto fake = UseFake();
  std::string locked = dir_ + "/locked";
  // Only the owner, root, may search this directory. For another user stat below it gives EACCES,
  // not ENOENT, and that must not be retried.
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  std::string device = locked + "/disk";
  errors::Error err;
  std::chrono::steady_clock::duration took{};
  // Credentials are per thread at the system-call level: only this thread gives up root.
  std::thread unprivileged([&] {
    // The raw call is needed: the C library's setresuid would change the whole process, and later
    // tests would no longer run as root.
    if (::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      ADD_FAILURE() << "setresuid: " << ::strerror(errno);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    err = FormatAndMount(Info(device, dir_ + "/mnt"));
    took = std::chrono::steady_clock::now() - start;
  });
  // The thread writes err and took without a lock; the join is what makes reading them here
  // correct.
  unprivileged.join();
  EXPECT_EQ(errors::ErrnoOf(err), EACCES);
  // The deadline is still the default 30 s, so this separates an immediate failure from a full
  // wait.
  EXPECT_LT(took, DiskFindRetryDeadline);  // it did not retry until the deadline
  auto [type, msg] = ProtocolError(err);
  EXPECT_EQ(type, protocol::ErrorTypeSystem);
  EXPECT_EQ(msg, "Failed to find disk " + device + ": permission denied");
  EXPECT_TRUE(fake->formats.empty());
}

TEST_F(DiskTest, OnlyExt4IsAccepted) {
  auto fake = UseFake();
  std::string device = dir_ + "/device";
  // An empty regular file is enough, because the wait only asks whether stat succeeds.
  std::ofstream(device) << "";
  // The type must match exactly: other case, a trailing space and the empty string are refused
  // too.
  for (std::string type : {"xfs", "EXT4", "ext4 ", "", "ext3"}) {
    SCOPED_TRACE(type);
    protocol::DiskMountInfo info = Info(device, dir_ + "/mnt");
    info.FSType = type;
    errors::Error err = FormatAndMount(info);
    EXPECT_TRUE(errors::Is(err, ErrUnsupportedFSType));
    EXPECT_EQ(err.Text(), "Given fsType " + type + ": Unsupported Filesystem Type");
    // For this error the outward message is the bare sentinel text, without the "Given fsType"
    // prefix that err.Text() carries.
    EXPECT_EQ(ProtocolError(err), std::make_pair(protocol::ErrorTypeBadRequest, std::string("Unsupported Filesystem Type")));
  }
  EXPECT_TRUE(fake->formats.empty());
  EXPECT_TRUE(fake->mounts.empty());
  EXPECT_FALSE(fs::exists(dir_ + "/mnt"));
}

TEST_F(DiskTest, FormatterFailureCarriesItsErrorOutput) {
  std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  std::string mnt = MountPath("mnt");
  // Runs the real formatter with a feature name it does not know, so the error text comes from the
  // program itself.
  errors::Error err = FormatAndMount(Info(dev, mnt, 0, {"-q", "-O", "no_such_feature"}));
  ASSERT_TRUE(err);
  auto [type, msg] = ProtocolError(err);
  EXPECT_EQ(type, protocol::ErrorTypeSystem);
  // Errors of the system class keep their whole text, unlike the unsupported type.
  EXPECT_EQ(msg, err.Text());
  EXPECT_THAT(msg, StartsWith("Failed to format disk " + dev + ". Stderr "));
  EXPECT_THAT(msg, HasSubstr("Invalid filesystem option set: no_such_feature"));  // its own complaint
  EXPECT_THAT(msg, ::testing::EndsWith("\n: exit status 1"));  // error output kept whole, line feeds included
  // Nothing after the formatter ran.
  EXPECT_FALSE(fs::exists(mnt));
  EXPECT_FALSE(IsMountPoint(mnt));
}

// Puts a script of the test's own in place of the formatter, visible only in this test's mount
// namespace. It records its arguments and where its standard input and output lead.
class FakeFormatterTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    script_ = dir_ + "/mkfs";
    // The first argument selects the ending: --die kills the script with SIGKILL, --fail exits
    // with 3, anything else exits with 0. The two error lines are printed before that in each
    // case.
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "out=" << dir_ << "\n"
                           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > $out/args\n"
                           << "in=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1)\n"
                           << "echo \"$in\" > $out/stdin; echo \"$o\" > $out/stdout\n"
                           << "printf 'first line\\nsecond line\\n' >&2\n"
                           << "[ \"$1\" = --die ] && kill -KILL $$\n"
                           << "[ \"$1\" = --fail ] && exit 3\n"
                           << "exit 0\n";
    ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
    // A bind mount covers an existing file, so the real /sbin/mkfs.ext4 has to be installed for
    // this to work.
    ASSERT_EQ(::mount(script_.c_str(), "/sbin/mkfs.ext4", nullptr, MS_BIND, nullptr), 0) << ::strerror(errno);
  }
  void TearDown() override {
    ::umount2("/sbin/mkfs.ext4", MNT_DETACH);
    // Runs after the script's mount is taken away, so the real formatter is visible again before
    // the base cleans up.
    DiskTest::TearDown();
  }

  // A file that does not exist reads as an empty string, so a script that never ran fails the
  // comparison.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string script_;
};

TEST_F(FakeFormatterTest, RunsWithoutShellWithNullInputAndOutput) {
  // The space would split the name in two if the command went through a shell.
  std::string device = dir_ + "/dev disk";
  // A shell would run the touch and expand the star; passed directly, it stays one literal
  // argument.
  std::string tricky = "$(touch " + dir_ + "/pwned); *";
  errors::Error err = defaultOpImpl->Format(device, "ext4", {"-q", tricky});
  ASSERT_FALSE(err) << err.Text();
  // The script writes one argument per line, so this checks the number, order and content of the
  // arguments together.
  EXPECT_EQ(Read("args"), "-q\n" + tricky + "\n" + device + "\n");
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  EXPECT_EQ(Read("stdin"), "/dev/null\n");
  EXPECT_EQ(Read("stdout"), "/dev/null\n");
}

TEST_F(FakeFormatterTest, FailureCarriesWholeErrorOutputAndStatus) {
  struct Case {
    std::string option, want;
  } cases[] = {
      {"--fail", "exit status 3"},
      {"--die", "signal: Killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    errors::Error err = defaultOpImpl->Format("/dev/x", "ext4", {c.option});
    // Each error line keeps its line feed, which is why the status follows on a line of its own
    // after a colon.
    EXPECT_EQ(err.Text(), "Failed to format disk /dev/x. Stderr first line\nsecond line\n: " + c.want);
    EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeSystem);
  }
}

TEST_F(DiskTest, MissingFormatterProgram) {
  std::string device = dir_ + "/device";
  // No program of that name exists, so starting it fails and there is no error output: the text
  // after "Stderr" is empty.
  errors::Error err = defaultOpImpl->Format(device, "no-such-fs", {"-q"});
  // The system error stays readable beneath the added text.
  EXPECT_EQ(errors::ErrnoOf(err), ENOENT);
  EXPECT_THAT(err.Text(), StartsWith("Failed to format disk " + device + ". Stderr : "));
  EXPECT_THAT(err.Text(), HasSubstr("/sbin/mkfs.no-such-fs"));
  EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeSystem);
}

TEST_F(DiskTest, MountPathInTheWay) {
  auto fake = UseFake();
  std::string device = dir_ + "/device";
  std::ofstream(device) << "";
  std::string file = dir_ + "/file";
  std::ofstream(file) << "";
  // Covers a file at the mount path itself and a file where a parent directory is needed; both
  // give ENOTDIR.
  for (std::string path : {file, file + "/below"}) {
    SCOPED_TRACE(path);
    errors::Error err = FormatAndMount(Info(device, path));
    EXPECT_EQ(errors::ErrnoOf(err), ENOTDIR);
    EXPECT_EQ(err.Text(), "Failed to make mount path dir " + path + ": not a directory");
    EXPECT_EQ(ProtocolError(err), std::make_pair(protocol::ErrorTypeSystem, err.Text()));
  }
  EXPECT_EQ(fake->formats.size(), 2u);  // the formatter runs before the directory is made
  EXPECT_TRUE(fake->mounts.empty());
}

TEST_F(DiskTest, ExistingDirectoryIsUsedUnchanged) {
  auto fake = UseFake();
  std::string device = dir_ + "/device";
  std::ofstream(device) << "";
  std::string mnt = dir_ + "/existing";
  // Differs from the 0755 that Info asks for, so a changed mode would be noticed.
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  EXPECT_FALSE(FormatAndMount(Info(device, mnt)));
  EXPECT_EQ(ModeOf(mnt), 0700u);
  EXPECT_EQ(fake->mounts.size(), 1u);
}

TEST_F(DiskTest, PermissionWordTranslatesSpecialBits) {
  auto fake = UseFake();
  std::string device = dir_ + "/device";
  std::ofstream(device) << "";
  struct Case {
    std::uint32_t perm;
    mode_t want;  // under the creation mask 022
  } cases[] = {
      {493, 0755},
      {0777, 0755},
      {(1u << 20) | 0777, 01755},  // sticky
      {0700, 0700},
  };
  // A new parent for each case, since existing directories would keep their old mode.
  int n = 0;
  for (const Case& c : cases) {
    std::string mnt = dir_ + "/p" + std::to_string(n++) + "/mnt";
    protocol::DiskMountInfo info = Info(device, mnt);
    info.Perm.bits = c.perm;
    ASSERT_FALSE(FormatAndMount(info));
    EXPECT_EQ(ModeOf(mnt), c.want) << c.perm;
    // The parent is created by the same call and gets the same mode, the sticky bit included.
    EXPECT_EQ(ModeOf(fs::path(mnt).parent_path()), c.want) << c.perm;
  }
}

TEST_F(DiskTest, MountFailureNamesTheRequest) {
  // A regular file is no block device; read-only so that nothing formats it.
  std::string device = dir_ + "/device";
  std::ofstream(device) << "";
  std::string mnt = MountPath("mnt");
  errors::Error err = FormatAndMount(Info(device, mnt, MS_RDONLY));
  EXPECT_EQ(errors::ErrnoOf(err), ENOTBLK);
  // The message prints the whole request: 0755 appears as -rwxr-xr-x, and the 1 is MS_RDONLY.
  EXPECT_EQ(err.Text(), "Failed to mount disk. MountInfo &{Device:" + device + " MountPath:" + mnt +
                            " Perm:-rwxr-xr-x MountFlags:1 FSType:ext4 MkfsOptions:[]}: block device required");
  EXPECT_EQ(ProtocolError(err), std::make_pair(protocol::ErrorTypeSystem, err.Text()));
  EXPECT_TRUE(fs::is_directory(mnt));  // nothing is rolled back
}

TEST_F(DiskTest, ReplacedOpReceivesExactlyItsArguments) {
  auto fake = UseFake();
  std::string device = dir_ + "/device";
  std::ofstream(device) << "";
  std::string mnt = dir_ + "/mnt";
  // The flags are 2 | 1024 = 1026. The read-only bit is clear, so the formatter is called as well
  // as the mount.
  ASSERT_FALSE(FormatAndMount(Info(device, mnt, MS_NOSUID | MS_NOATIME, {"-F", "-E", "lazy_itable_init=1"})));
  ASSERT_EQ(fake->formats.size(), 1u);
  EXPECT_EQ(fake->formats[0].device, device);
  EXPECT_EQ(fake->formats[0].fsType, "ext4");
  EXPECT_THAT(fake->formats[0].options, ElementsAre("-F", "-E", "lazy_itable_init=1"));
  ASSERT_EQ(fake->mounts.size(), 1u);
  EXPECT_EQ(fake->mounts[0].source, device);
  EXPECT_EQ(fake->mounts[0].target, mnt);
  EXPECT_EQ(fake->mounts[0].fsType, "ext4");
  EXPECT_EQ(fake->mounts[0].flags, static_cast<unsigned long>(MS_NOSUID | MS_NOATIME));
  EXPECT_EQ(fake->mounts[0].data, "");

  ASSERT_FALSE(Unmount(mnt));
  ASSERT_EQ(fake->unmounts.size(), 1u);
  EXPECT_EQ(fake->unmounts[0].target, mnt);
  EXPECT_EQ(fake->unmounts[0].flags, 0);
}

TEST_F(DiskTest, FormatErrorIsReturnedUnchanged) {
  auto fake = UseFake();
  std::string device = dir_ + "/device";
  std::ofstream(device) << "";
  fake->formatErr = errors::New("formatter broke");
  errors::Error err = FormatAndMount(Info(device, dir_ + "/mnt"));
  // FormatAndMount adds no context to a formatting error; the text naming the device comes from
  // the Op.
  EXPECT_EQ(err, fake->formatErr);
  EXPECT_TRUE(fake->mounts.empty());
}

TEST_F(DiskTest, UnmountErrors) {
  // Real system calls: no mount point is fine, a missing path is not.
  EXPECT_FALSE(Unmount(dir_));
  std::string missing = dir_ + "/missing";
  errors::Error err = Unmount(missing);
  EXPECT_EQ(errors::ErrnoOf(err), ENOENT);
  EXPECT_EQ(err.Text(), "Unmount system call failed for mountPath " + missing + ": no such file or directory");
  EXPECT_EQ(ProtocolError(err), std::make_pair(protocol::ErrorTypeSystem, err.Text()));

  auto fake = UseFake();
  // A preset error stands in for a busy mount, which would otherwise need an open file on a real
  // one.
  fake->unmountErr = errors::Errno(EBUSY);
  err = Unmount("/busy");
  EXPECT_EQ(err.Text(), "Unmount system call failed for mountPath /busy: device or resource busy");
  fake->unmountErr = errors::Errno(EINVAL);
  EXPECT_FALSE(Unmount("/not-a-mount-point"));
}

}  // namespace
}  // namespace disk
