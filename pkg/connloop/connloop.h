// The accept-and-park loop of both servers: one thread accepts connections on a listening socket
// and watches, in one epoll set, the connections that wait for their peer, so that an idle
// connection costs a socket and a small record rather than a thread. Accept failures that pass
// (descriptor or memory limits, aborted connections) are logged and retried after a growing pause,
// during which parked connections are still served.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/errors/errors.h"

namespace connloop {

using Clock = std::chrono::steady_clock;

// Returned by Run after Close.
extern const errors::Error ErrClosed;

// A connection that waits in the loop without a thread.
class Parked {
 public:
  virtual ~Parked() = default;
  // Runs on the loop's thread once the loop has let go of the connection: its socket is ready
  // (readable, writable when asked for, hung up or broken), or, with expired, its deadline passed.
  virtual void Ready(bool expired) = 0;
};

struct Config {
  std::string name;  // what log lines begin with: "<name>: Accept error: ..."
  std::function<void(const std::string&)> errorLog;
  // Takes an accepted socket (blocking, close-on-exec) and its peer's address, on the loop's
  // thread; loop is the loop that accepted it, where the connection parks.
  std::function<void(int fd, const sockaddr_storage& peer, const std::shared_ptr<class Loop>& loop)> accepted;
};

// Counts a server's open connections. Their buffers lie scattered over the heap, where later
// allocations keep freed memory from going back to the system: once most of the connections of a
// peak (of a few hundred or more) have closed, the heap's free memory is given back.
class Census {
 public:
  void Opened();
  void Closed();

 private:
  std::mutex mu_;
  std::size_t open_ = 0, peak_ = 0;
};

// Always held by a shared_ptr (the connections it accepts hold it too).
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(Config config);
  // Drops whatever is still parked.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Accepts on listenFd (taken over, closed when Run ends) until Close, then returns ErrClosed, or
  // until an accept failure that does not pass, which it returns annotated "accept". Parked
  // connections are dropped when Run ends. Runs once.
  errors::Error Run(int listenFd);

  // Parks a connection until its socket has one of events (EPOLLIN, EPOLLOUT; a hang-up or an
  // error always counts) or deadline passes. False when the loop has ended or cannot watch the
  // socket: the caller still holds the connection. Any thread.
  bool Park(std::shared_ptr<Parked> conn, int fd, std::uint32_t events,
            std::optional<Clock::time_point> deadline = std::nullopt);

  // Takes conn, parked on fd, back from the loop; null when it is not parked there (Ready has it
  // or is about to run). Any thread.
  std::shared_ptr<Parked> Take(int fd, const Parked* conn);

  // Ends Run soon. Any thread.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace connloop
