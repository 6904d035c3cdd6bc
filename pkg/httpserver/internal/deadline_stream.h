// A socket stream whose reads can be bounded by a deadline (used for the request headers). The
// deadline bounds the wait for the peer: what the peer sent in time is still read after it,
// however late the server comes to read it.
#pragma once

#include <poll.h>

#include <boost/asio/error.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

namespace httpserver::detail {

class DeadlineStream {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;
  using executor_type = Socket::executor_type;

  explicit DeadlineStream(Socket& s) : s_(s) {}
  executor_type get_executor() { return s_.get_executor(); }
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    if (deadline_ && !WaitReadable(ec)) return 0;
    return s_.read_some(b, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    return s_.write_some(b, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    return s_.write_some(b);
  }

 private:
  bool WaitReadable(error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      pollfd p{s_.native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      if (r == 0 && left <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
    }
  }

  Socket& s_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace httpserver::detail
