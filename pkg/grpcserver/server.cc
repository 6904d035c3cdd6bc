/*
 * Keeps the server's table of services and its limits, and turns accepted sockets into connections
 * that share them. Serve blocks in a loop whose accept callback gives each new connection a
 * pointer to the one ServerShared, through which paths are later routed to handlers. A call counts
 * as running until Waits moves it to the separately bounded waiting share, and End takes it out of
 * whichever of the two it is in.
 */
#include "pkg/grpcserver/server.h"

#include <map>
#include <mutex>

#include "pkg/connloop/connloop.h"
#include "pkg/grpcserver/internal/connection.h"
#include "pkg/grpcserver/internal/stats.h"
#include "pkg/strfmt/strfmt.h"
#include "verify/verify.h"

namespace grpcserver {

const errors::Error ErrServerClosed = errors::New("grpc: the server has been closed");

namespace internal {

// Splits at the second slash, so "/pkg.Echo/Say" gives service "pkg.Echo" and method "Say"; any
// further slash stays in the method name. The handler is returned by value, so the caller runs it
// without holding mu.
Handler ServerShared::Route(const std::string& path, Status* unimplemented) {
  // "/<service>/<method>"
  std::size_t slash = path.find('/', 1);
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    *unimplemented = {Code::Unimplemented, strfmt::Format("malformed method name: %q", path)};
    return nullptr;
  }
  std::string service = path.substr(1, slash - 1), method = path.substr(slash + 1);
  std::lock_guard<std::mutex> lock(mu);
  auto s = services.find(service);
  if (s == services.end()) {
    *unimplemented = {Code::Unimplemented, strfmt::Format("unknown service %v", service)};
    return nullptr;
  }
  auto m = s->second.find(method);
  if (m == s->second.end()) {
    *unimplemented = {Code::Unimplemented, strfmt::Format("unknown method %v for service %v", method, service)};
    return nullptr;
  }
  return m->second;
}

struct ServerState {
  // Held by pointer of its own because connections share it too, and may keep it after this state
  // is gone.
  std::shared_ptr<ServerShared> shared = std::make_shared<ServerShared>();
  connloop::Group loops;  // one per running Serve
};

}  // namespace internal

Server::Server(Options opts) : state_(std::make_shared<internal::ServerState>()) {
  state_->shared->opts = std::move(opts);
  // The server bounds its calls itself: the pool never makes one wait for a thread.
  const Options& o = state_->shared->opts;
  state_->shared->workers = std::make_shared<workers::Pool>(workers::Limits{
      .busy = o.maxConcurrentCalls + o.maxWaitingCalls, .waiting = 0, .idle = std::chrono::seconds(10)});
}

Server::~Server() { Close(); }

void Server::SetErrorLog(std::function<void(const std::string&)> errorLog) {
  state_->shared->opts.errorLog = std::move(errorLog);
}

void Server::RegisterService(const ServiceDesc& desc) {
  internal::ServerShared& sh = *state_->shared;
  std::lock_guard<std::mutex> lock(sh.mu);
  // Has to come before the operator[] below, which would itself create the entry.
  verify::Cond(!sh.services.count(desc.serviceName), "grpc: service %s registered twice", desc.serviceName);
  auto& methods = sh.services[desc.serviceName];
  for (const MethodDesc& m : desc.methods) methods[m.name] = m.handler;
}

errors::Error Server::Serve(fd::Fd listenFd) {
  // A local reference keeps the state, and the loops running in it, alive until Run returns, even
  // if the Server goes first.
  std::shared_ptr<internal::ServerState> st = state_;
  std::shared_ptr<internal::ServerShared> shared = st->shared;
  errors::Error err = st->loops.Run(
      connloop::Config{.name = "grpc",
                       .errorLog =
                           [shared](const std::string& text) {
                             if (shared->opts.errorLog) shared->opts.errorLog(text);
                           },
                       .accepted =
                           [shared](fd::Fd fd, const sockaddr_storage&, const std::shared_ptr<connloop::Loop>& loop) {
                             auto conn = std::make_shared<internal::Connection>(std::move(fd), shared, loop);
                             conn->Start();  // a connection that cannot start closes with conn
                           },
                       .pollers = true,
                       // A call blocks a poller only while it runs or waits, within their bounds.
                       .extraPollers = shared->opts.maxConcurrentCalls + shared->opts.maxWaitingCalls},
      std::move(listenFd));
  if (errors::Is(err, connloop::ErrGroupClosed)) return ErrServerClosed;
  if (errors::Is(err, connloop::ErrClosed)) return {};
  return err;
}

void Server::Close() { state_->loops.Close(); }

errors::Error CallContext::Waits() const {
  if (!server_ || waiting_) return {};
  internal::ServerShared& sh = *server_;
  {
    std::lock_guard<std::mutex> lock(sh.waitMu);
    // A call that would wait alone is let in whatever its size. With a limit of 100 bytes and 60
    // waiting, a request of 50 is refused, yet one of 150 gets in when nothing waits.
    bool fits = sh.waiting < sh.opts.maxWaitingCalls &&
                (sh.waiting == 0 || sh.waitingBytes + requestBytes_ <= sh.opts.maxWaitingBytes);
    if (!fits) {
      return StatusError(Code::ResourceExhausted,
                         strfmt::Format("grpc: the server has %d waiting calls already", sh.waiting));
    }
    ++sh.waiting;
    sh.waitingBytes += requestBytes_;
    // Done under waitMu so that ServerStats::Of, which adds both counts under that lock, never
    // sees the call in both or in neither.
    --sh.calls;
  }
  waiting_ = true;
  return {};
}

// Must run once per call: a second run would take another call's place out of the unsigned counts.
void CallContext::End() const {
  if (!server_) return;
  if (!waiting_) {
    --server_->calls;
    return;
  }
  std::lock_guard<std::mutex> lock(server_->waitMu);
  --server_->waiting;
  server_->waitingBytes -= requestBytes_;
}

internal::ServerStats internal::ServerStats::Of(const Server& s) {
  internal::ServerShared& sh = *s.state_->shared;
  std::lock_guard<std::mutex> lock(sh.waitMu);
  // Running and waiting calls are disjoint, so 3 running and 2 waiting are reported as 5 calls.
  return {sh.calls.load() + sh.waiting, sh.waiting, sh.held.load(), sh.sessions.load()};
}

}  // namespace grpcserver
