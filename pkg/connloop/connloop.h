// The accept-and-park loop of both servers: one thread accepts connections on a listening socket
// and watches, in one epoll set, the connections that wait for their peer, so that an idle
// connection costs a socket and a small record rather than a thread. Accept failures that pass
// (descriptor or memory limits, aborted connections) are logged and retried after a growing pause,
// during which parked connections are still served. A listener that fails (an error or hang-up,
// or readable over and over without yielding a connection) ends the loop with an error, so that
// its server can serve again on a new listener instead of spinning on the broken one.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"

namespace connloop {

using Clock = std::chrono::steady_clock;

// Returned by Run after Close.
extern const errors::Error ErrClosed;
// Returned by Group::Run after Group::Close.
extern const errors::Error ErrGroupClosed;
// Returned by Run, annotated "accept", when the listener hangs up, or stays readable without
// yielding a connection.
extern const errors::Error ErrListenerHungUp;
extern const errors::Error ErrListenerYieldsNothing;

// A connection that waits in the loop without a thread.
class Parked {
 public:
  virtual ~Parked() = default;
  // Runs once the loop has let go of the connection: its socket is ready (readable, writable when
  // asked for, hung up or broken), or, with expired, its deadline passed with the socket still not
  // ready. It runs on the loop's own thread, or on a poller (see Config::pollers).
  virtual void Ready(bool expired) = 0;
};

// Whether the calling thread may block for long: false on a loop's own thread; on a poller, true
// once another poller watches its set meanwhile (one is started when none waits), false when none
// can be started (Config::extraPollers); true elsewhere. A poller that does not ask starts none.
bool MayBlock();
// Whether the calling thread is a loop's own, which serves all its connections in turn.
bool InLoop();

struct Config {
  std::string name;  // what log lines begin with: "<name>: Accept error: ..."
  std::function<void(const std::string&)> errorLog;
  // Takes an accepted socket (blocking, close-on-exec) and its peer's address, on the loop's
  // thread; loop is the loop that accepted it, where the connection parks.
  std::function<void(fd::Fd conn, const sockaddr_storage& peer, const std::shared_ptr<class Loop>& loop)> accepted;
  // Parked connections are served by pollers: threads that wait for the sockets themselves and
  // run Ready, which may block once MayBlock has said so, while another poller keeps watching. A
  // socket's report thus wakes the one thread that serves it. Pollers are started as Readys ask
  // to block and end after the idle time but for the last one of each set; so the pollers are
  // those blocked plus those idle. Without a thread for a poller, the loop's thread serves.
  bool pollers = false;
  std::chrono::milliseconds pollerIdle{10000};
  // The most pollers running at once beyond the first of each set (0: no limit). A server whose
  // Readys block only within a bound of its own gives that bound: each one blocked needs one
  // poller more at most.
  std::size_t extraPollers = 0;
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

  // Accepts on listenFd (closed when Run ends) until Close, then returns ErrClosed, or until the
  // listener fails or an accept failure does not pass, which it returns annotated "accept".
  // Parked connections are dropped when Run ends. Runs once.
  errors::Error Run(fd::Fd listenFd);

  // Parks a connection until its socket has one of events (EPOLLIN, EPOLLOUT; a hang-up or an
  // error always counts) or deadline passes. False when the loop has ended or cannot watch the
  // socket: the caller still holds the connection. Any thread. The socket stays in the loop's set
  // until it is closed, so that parking it again costs one system call.
  bool Park(std::shared_ptr<Parked> conn, int fd, std::uint32_t events,
            std::optional<Clock::time_point> deadline = std::nullopt);

  // Takes conn, parked on fd, back from the loop; null when it is not parked there (Ready has it
  // or is about to run). Any thread.
  std::shared_ptr<Parked> Take(int fd, const Parked* conn);

  // Parks a connection taken back with Take again, without a deadline, its socket still open. When
  // nothing came for it meanwhile and events are those it was parked for, the socket's watch
  // stands and no system call is made; otherwise as Park.
  bool Resume(std::shared_ptr<Parked> conn, int fd, std::uint32_t events);

  // Ends Run soon. Any thread.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The loops of one server, one for each listener it serves: closing the group ends them all and
// refuses later ones.
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs a loop with config on listenFd until it ends (see Loop::Run); ErrGroupClosed at once,
  // with listenFd closed, once the group is closed.
  errors::Error Run(Config config, fd::Fd listenFd);

  // Ends every loop of the group and waits until each has ended, but for one that runs this very
  // call (from its own callbacks), which ends as soon as the call returns. Any thread.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  bool closed_ = false;
  std::map<std::shared_ptr<Loop>, std::thread::id> running_;
};

}  // namespace connloop
