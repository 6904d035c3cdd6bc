#include "pkg/httpserver/internal/socket_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

namespace httpserver::detail {
namespace {

using namespace std::chrono_literals;

// A non-blocking socket pair: the server's end and the peer's.
struct Pair {
  int server = -1, peer = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    server = sv[0];
    peer = sv[1];
  }
  ~Pair() {
    ::close(server);
    ::close(peer);
  }
};

TEST(SocketStream, ReadsWithoutAPoolNeverWait) {
  struct Case {
    const char* name;
    const char* sent;  // null: nothing
    bool hangUp;
    std::string read;
    boost::system::error_code ec;
  };
  for (const Case& c : {
           Case{"sent", "GET", false, "GET", {}},
           Case{"nothing yet", nullptr, false, "", boost::asio::error::would_block},
           Case{"hung up", nullptr, true, "", boost::asio::error::eof},
       }) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.sent) {
      ASSERT_EQ(::write(p.peer, c.sent, 3), 3);
    }
    if (c.hangUp) ::shutdown(p.peer, SHUT_WR);
    SocketStream s(p.server);
    char buf[16];
    boost::system::error_code ec;
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    EXPECT_EQ(std::string(buf, n), c.read);
    EXPECT_EQ(ec, c.ec) << ec.message();
  }
}

// With a pool, a read or write waits for its peer as a waiting task; one the pool refuses fails.
TEST(SocketStream, WaitsForThePeerWithinThePoolsLimit) {
  workers::Pool pool({.busy = 1, .waiting = 1});
  Pair p;
  SocketStream s(p.server);
  s.SetPool(&pool);
  int refused = 0;
  s.OnRefused([&] { ++refused; });
  char buf[16];
  boost::system::error_code ec;
  {
    workers::Pool::Waiting other(pool);  // the one place taken
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(s.read_some(boost::asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::no_buffer_space);
    EXPECT_EQ(refused, 1);
  }
  auto read = std::async(std::launch::async, [&] {
    boost::system::error_code rec;
    std::size_t n = s.read_some(boost::asio::buffer(buf), rec);
    return std::string(buf, n) + (rec ? rec.message() : "");
  });
  ASSERT_EQ(::write(p.peer, "abc", 3), 3);
  EXPECT_EQ(read.get(), "abc");

  // An answer far larger than the socket takes at once leaves whole and in order, whatever each
  // send took.
  std::string head = "head", big(1 << 20, 0);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  auto taken = std::async(std::launch::async, [&] {
    std::string got;
    char chunk[65536];
    while (got.size() < head.size() + big.size()) {
      pollfd pf{p.peer, POLLIN, 0};
      ::poll(&pf, 1, -1);
      ssize_t n = ::read(p.peer, chunk, sizeof chunk);
      if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    return got;
  });
  s.WriteAll({boost::asio::buffer(head), boost::asio::buffer(big)}, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(taken.get() == head + big);
  EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace httpserver::detail
