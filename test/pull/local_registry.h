// A docker-registry started for one test on a free port, and pushing umoci-built images to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "test/pull/fixtures.h"
#include "test/pull/tempdir.h"

namespace testutil {

// Binding with port 0 makes the kernel pick an unused port, which getsockname then reads back.
// Returns -1 if either call fails. The socket is closed before the return, so another process can
// take the port before the registry binds it.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  close(s);
  return ntohs(a.sin_port);
}

class LocalRegistry {
 public:
  // Throws when the registry does not come up: tests must fail, not skip.
  LocalRegistry() : dir_("pellum-registry") {
    // pid_ stays -1 until Start gets an answer from the registry, so the loop ends at the first
    // success and each retry uses a newly picked port.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) Start();
    if (pid_ <= 0) throw std::runtime_error("docker-registry did not start: " + ReadFile(dir_ / "log"));
  }
  ~LocalRegistry() {
    if (pid_ > 0) {
      // The wait makes sure the registry has exited before dir_, destroyed after this body,
      // removes its data.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Pushes tag of the OCI layout to <host>/<repo>:<tag>, blobs unchanged.
  void Push(const std::string& layout, const std::string& tag, const std::string& repo) {
    if (Sh("skopeo copy --quiet --insecure-policy --dest-tls-verify=false --preserve-digests oci:" + layout + ":" +
           tag + " docker://" + host() + "/" + repo + ":" + tag + " >/dev/null") != 0) {
      throw std::runtime_error("skopeo copy failed");
    }
  }

 private:
  void Start() {
    port_ = FreePort();
    WriteFile(dir_ / "config.yml", "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " +
                                       dir_ / "data" + "\n  delete:\n    enabled: true\nhttp:\n  addr: " + host() + "\n");
    pid_t pid = fork();
    if (pid == 0) {
      std::string log = dir_ / "log";
      // Append mode keeps the output of earlier attempts, so the constructor's exception shows
      // them all.
      freopen(log.c_str(), "a", stdout);
      freopen(log.c_str(), "a", stderr);
      std::string cfg = dir_ / "config.yml";
      execl("/usr/bin/docker-registry", "docker-registry", "serve", cfg.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      // This also reaps the child, and leaving pid_ unset makes the constructor try again.
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;  // exited (port taken?)
      if (Sh("curl -sf -o /dev/null http://" + host() + "/v2/") == 0) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After 100 polls, at least ten seconds of sleeping, the child is killed and reaped so that it
    // doesn't linger beside the next attempt.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testutil
