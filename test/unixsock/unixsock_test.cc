/*
 * Checks Dial against real sockets in a temporary directory. A listening socket must give a
 * connected, close-on-exec descriptor that carries a byte to the accepting side. A socket that is
 * only bound, a missing path and a path too long for the address must each give -1 with its own
 * errno.
 */
#include "test/unixsock/unixsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test/files/files.h"

namespace unixsocktest {
namespace {

// A unix stream socket bound at path, listening when listening is set.
int Bind(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

TEST(UnixSock, DialsListenersAndSaysWhyNot) {
  filestest::TempDir tmp("unixsock");
  ASSERT_FALSE(tmp.path().empty());
  int listening = Bind(tmp / "listening", true);
  // Binding creates the file, but without listen a connect is refused, hence ECONNREFUSED and not
  // ENOENT.
  int bound = Bind(tmp / "bound", false);

  int fd = Dial(tmp / "listening");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(peer, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(peer);
  ::close(fd);

  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {tmp / "bound", ECONNREFUSED},
      {tmp / "missing", ENOENT},
      {tmp / std::string(sizeof(sockaddr_un::sun_path), 'a'), ENAMETOOLONG},  // never cut short
  };
  for (const auto& c : cases) {
    // Reset so that an errno left over from the case before cannot pass the check below.
    errno = 0;
    EXPECT_EQ(Dial(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  ::close(bound);
  ::close(listening);
}

}  // namespace
}  // namespace unixsocktest
