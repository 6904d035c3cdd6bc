// Wendle's resident memory after a burst of calls with large messages: the real program, with the
// vsock-to-unix shim preloaded, loaded by raw HTTP/2 clients. Slow (hundreds of MiB pass through
// the program), so it runs in the plain build only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/files/files.h"
#include "test/grpc/client.h"
#include "test/grpc/h2client.h"
#include "test/program/program.h"
#include "test/wendle/requests.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

long RssKiB(pid_t pid) {
  std::istringstream in(filestest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Memory that calls with large messages took goes back to the system soon after they end.
TEST(WendleProgramMemory, ReturnsToIdleAfterLargeMessages) {
  programtest::Program prog("wendle-memory");
  // In the sanitizer build the freed blocks would wait in its quarantine (ignored elsewhere).
  prog.Start(
      WENDLE_BINARY, {},
      {.setup = "",
       .vsockShim = true,
       .env = {"ASAN_OPTIONS=verify_asan_link_order=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=500"}});
  const std::string sock = prog.VsockSocket(1143);
  ASSERT_TRUE(prog.WaitUntil([&] { return fs::is_socket(sock); })) << prog.Stderr();
  pid_t pid = prog.pid();
  auto small = grpctest::Call(sock, wendletest::kRemovePod, wendletest::RemovePodRequest("nope"));
  ASSERT_EQ(small.size(), 1u);
  ASSERT_EQ(small[0].code, 2) << small[0].details;
  std::this_thread::sleep_for(300ms);
  const long idle = RssKiB(pid);

  // 16 connections with 3 calls each, every request just under the 4 MiB message limit.
  const int kConns = 16, kCalls = 3;
  auto request = std::make_shared<std::string>();
  {
    std::string msg = wendletest::RemovePodRequest(std::string((39 << 20) / 10, 'u'));
    std::uint32_t n = static_cast<std::uint32_t>(msg.size());
    *request = std::string{'\0', char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + msg;
  }
  std::vector<std::thread> clients;
  std::atomic<int> unknown{0}, finished{0};
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&] {
      grpctest::H2Client c(sock);
      std::vector<std::int32_t> ids;
      for (int k = 0; k < kCalls; ++k) ids.push_back(c.Submit(wendletest::kRemovePod, request));
      c.PumpUntil([&] {
        for (std::int32_t id : ids)
          if (!c.streams[id].closed) return false;
        return true;
      });
      for (std::int32_t id : ids) unknown += c.streams[id].headers["grpc-status"] == "2";
      ++finished;
    });
  }
  long peak = 0;
  while (finished < kConns) {
    peak = std::max(peak, RssKiB(pid));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(unknown, kConns * kCalls) << prog.Stderr();

  // The allocator gives freed memory back every 500 ms.
  long after = RssKiB(pid);
  prog.WaitUntil([&] { return (after = RssKiB(pid)) <= idle + (20 << 10); });
  EXPECT_LE(after, idle + (20 << 10)) << "idle " << idle << " KiB, peak " << peak << " KiB";
  // The server still answers.
  small = grpctest::Call(sock, wendletest::kRemovePod, wendletest::RemovePodRequest("nope"));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].code, 2) << small[0].details;
  std::printf("idle %ld KiB, peak %ld KiB, after the load %ld KiB\n", idle, peak, after);
}

}  // namespace
