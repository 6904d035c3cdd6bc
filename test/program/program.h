// A real program under test, started as root in a private mount namespace (after a set-up script
// of the test's own) with its standard error captured in a file of its own directory. The program
// is killed when the test process ends, however it ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace programtest {

// How long a wait for a program under test may last before it counts as never ending: a sanitizer
// build on a loaded machine can take many seconds for what is otherwise at once.
constexpr std::chrono::seconds kNever{120};

struct CurlResult {
  int status = 0;  // 0 when curl failed
  std::string headers;
  std::string body;
};

class Program {
 public:
  // Makes the program's directory (named after prefix and unique to this process); Start runs it.
  explicit Program(const std::string& prefix);
  // Kills the program if it still runs and removes the directory.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  struct Options {
    // Shell commands run as root in the namespace before the program; "@DIR@" is the directory.
    std::string setup;
    // Preload the shim that binds vsock port P at "<dir>/vsock-P.sock".
    bool vsockShim = false;
    // Environment changes: "NAME=value" sets, "NAME" alone removes.
    std::vector<std::string> env;
  };
  void Start(const std::string& binary, const std::vector<std::string>& args, const Options& opts);

  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // Where the shim puts the listener of vsock port `port`.
  std::string VsockSocket(unsigned port) const;

  // True once the program has ended (waiting up to `wait`).
  bool Exited(std::chrono::milliseconds wait);
  // The exit status (128 + signal when killed); fails the test when it does not end.
  int ExitStatus();
  // Waits until cond holds; false when the program ended first (or never did it).
  template <class Cond>
  bool WaitUntil(Cond cond) {
    auto end = std::chrono::steady_clock::now() + kNever;
    while (!cond()) {
      if (Exited(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > end) return cond();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::string Stderr() const;

  // curl over the unix socket; extra arguments go before the URL.
  CurlResult Curl(const std::string& socket, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body, const std::string& extra = "");

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::atomic<int> curls_{0};  // Curl may run on several threads at once
};

// True when a listener takes a connection on the unix socket at path (closed at once).
bool Connects(const std::string& path);

}  // namespace programtest
