#include "pkg/grpcserver/server.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/grpcserver/connection.h"
#include "pkg/grpcserver/workers.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/task/task.h"
#include "verify/verify.h"

namespace grpcserver {

const errors::Error ErrServerStopped = errors::New("grpc: the server has been stopped");

namespace detail {

struct ServerState {
  Options opts;
  std::mutex mu;
  std::condition_variable idle;
  std::map<std::string, std::map<std::string, Handler>> services;
  std::shared_ptr<Workers> workers = std::make_shared<Workers>(std::chrono::seconds(10));
  bool stopped = false;
  std::set<int> serveWakes;  // one eventfd per running Serve
  std::set<std::shared_ptr<Connection>> conns;
  int running = 0;  // Serve loops and connection threads

  Handler Route(const std::string& path, Status* unimplemented) {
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

  void Log(const std::string& text) const {
    if (opts.errorLog) opts.errorLog(text);
  }

  void Done() {
    std::lock_guard<std::mutex> lock(mu);
    if (--running == 0) idle.notify_all();
  }
};

}  // namespace detail

namespace {

// Waits for the listener or the wake fd; false when woken (stopped) or when the wait fails.
bool WaitAccept(int listenFd, int wake, int timeoutMs) {
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return !(fds[1].revents & POLLIN);
  }
}

bool Transient(int code) {
  return code == EINTR || code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EMFILE ||
         code == ENFILE || code == ENOBUFS || code == ENOMEM || code == EPROTO || code == EPERM;
}

}  // namespace

Server::Server(Options opts) : state_(std::make_shared<detail::ServerState>()) { state_->opts = std::move(opts); }

Server::~Server() { Stop(); }

void Server::RegisterService(const ServiceDesc& desc) {
  std::lock_guard<std::mutex> lock(state_->mu);
  verify::Cond(!state_->services.count(desc.serviceName), "grpc: service %s registered twice", desc.serviceName);
  auto& methods = state_->services[desc.serviceName];
  for (const MethodDesc& m : desc.methods) methods[m.name] = m.handler;
}

errors::Error Server::Serve(int listenFd) {
  std::shared_ptr<detail::ServerState> state = state_;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->stopped || wake < 0) {
      if (wake >= 0) ::close(wake);
      ::close(listenFd);
      return state->stopped ? ErrServerStopped : errors::Annotate(errors::Errno(errno), "grpc: eventfd");
    }
    state->serveWakes.insert(wake);
    ++state->running;
  }

  errors::Error result;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (!WaitAccept(listenFd, wake, -1)) break;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int code = errno;
      if (!Transient(code)) {
        result = errors::Annotate(errors::Errno(code), "accept");
        break;
      }
      if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED) continue;
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      state->Log(strfmt::Format("grpc: accept failed: %v; retrying in %dms", errors::Errno(code), backoff.count()));
      if (!WaitAccept(-1, wake, static_cast<int>(backoff.count()))) break;
      continue;
    }
    backoff = std::chrono::milliseconds(0);

    auto conn = std::make_shared<detail::Connection>(
        fd, detail::ConnConfig{state->opts, [state](const std::string& path, Status* unimplemented) {
                                 return state->Route(path, unimplemented);
                               },
                               state->workers});
    std::unique_lock<std::mutex> lock(state->mu);
    if (state->stopped) break;  // the connection closes its fd
    state->conns.insert(conn);
    ++state->running;
    auto [t, err] = task::Start([state, conn] {
      conn->Run();
      {
        std::lock_guard<std::mutex> l(state->mu);
        state->conns.erase(conn);
      }
      state->Done();
    });
    if (err) {
      state->conns.erase(conn);
      --state->running;
      lock.unlock();
      state->Log(strfmt::Format("grpc: cannot serve a connection: %v", err));
      continue;
    }
    t.detach();
  }

  ::close(listenFd);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->serveWakes.erase(wake);
  }
  ::close(wake);
  state->Done();
  return result;
}

void Server::Stop() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopped = true;
  std::uint64_t one = 1;
  for (int wake : state_->serveWakes) [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  for (const auto& conn : state_->conns) conn->Close();
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

}  // namespace grpcserver
