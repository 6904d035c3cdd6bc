/*
 * Runs the forwarder against real Unix datagram sockets in a temporary directory. The fixture
 * points devLogPath into that directory, and Peer binds there to act as the receiving side. The
 * tests cover plain delivery, a peer that is replaced, and one that is absent, arrives, leaves and
 * returns. Each test keeps one forwarder throughout, so a later success depends on its own
 * reconnection.
 */
#include "pkg/logfile/logforwarding/logforwarding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test/files/files.h"

namespace logfile::logforwarding {
namespace {

// A datagram socket bound where the forwarder looks for the system log.
class Peer {
 public:
  explicit Peer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zeroed address keeps its
    // terminator.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
  }
  ~Peer() { Leave(); }
  // Closes the socket and removes its name, as a restarting system logger does.
  void Leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  std::string Receive() {
    char buf[4096];
    // Because the call does not wait, a missing datagram gives "<nothing>" and a failed comparison
    // instead of a hung test.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "<nothing>" : std::string(buf, n);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    // devLogPath is a global, so its old value is kept for TearDown to put back.
    saved_ = devLogPath;
    devLogPath = dir_ + "/log";
  }
  void TearDown() override { devLogPath = saved_; }
  filestest::TempDir tmp_{"logfwd"};
  std::string dir_, saved_;
};

const char kRecord[] = "2024-05-01T10:00:00.5Z|hello\n";
const char kDatagram[] = "<14>Nov 15 12:12:12 app: 2024-05-01T10:00:00.5Z|hello\n";

TEST_F(ForwarderTest, SendsOneSyslogDatagramPerWrite) {
  Peer peer(devLogPath);
  LogForwarder fwd;
  ASSERT_FALSE(fwd.ForwardLogToHost("app", kRecord));
  EXPECT_EQ(peer.Receive(), kDatagram);
  ASSERT_FALSE(fwd.ForwardLogToHost("other", "x|y"));
  EXPECT_EQ(peer.Receive(), "<14>Nov 15 12:12:12 other: x|y");
}

TEST_F(ForwarderTest, ReconnectsAfterThePeerRebinds) {
  LogForwarder fwd;
  {
    Peer first(devLogPath);
    ASSERT_FALSE(fwd.ForwardLogToHost("app", kRecord));
    EXPECT_EQ(first.Receive(), kDatagram);
  }
  // The path is the same but the socket is new: the forwarder is still connected to the closed
  // one, so its first send fails and the retry reaches this peer.
  Peer second(devLogPath);
  ASSERT_FALSE(fwd.ForwardLogToHost("app", kRecord));
  EXPECT_EQ(second.Receive(), kDatagram);
}

TEST_F(ForwarderTest, FailsWithoutAPeerAndRecoversLater) {
  LogForwarder fwd;
  auto err = fwd.ForwardLogToHost("app", kRecord);
  EXPECT_EQ(err.Text(), "could not write to /dev/log: transport endpoint is not connected, failed to reconnect: "
                        "could not Dial /dev/log: connect " + devLogPath + ": no such file or directory");
  Peer peer(devLogPath);
  ASSERT_FALSE(fwd.ForwardLogToHost("app", kRecord));
  peer.Leave();
  // The connected socket is closed by the failed reconnection; its descriptor number goes to a
  // pipe, which the next attempt must not write into.
  err = fwd.ForwardLogToHost("app", kRecord);
  EXPECT_EQ(err.Text(), "could not write to /dev/log: connection refused, failed to reconnect: "
                        "could not Dial /dev/log: connect " + devLogPath + ": no such file or directory");
  int p[2];
  // The write end stays open during the read below, so without O_NONBLOCK that read would block on
  // an empty pipe instead of returning -1.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_TRUE(fwd.ForwardLogToHost("app", kRecord));
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), -1) << "the forwarder wrote into a reused descriptor";
  ::close(p[0]);
  ::close(p[1]);
  Peer back(devLogPath);
  ASSERT_FALSE(fwd.ForwardLogToHost("app", kRecord));
  EXPECT_EQ(back.Receive(), kDatagram);
}

}  // namespace
}  // namespace logfile::logforwarding
