// A connection's non-blocking socket as a stream for the HTTP parser and the answer. Without a
// pool, a read that would wait fails at once with would_block: request headers are read as they
// come, and the connection waits for more in its serving loop without a thread. With a pool, a
// read or write that must wait for the peer marks the calling worker as waiting on its peer for
// as long (see workers::Pool::Waiting); a wait the pool refuses fails with no_buffer_space.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <functional>
#include <vector>

#include "pkg/workers/workers.h"

namespace httpserver::detail {

class SocketStream {
 public:
  using error_code = boost::system::error_code;

  explicit SocketStream(int fd) : fd_(fd) {}
  // pool: where the caller runs, or null for reads that never wait. refused: called when the
  // pool refuses a wait.
  void SetPool(workers::Pool* pool) { pool_ = pool; }
  void OnRefused(std::function<void()> refused) { refused_ = std::move(refused); }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(b), end = boost::asio::buffer_sequence_end(b);
    while (it != end && boost::asio::buffer(*it).size() == 0) ++it;
    if (it == end) return 0;
    boost::asio::mutable_buffer to(*it);
    for (;;) {
      ssize_t n = ::recv(fd_, to.data(), to.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (!Again(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes all of bufs.
  void WriteAll(std::initializer_list<boost::asio::const_buffer> bufs, error_code& ec) {
    ec = {};
    std::vector<iovec> iov;
    for (const auto& b : bufs)
      if (b.size() > 0) iov.push_back({const_cast<void*>(b.data()), b.size()});
    std::size_t at = 0;
    while (at < iov.size()) {
      msghdr m{};
      m.msg_iov = iov.data() + at;
      m.msg_iovlen = iov.size() - at;
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (!Again(POLLOUT, ec)) return;
        continue;
      }
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        iovec& v = iov[at];
        if (left >= v.iov_len) {
          left -= v.iov_len;
          ++at;
        } else {
          v.iov_base = static_cast<char*>(v.iov_base) + left;
          v.iov_len -= left;
          left = 0;
        }
      }
    }
  }

 private:
  // After a call that failed with errno: true to try again (interrupted, or the peer is ready now).
  bool Again(short events, error_code& ec) {
    int err = errno;
    if (err == EINTR) return true;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ec = error_code(err, boost::system::system_category());
      return false;
    }
    if (!pool_) {
      ec = boost::asio::error::would_block;
      return false;
    }
    workers::Pool::Waiting waiting(*pool_);
    if (!waiting.ok()) {
      if (refused_) refused_();
      ec = boost::asio::error::no_buffer_space;
      return false;
    }
    pollfd p{fd_, events, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
    return true;
  }

  int fd_;
  workers::Pool* pool_ = nullptr;
  std::function<void()> refused_;
};

}  // namespace httpserver::detail
