/*
 * Spawns a program with its output on a pipe, reads that pipe to its end, then reaps the child and
 * turns its wait status into an error. The order matters: our write end must close before reading,
 * or the end never comes, and reading must precede waiting, or a child that fills the pipe would
 * block while we wait for it.
 */
#include "pkg/subprocess/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/fd/fd.h"
#include "pkg/strfmt/strfmt.h"

extern char** environ;

namespace subprocess {
namespace {

// Owns the spawn actions for one call; not copyable, since two owners would destroy the same
// object twice.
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

// Maps a wait status to an error: exit 0 gives the empty error, exit 3 gives "exit status 3".
errors::Error StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errors::New(strfmt::Format("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return errors::New(strfmt::Format("signal: %s", ::strsignal(WTERMSIG(status))));
  return errors::New(strfmt::Format("wait status %d", status));
}

}  // namespace

errors::Result<std::string> Run(const std::vector<std::string>& argv, Capture capture) {
  if (argv.empty()) return {"", errors::New("start: no program")};
  const std::string& program = argv[0];
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {"", errors::Annotate(errors::Errno(errno), "create output pipe")};
  fd::Fd r(p[0]), w(p[1]);

  // The child carries these actions out in the order added, so the dup2 calls must come before the
  // closefrom that drops the pipe's own descriptors.
  FileActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  bool out = capture != Capture::Stderr, err = capture != Capture::Stdout;
  // The copy made by dup2 does not inherit close-on-exec, so it survives into the program. Under
  // Combined, 1 and 2 share one pipe, which keeps the writing order.
  if (out) ::posix_spawn_file_actions_adddup2(fa.get(), w.get(), 1);
  else ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  if (err) ::posix_spawn_file_actions_adddup2(fa.get(), w.get(), 2);
  else ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  // Nothing else: not what the service inherited, nor what a library opened without close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The spawn calls find the end of the arguments by this null pointer.
  args.push_back(nullptr);

  pid_t pid;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), fa.get(), nullptr, args.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), fa.get(), nullptr, args.data(), environ);
  w.Reset();  // the reader sees the end once the program's copies close
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return {"", errors::Annotate(errors::Errno(rc), strfmt::Format("start %s", program))};

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(r.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Closed before waiting, so that a child still writing after a failed read gets an error instead
  // of blocking on a full pipe.
  r.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal may interrupt the wait; the loop tries again so that the child is still reaped and
    // its status known.
    if (errno != EINTR) return {output, errors::Annotate(errors::Errno(errno), strfmt::Format("wait for %s", program))};
  }
  return {output, StatusError(status)};
}

}  // namespace subprocess
