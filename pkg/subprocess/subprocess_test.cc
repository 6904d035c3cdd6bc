#include "pkg/subprocess/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "pkg/fd/fd.h"

namespace subprocess {
namespace {

TEST(Subprocess, CapturesWhatIsAskedAndReportsTheEnd) {
  const std::string script = "echo out; echo err >&2; exit ${0#x}";
  struct Case {
    Capture capture;
    std::string status, want, err;
  } cases[] = {
      {Capture::Combined, "x0", "out\nerr\n", ""},
      {Capture::Stdout, "x0", "out\n", ""},
      {Capture::Stderr, "x3", "err\n", "exit status 3"},
  };
  for (const Case& c : cases) {
    // The script's text is an argument, not a command line: nothing is parsed by a shell of ours.
    auto [out, err] = subprocess::Run({"sh", "-c", script, c.status}, c.capture);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(err ? err.Text() : "", c.err);
  }
}

TEST(Subprocess, FailuresToStartAndSignals) {
  auto [out, err] = subprocess::Run({"/nonexistent/prog"}, Capture::Combined);
  EXPECT_EQ(err.Text(), "start /nonexistent/prog: no such file or directory");
  auto [out2, err2] = subprocess::Run({"no-such-program-anywhere"}, Capture::Combined);
  EXPECT_EQ(err2.Text(), "start no-such-program-anywhere: no such file or directory");
  auto [out3, err3] = subprocess::Run({"sh", "-c", "kill -9 $$"}, Capture::Combined);
  EXPECT_EQ(err3.Text(), "signal: Killed");
}

// The program gets its three standard descriptors and nothing else, even what was opened without
// close-on-exec (as some libraries do); ls adds one of its own, on the directory it lists.
TEST(Subprocess, ProgramInheritsOnlyTheStandardDescriptors) {
  fd::Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.ok());
  auto [out, err] = subprocess::Run({"ls", "/proc/self/fd"}, Capture::Stdout);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace subprocess
