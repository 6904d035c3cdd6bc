// One HTTP/2 connection of the gRPC server: an nghttp2 session that holds no thread while it waits.
// It is parked in its serving loop until its socket is ready, and otherwise worked by one thread
// at a time: a poller when the peer sent something, or a call's thread when the call has its
// answer and the connection was parked. A thread that may block runs one of the calls it received
// itself, once it has parked the connection, so that a call costs no hand-over to another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/connloop/connloop.h"
#include "pkg/fd/fd.h"
#include "pkg/grpcserver/server.h"
#include "pkg/workers/workers.h"

struct nghttp2_session;

namespace grpcserver::internal {

// What every connection of a server shares.
struct ServerShared {
  Options opts;
  std::shared_ptr<workers::Pool> workers;  // for the calls a connection's thread does not run itself
  std::mutex mu;  // guards services
  std::map<std::string, std::map<std::string, Handler>> services;
  std::atomic<std::size_t> calls{0};  // calls whose handler has not returned, over all connections
                                      // but those that wait (below)
  std::mutex waitMu;                  // guards the share of waiting calls
  std::size_t waiting = 0;
  std::size_t waitingBytes = 0;       // their requests' bytes
  std::atomic<std::size_t> held{0};   // request bytes received and not yet handed to a call or dropped
  std::atomic<std::size_t> sessions{0};  // sessions made (and rebuilt) so far
  connloop::Census census;

  // Looks a method up by its ":path"; a null handler means the status in *unimplemented applies.
  Handler Route(const std::string& path, Status* unimplemented);
};

class Connection : public connloop::Parked, public std::enable_shared_from_this<Connection> {
 public:
  Connection(fd::Fd fd, std::shared_ptr<ServerShared> shared, std::shared_ptr<connloop::Loop> loop);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Parks the connection until its peer sends; false when the connection is to be dropped.
  bool Start();
  void Ready(bool expired) override;

  struct Stream;
  struct Result {
    std::int32_t stream;
    Status status;
    std::string answer;
  };
  struct Call {
    std::int32_t stream;
    CallContext ctx;
    Handler handler;
    std::string request;
  };

 private:
  friend struct Callbacks;

  // Works the connection until it is parked or ends, running the calls it keeps for this thread;
  // read: whether its socket has been reported ready.
  void Work(bool read);
  // Serves what is ready (answers, received frames when read, room to send), then parks the
  // connection again, or lets it end; returns the call kept for this thread to run, if any.
  std::optional<Call> Turn(bool read);
  // Hands a call to a thread of its own.
  void Spawn(Call call);
  static Result RunCall(ServerShared& shared, Call& call);
  // Makes the session, or rebuilds it from replay_.
  bool NewSession();
  // Lets go of a session that holds nothing but connection state.
  void DropIdleSession();
  // A call's answer; the call's thread works the connection when it was parked.
  void Post(Result r);
  // Queues an answer; true when the connection was parked and the caller is to work it.
  bool Hand(Result r);
  // Reads and processes what the socket holds, a bounded amount per turn; false when the
  // connection is to end.
  bool Receive();
  void Dispatch(Stream& st);
  void Answer(Stream& st, const Status& status, std::string answer);
  void Reset(Stream& st, std::uint32_t code);
  // Submits the calls' answers; whether there were any.
  bool Deliver();
  void OnData(Stream& st, const std::uint8_t* data, std::size_t len);
  // Flow control: request bytes are released to the peer's windows only as they are handed on.
  void Reserve(Stream& st);
  void Release(Stream& st);
  void GrantWaiters();
  // Serializes what the session has to send and writes as much as the socket takes; false when
  // the connection is broken.
  bool Flush();

  fd::Fd fd_;
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<connloop::Loop> loop_;
  nghttp2_session* session_ = nullptr;
  connloop::Clock::time_point prefaceDeadline_;
  bool gotPreface_ = false;
  // Whether the peer has sent only connection frames (and little of them); replay_ holds all it
  // sent while so.
  bool replayable_ = true;
  std::string replay_;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;                    // serialized frames the socket has not taken yet
  std::size_t held_ = 0;               // request bytes not yet released to the connection's window
  std::size_t reserved_ = 0;           // room promised to streams whose message exceeds the first window
  std::vector<std::int32_t> waiters_;  // in the order they asked; a few at most
  std::optional<Call> kept_;           // a call for the thread working the connection to run

  std::mutex mu_;  // guards what follows: the hand-over between the loop and calls' threads
  std::vector<Result> results_;
  bool parked_ = false;
};

}  // namespace grpcserver::internal
