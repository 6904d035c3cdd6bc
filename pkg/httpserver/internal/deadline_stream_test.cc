/*
 * Runs DeadlineStream over a local socket pair. Each case gets a fresh pair, lets the peer write
 * first if it has something to send, and then makes one read under its deadline.
 */
#include "pkg/httpserver/internal/deadline_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace httpserver::detail {
namespace {

using namespace std::chrono_literals;

// One end of a socket pair as the server's socket; the other end is the peer's.
struct Pair {
  // Declared before sock so that it is destroyed after the socket that uses it.
  boost::asio::io_context io;
  DeadlineStream::Socket sock{io};
  int peer = -1;
  Pair() {
    int sv[2];
    // The fatal ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sock.assign(boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), sv[0]);
    peer = sv[1];
  }
  // Closes the peer's end only: sock has owned the other since assign.
  ~Pair() { ::close(peer); }
};

TEST(DeadlineStream, APassedDeadlineEndsTheWaitNotTheReadingOfWhatCame) {
  struct Case {
    const char* name;
    const char* sent;  // before the read; null: nothing
    DeadlineStream::Clock::duration deadline;
    std::string read;
    bool timedOut;
  };
  for (const Case& c : {
           // The deadline is counted from now, so -1s has passed already; a poll that does not
           // wait still finds the bytes.
           Case{"sent in time, read late", "GET", -1s, "GET", false},
           Case{"nothing by a passed deadline", nullptr, -1s, "", true},
           Case{"nothing by a near deadline", nullptr, 50ms, "", true},
           Case{"sent before a far deadline", "GET", 1h, "GET", false},
       }) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.sent) ASSERT_EQ(::write(p.peer, c.sent, 3), 3);
    DeadlineStream s(p.sock);
    s.SetDeadline(DeadlineStream::Clock::now() + c.deadline);
    char buf[16];
    boost::system::error_code ec;
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    EXPECT_EQ(std::string(buf, n), c.read);
    EXPECT_EQ(ec == boost::asio::error::timed_out, c.timedOut) << ec.message();
  }
}

}  // namespace
}  // namespace httpserver::detail
