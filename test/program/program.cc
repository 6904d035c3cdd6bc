/*
 * Runs a program through a chain of setpriv, unshare and sh that each replace themselves by exec,
 * so the one pid stays valid from spawn to exit. Start builds the script, the arguments and the
 * environment, then spawns. Exited polls and reaps the child, recording its status; ExitStatus and
 * the destructor rely on that record. Curl talks to the program through a shell command and reads
 * the answer back from files in the same directory that holds the captured standard error.
 */
#include "test/program/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test/files/files.h"
#include "test/unixsock/unixsock.h"

extern char** environ;

namespace programtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Connects(const std::string& path) {
  int fd = unixsocktest::Dial(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Program::Program(const std::string& prefix) {
  // The pid separates test processes that run at once, the counter separates the objects within
  // one process.
  static int seq = 0;
  dir_ = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
  fs::create_directories(dir_);
}

Program::~Program() {
  // Once Exited has reaped the child, its pid may belong to another process, so it must not be
  // signalled any more.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Program::Start(const std::string& binary, const std::vector<std::string>& args, const Options& opts) {
  std::string body = opts.setup;
  for (std::size_t at; (at = body.find("@DIR@")) != std::string::npos;) body.replace(at, 5, dir_.string());
  // sh takes the first argument after the script as $0, here the binary, and the rest as $@. With
  // set -e a failing set-up command ends the shell with its status, and the program never starts.
  std::string script = "set -e; " + body + "\nexec \"$0\" \"$@\"";
  // The parent-death signal outlives the execs that follow, so a test binary that aborts or is
  // killed takes its program with it instead of leaving it serving its sockets to later tests.
  // Start runs on the fixture's thread, the process's main one, which lives as long as the process.
  std::vector<std::string> argv = {"setpriv",       "--pdeathsig", "KILL", "--", "unshare", "-m",
                                   "--propagation", "private",     "sh",   "-c", script,    binary};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, so argv must not change from here until the
  // spawn.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto unset = [&env](const std::string& name) {
    // Matching the name with its '=' keeps variables that merely begin with the same letters:
    // removing PATH leaves PATH_EXTRA alone.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  };
  if (opts.vsockShim) {
    // A sanitizer build wants its runtime first among the preloaded libraries; allow the shim.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    // The caller's own options are appended after the 13 characters of "ASAN_OPTIONS=", which has
    // to happen before unset drops the old entry.
    for (const auto& e : env)
      if (e.starts_with("ASAN_OPTIONS=")) asan += ":" + e.substr(13);
    unset("ASAN_OPTIONS");
    env.push_back(asan);
    env.push_back("LD_PRELOAD=" VSOCK_SHIM);
    env.push_back("VSOCK_SHIM_DIR=" + dir_.string());
  }
  // Applied last, so a test can override even what the shim set. Without '=' the whole string is
  // the name, and the variable is only removed.
  for (const auto& change : opts.env) {
    std::size_t eq = change.find('=');
    unset(change.substr(0, eq));
    if (eq != std::string::npos) env.push_back(change);
  }
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The file stays open across the execs, so errors of the set-up commands land in it too.
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, "/usr/bin/setpriv", &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_GT(pid_, 0) << "cannot start " << binary;
}

std::string Program::VsockSocket(unsigned port) const {
  return (dir_ / ("vsock-" + std::to_string(port) + ".sock")).string();
}

bool Program::Exited(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  // The body runs before the time is checked, so a wait of 0 still polls once.
  do {
    if (exited_) return true;
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      // An exit code is kept as it is; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

int Program::ExitStatus() {
  EXPECT_TRUE(Exited(kNever)) << "program still running";
  return status_;
}

std::string Program::Stderr() const { return filestest::ReadFile(dir_ / "stderr"); }

CurlResult Program::Curl(const std::string& socket, const std::string& method, const std::string& path,
                         const std::optional<std::string>& body, const std::string& extra) {
  std::string tag = std::to_string(curls_++);
  fs::path in = dir_ / ("in" + tag), out = dir_ / ("out" + tag), hdr = dir_ / ("hdr" + tag);
  // The empty Expect header stops curl from asking for an interim 100 response, whose status line
  // would come first in the header file and be taken for the result.
  std::string cmd = "curl -s -S --unix-socket " + socket + " -X " + method + " -o " + out.string() + " -D " +
                    hdr.string() + " -H 'Expect:' " + extra;
  if (body) {
    std::ofstream(in) << *body;
    cmd += " --data-binary @" + in.string();
  }
  cmd += " 'http://localhost" + path + "'";
  CurlResult r;
  // An HTTP error such as 404 is not a curl failure by itself, so its status still reaches the
  // caller; status 0 means curl failed.
  if (std::system(cmd.c_str()) != 0) return r;
  r.headers = filestest::ReadFile(hdr);
  r.body = filestest::ReadFile(out);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after the version and a blank.
  if (r.headers.size() > 12) r.status = std::stoi(r.headers.substr(9, 3));
  return r;
}

}  // namespace programtest
