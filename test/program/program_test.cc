#include "test/program/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test/files/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Comm(pid_t pid) {
  std::string comm = filestest::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Gone, or ended and not yet reaped by whoever inherited it.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  std::size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

// A test process that aborts or is killed runs no destructor; its program must end all the same.
TEST(Program, DiesWithTheTestProcessThatStartedIt) {
  fs::path report = fs::temp_directory_path() / ("program-orphan-report-" + std::to_string(::getpid()));
  fs::remove(report);
  // The starting process is a copy of this one (no thread runs yet) that ends without unwinding.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* prog = new programtest::Program("program-orphan");
    prog->Start("/bin/sleep", {"600"}, {});
    // Reported once the program itself runs: the signal had to outlive the execs that led to it.
    for (auto end = std::chrono::steady_clock::now() + programtest::kNever;
         Comm(prog->pid()) != "sleep" && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    if (Comm(prog->pid()) != "sleep") std::_Exit(3);
    std::ofstream(report) << prog->pid() << ' ' << prog->dir().string() << '\n';
    std::_Exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the starting process failed: " << st;

  pid_t pid = -1;
  std::string dir;
  std::ifstream(report) >> pid >> dir;
  fs::remove(report);
  ASSERT_GT(pid, 0);
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + programtest::kNever;
       !(ended = Ended(pid)) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  if (!ended) ::kill(pid, SIGKILL);
  std::error_code ec;
  fs::remove_all(dir, ec);
  EXPECT_TRUE(ended) << "the program outlived the test process that started it";
}

}  // namespace
