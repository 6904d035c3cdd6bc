#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/image/disk/disk.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/strfmt/strfmt.h"

extern char** environ;

namespace disk {
namespace {

// Closes the fd it holds when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Why a finished child failed, as a short text ("exit status 1", "signal: Killed").
errors::Error statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errors::New(strfmt::Format("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return errors::New(strfmt::Format("signal: %s", ::strsignal(WTERMSIG(status))));
  return errors::New(strfmt::Format("wait status %d", status));
}

// Runs program with args (no shell, no PATH search) with standard input and output on the null
// device; returns its whole standard error and the error of the run.
std::pair<std::string, errors::Error> run(const std::string& program, const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {"", errors::Annotate(errors::Errno(errno), "create stderr pipe")};
  Fd readEnd(p[0]), writeEnd(p[1]);

  FileActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), nullptr, argv.data(), environ);
  if (rc != 0) return {"", errors::Annotate(errors::Errno(rc), strfmt::Format("start %s", program))};
  writeEnd.Reset();

  std::string errOut;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      errOut.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {errOut, errors::Annotate(errors::Errno(errno), "wait for formatter")};
  }
  return {errOut, statusError(status)};
}

class DefaultOp : public Op {
 public:
  errors::Error Format(const std::string& device, const std::string& fsType,
                       const std::vector<std::string>& options) override {
    std::string program = "/sbin/mkfs." + fsType;
    std::vector<std::string> args = options;
    args.push_back(device);
    kvlog::Infof("Formatting disk %s cmd %s %v", device, program, args);
    auto [errOut, err] = run(program, args);
    if (err) return errors::Annotate(err, strfmt::Format("Failed to format disk %s. Stderr %s", device, errOut));
    return {};
  }

  errors::Error Mount(const std::string& source, const std::string& target, const std::string& fsType,
                      unsigned long flags, const std::string& data) override {
    // Some file systems refuse an empty option text but accept none.
    const void* opts = data.empty() ? nullptr : data.c_str();
    if (::mount(source.c_str(), target.c_str(), fsType.c_str(), flags, opts) != 0) return errors::Errno(errno);
    return {};
  }

  errors::Error Unmount(const std::string& target, int flags) override {
    if (::umount2(target.c_str(), flags) != 0) return errors::Errno(errno);
    return {};
  }
};

}  // namespace

const std::shared_ptr<Op> defaultOpImpl = std::make_shared<DefaultOp>();
std::shared_ptr<Op> OpImpl = defaultOpImpl;

}  // namespace disk
