// Unary gRPC over HTTP/2 on an already listening stream socket (vsock, unix or TCP). Calls are
// routed by ":path" ("/<service>/<method>"), carry one length-prefixed message each way, and are
// answered with the "grpc-status" and "grpc-message" trailers (a status text is cut to a few KiB).
// Connections hold no thread while they wait; every call runs in a thread of its own and always
// runs to its end: a reset stream, a closed connection or a grpc-timeout does not cut it short; its
// answer is dropped when nobody waits for it any more, and its stream stops counting against its
// connection's limit at once. Calls that wait long for something outside the server move to a
// bounded share of their own, so that they keep no quick call from an answer. Message compression
// is not supported.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/grpcserver/status.h"

namespace grpcserver {

namespace internal {
struct ServerState;
struct ServerShared;
class Connection;
struct ServerStats;
}  // namespace internal

// Returned by Serve when the server has been closed.
extern const errors::Error ErrServerClosed;

// What a handler learns about its call.
class CallContext {
 public:
  CallContext() = default;
  explicit CallContext(std::string method) : method(std::move(method)) {}

  std::string method;  // the full method name, "/<service>/<method>"

  // Called by a handler before it waits long on something outside the server (a device to show
  // up): the call leaves the server's share of quick calls for its share of waiting calls until
  // it returns. When that share is full the error (ResourceExhausted) should fail the call at
  // once. Outside a server, or called again, it does nothing.
  errors::Error Waits() const;

 private:
  friend class internal::Connection;
  // Gives back the call's place in whichever share it holds.
  void End() const;

  internal::ServerShared* server_ = nullptr;
  std::size_t requestBytes_ = 0;
  mutable bool waiting_ = false;
};

// One unary method: the request message's bytes in; the answer message's bytes out, or an error
// that fails the call (see StatusOf).
using Handler = std::function<errors::Result<std::string>(const CallContext& ctx, std::string_view request)>;

struct MethodDesc {
  std::string name;
  Handler handler;
};

struct ServiceDesc {
  std::string serviceName;  // "<package>.<Service>"
  std::vector<MethodDesc> methods;
  std::string metadata;     // the schema file that declares the service
};

struct Options {
  std::size_t maxRecvMessageSize = 4 << 20;
  // Per connection; a call counts until its handler returns or its stream ends, whichever comes
  // first (the server's bounds below cover what runs on after a reset). Beyond it new streams
  // are refused.
  std::uint32_t maxConcurrentStreams = 100;
  std::uint32_t maxHeaderListSize = 16 << 10;
  // Over every connection, calls other than waiting ones; beyond it a call is answered
  // ResourceExhausted at once.
  std::size_t maxConcurrentCalls = 256;
  // Calls that have said they wait (CallContext::Waits), and the request bytes they hold; one
  // call always fits when no other waits.
  std::size_t maxWaitingCalls = 256;
  std::size_t maxWaitingBytes = 64 << 20;
  // A connection whose client preface has not arrived by then is closed.
  std::chrono::milliseconds prefaceTimeout{5000};
  // Where the server reports what it cannot answer (accept failures, handler aborts).
  std::function<void(const std::string&)> errorLog;
};

class Server {
 public:
  explicit Server(Options opts = {});
  // Closes the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where the server reports what it cannot answer, in place of Options::errorLog; call before
  // serving.
  void SetErrorLog(std::function<void(const std::string&)> errorLog);

  // Registers a service; call before serving. A second service of the same name is refused
  // through verify::Cond.
  void RegisterService(const ServiceDesc& desc);

  // Serves connections accepted on listenFd, which the server takes over and closes when serving
  // ends. Returns no error after Close, ErrServerClosed when called after Close, and the accept
  // failure that ended serving otherwise (failures that pass are logged and retried after a short
  // pause); the connections of that listener end with it, and the server can serve again.
  errors::Error Serve(fd::Fd listenFd);

  // Closes every listener and connection and waits until serving has ended. Calls in flight keep
  // running; their answers are dropped. The server cannot serve again.
  void Close();

 private:
  friend struct internal::ServerStats;
  std::shared_ptr<internal::ServerState> state_;
};

}  // namespace grpcserver
