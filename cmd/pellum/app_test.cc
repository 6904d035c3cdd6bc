// Pellum's start-up inside this process, where thread creation can be made to fail.
#include "cmd/pellum/app.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>

#include "test/task/threads.h"

namespace pellum {
namespace {

// Runs the program with no thread to be had. The process has a private mount namespace; a tmpfs
// on /var/run keeps the machine's socket path out of reach.
void mainWithoutThreads() {
  if (::mount("tmpfs", "/var/run", "tmpfs", 0, nullptr) != 0) std::_Exit(3);
  tasktest::ThreadsRunOut noThreads(0);
  char prog[] = "pellum", halvo[] = "-halvo=false";
  char* argv[] = {prog, halvo, nullptr};
  Main(2, argv);
}

// Without its memory monitor the program does not start: a fatal line, then status 1.
TEST(PellumStartUp, MemoryMonitorThatCannotStartEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(mainWithoutThreads(), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed to start the memory monitor. Err failed to start a thread: ");
}

}  // namespace
}  // namespace pellum
