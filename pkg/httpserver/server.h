// HTTP/1.1 server over an already listening stream socket (vsock, unix or TCP): requests of
// different connections run at once on reused workers, those of a kept-alive connection one after
// another. A connection holds no thread until its peer has sent a request's whole headers (it
// waits in the serving loop's epoll set, and a peer's hang-up there closes it); an idle kept-alive
// connection is never timed out. Reading a request's headers must finish within the header limit
// (counted from the connection's start for the first request, from its first byte for later
// ones): a new connection that sends nothing by then is closed. Nothing else is timed.
// An assertion (verify::Abort) or any other exception on a connection ends only that connection
// and is logged; a header field too large for the parser is answered 431.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/httpserver/http.h"
#include "pkg/workers/workers.h"

namespace httpserver {

namespace detail {
struct ServerState;
}

// Returned by Serve after Close.
extern const errors::Error ErrServerClosed;

struct Options {
  std::chrono::milliseconds headerTimeout{1000};
  // Where the server reports what it cannot answer (handler aborts, accept failures).
  std::function<void(const std::string&)> errorLog;
  // The workers that run requests: up to `busy` at once, beyond which requests wait their turn,
  // and up to `waiting` more whose request waits on a slow peer (its body, or room for its
  // answer). A request that would wait beyond that ends its connection, so slow peers cannot
  // keep other requests from an answer.
  workers::Limits workers;
};

class Server {
 public:
  Server(Handler handler, Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections accepted on listenFd (which the server takes over and closes) until Close;
  // then returns ErrServerClosed. An accept failure that does not pass, or a listener that fails
  // (hangs up, or stays readable without yielding a connection), ends serving with that error;
  // the server can serve again on a new listener.
  errors::Error Serve(fd::Fd listenFd);
  // Stops accepting, waits until serving has ended, and ends every open connection.
  void Close();

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace httpserver
