// The program's own start-up registers the three schemas, in order, and raises its descriptor
// limit before it serves anything.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "cmd/wendle/app.h"
#include "pkg/protoruntime/registry.h"

namespace {

// Runs the program's main body in a child whose first listen reports what report gives and ends
// it; before, runs setup in the child.
std::string AtFirstListen(const std::function<std::string()>& report, const std::function<void()>& setup = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (setup) setup();
    // Both serving tasks listen; only the first reports, the other waits for the exit.
    static std::atomic<bool> reported{false};
    wendle::listenVsock = [out = fds[1], &report](unsigned) -> errors::Result<fd::Fd> {
      if (reported.exchange(true)) ::pause();
      std::string text = report();
      (void)!::write(out, text.data(), text.size());
      ::_exit(0);
    };
    char arg0[] = "wendle";
    char* argv[] = {arg0, nullptr};
    ::_exit(wendle::Main(1, argv) == 0 ? 3 : 4);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(WendleStartUp, RegistersTheThreeSchemasInOrderBeforeServing) {
  std::string text = AtFirstListen([] {
    std::string text;
    for (const auto& t : protoruntime::RegisteredTypes()) text += t.substr(0, t.find('.')) + " ";
    text += "|";
    for (const auto& f : protoruntime::RegisteredFiles()) text += " " + f;
    return text;
  });
  auto bar = text.find('|');
  ASSERT_NE(bar, std::string::npos) << text;
  // Runs of one package each: the Kubernetes objects the schemas refer to, then pod statistics,
  // the log service and the pod agent.
  std::string runs;
  std::string last;
  std::size_t pos = 0;
  for (std::size_t sp; (sp = text.find(' ', pos)) < bar; pos = sp + 1) {
    std::string pkg = text.substr(pos, sp - pos);
    if (pkg != last) runs += (runs.empty() ? "" : ",") + pkg;
    last = pkg;
  }
  EXPECT_EQ(runs, "k8s,podstats,wendle,tessik");
  EXPECT_EQ(text.substr(bar + 1),
            " protocols/podstats/generated.proto protocols/wendle/wendle.proto protocols/tessik/tessik.proto");
}

// Started with a low soft descriptor limit, the program serves with its hard limit.
TEST(WendleStartUp, RaisesTheDescriptorLimitBeforeServing) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GT(lim.rlim_max, 64u);
  std::string text = AtFirstListen(
      [] {
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        return std::to_string(now.rlim_cur) + "/" + std::to_string(now.rlim_max);
      },
      [] {
        rlimit low{};
        ::getrlimit(RLIMIT_NOFILE, &low);
        low.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &low);
      });
  EXPECT_EQ(text, std::to_string(lim.rlim_max) + "/" + std::to_string(lim.rlim_max));
}

}  // namespace
