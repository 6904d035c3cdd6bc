// One HTTP/2 connection of the gRPC server: an nghttp2 session driven by the connection's thread,
// and the mailbox through which calls, each in a thread of its own, hand back their answers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/grpcserver/server.h"
#include "pkg/grpcserver/workers.h"

struct nghttp2_session;

namespace grpcserver::detail {

// Looks a method up by its ":path"; a null handler means the status in *unimplemented applies.
using Router = std::function<Handler(const std::string& path, Status* unimplemented)>;

struct ConnConfig {
  Options opts;
  Router route;
  std::shared_ptr<Workers> workers;
};

class Connection {
 public:
  // Takes over fd.
  Connection(int fd, ConnConfig config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until the peer leaves, the session fails, or Close.
  void Run();
  // Ends Run soon; safe from any thread.
  void Close();

  struct Stream;
  struct Mailbox;

 private:
  friend struct Callbacks;

  void Dispatch(Stream& st);
  void Answer(Stream& st, const Status& status, std::string answer);
  void Deliver();
  void OnData(Stream& st, const std::uint8_t* data, std::size_t len);
  // Serializes what the session has to send and writes as much as the socket takes; false when
  // the connection is broken.
  bool Flush();

  int fd_;
  ConnConfig config_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::shared_ptr<Mailbox> mailbox_;
  std::string out_;  // serialized frames the socket has not taken yet
};

}  // namespace grpcserver::detail
