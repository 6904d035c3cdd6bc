#include "pkg/connloop/connloop.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace connloop {

const errors::Error ErrClosed = errors::New("connloop: closed");

struct Loop::State {
  Config config;
  std::mutex mu;
  bool closed = false;
  bool ended = false;
  int epollFd = -1;
  int wakeFd = -1;
  struct Entry {
    std::shared_ptr<Parked> conn;
    std::multimap<Clock::time_point, int>::iterator deadline;
    bool timed = false;
  };
  std::unordered_map<int, Entry> parked;
  std::multimap<Clock::time_point, int> deadlines;

  void Log(const std::string& text) noexcept {
    try {
      if (config.errorLog) config.errorLog(text);
    } catch (...) {
    }
  }

  // Takes fd's entry out of the set; the caller holds mu.
  std::shared_ptr<Parked> Remove(std::unordered_map<int, Entry>::iterator it) {
    std::shared_ptr<Parked> c = std::move(it->second.conn);
    if (it->second.timed) deadlines.erase(it->second.deadline);
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, it->first, nullptr);
    parked.erase(it);
    return c;
  }
};

namespace {

bool WatchListener(int epollFd, int listenFd, bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  return ::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &ev) == 0;
}

}  // namespace

void Census::Opened() {
  std::lock_guard<std::mutex> l(mu_);
  peak_ = std::max(peak_, ++open_);
}

void Census::Closed() {
  std::unique_lock<std::mutex> l(mu_);
  --open_;
  if (peak_ < 256 || open_ > peak_ / 4) return;
  peak_ = open_;
  l.unlock();
  ::malloc_trim(0);
}

Loop::Loop(Config config) : state_(std::make_shared<State>()) { state_->config = std::move(config); }

Loop::~Loop() = default;

errors::Error Loop::Run(int listenFd) {
  State& st = *state_;
  const std::shared_ptr<Loop> self = shared_from_this();
  int setupErr = 0;
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) setupErr = errno;
  int wakeFd = setupErr ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!setupErr && wakeFd < 0) setupErr = errno;
  if (!setupErr) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) setupErr = errno;
  }
  // Accepting never blocks: readiness comes from epoll.
  if (!setupErr && ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK) != 0) setupErr = errno;
  if (!setupErr && !WatchListener(epollFd, listenFd, true)) setupErr = errno;
  bool closed;
  {
    std::lock_guard<std::mutex> l(st.mu);
    closed = st.closed || st.ended;
    if (!closed && !setupErr) {
      st.epollFd = epollFd;
      st.wakeFd = wakeFd;
    }
  }
  if (closed || setupErr) {
    for (int fd : {listenFd, epollFd, wakeFd}) {
      if (fd >= 0) ::close(fd);
    }
    return closed ? ErrClosed : errors::Errno(setupErr);
  }

  errors::Error result;
  auto backoff = std::chrono::milliseconds(0);
  std::optional<Clock::time_point> pausedUntil;  // accepting rests after a failure that passes
  std::vector<std::shared_ptr<Parked>> expired;
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> l(st.mu);
      std::optional<Clock::time_point> next = pausedUntil;
      if (!st.deadlines.empty() && (!next || st.deadlines.begin()->first < *next)) next = st.deadlines.begin()->first;
      if (next) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
    }
    int n = ::epoll_wait(epollFd, events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errors::Annotate(errors::Errno(errno), "epoll_wait");
      break;
    }
    bool stop = false;
    for (int i = 0; i < n && !stop; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeFd) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof count);
        std::lock_guard<std::mutex> l(st.mu);
        if (st.closed) {
          result = ErrClosed;
          stop = true;
        }
        continue;
      }
      if (fd != listenFd) {
        std::shared_ptr<Parked> c;
        {
          std::lock_guard<std::mutex> l(st.mu);
          auto it = st.parked.find(fd);
          if (it != st.parked.end()) c = st.Remove(it);
        }
        if (c) c->Ready(false);
        continue;
      }
      // A burst of connections is taken in one go, a bounded one so parked peers are not kept waiting.
      for (int k = 0; k < 64; ++k) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int cfd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (cfd >= 0) {
          backoff = std::chrono::milliseconds(0);
          try {
            st.config.accepted(cfd, peer, self);
          } catch (const std::exception& e) {
            st.Log(st.config.name + ": cannot take a connection: " + e.what());
          }
          continue;
        }
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          st.Log(st.config.name + ": Accept error: " + std::system_category().message(e) + "; retrying in " +
                 std::to_string(backoff.count()) + "ms");
          WatchListener(epollFd, listenFd, false);
          pausedUntil = Clock::now() + backoff;
          break;
        }
        result = errors::Annotate(errors::Errno(e), "accept");
        stop = true;
        break;
      }
    }
    if (stop) break;

    Clock::time_point now = Clock::now();
    if (pausedUntil && *pausedUntil <= now) {
      pausedUntil.reset();
      if (!WatchListener(epollFd, listenFd, true)) {
        result = errors::Annotate(errors::Errno(errno), "epoll_ctl");
        break;
      }
    }
    {
      std::lock_guard<std::mutex> l(st.mu);
      while (!st.deadlines.empty() && st.deadlines.begin()->first <= now) {
        expired.push_back(st.Remove(st.parked.find(st.deadlines.begin()->second)));
      }
    }
    for (auto& c : expired) c->Ready(true);
    expired.clear();
  }

  std::unordered_map<int, State::Entry> left;
  {
    std::lock_guard<std::mutex> l(st.mu);
    st.ended = true;
    left.swap(st.parked);
    st.deadlines.clear();
    st.epollFd = st.wakeFd = -1;
  }
  left.clear();
  for (int fd : {listenFd, epollFd, wakeFd}) ::close(fd);
  return result;
}

bool Loop::Park(std::shared_ptr<Parked> conn, int fd, std::uint32_t events, std::optional<Clock::time_point> deadline) {
  State& st = *state_;
  std::lock_guard<std::mutex> l(st.mu);
  if (st.closed || st.ended || st.epollFd < 0) return false;
  epoll_event ev{};
  ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  if (::epoll_ctl(st.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  State::Entry& e = st.parked[fd];
  e.conn = std::move(conn);
  e.timed = deadline.has_value();
  if (e.timed) e.deadline = st.deadlines.emplace(*deadline, fd);
  // The loop may be sleeping towards a later deadline.
  if (e.timed && e.deadline == st.deadlines.begin()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(st.wakeFd, &one, sizeof one);
  }
  return true;
}

std::shared_ptr<Parked> Loop::Take(int fd, const Parked* conn) {
  State& st = *state_;
  std::lock_guard<std::mutex> l(st.mu);
  auto it = st.parked.find(fd);
  if (it == st.parked.end() || it->second.conn.get() != conn) return nullptr;
  return st.Remove(it);
}

void Loop::Close() {
  State& st = *state_;
  std::lock_guard<std::mutex> l(st.mu);
  st.closed = true;
  if (st.wakeFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(st.wakeFd, &one, sizeof one);
  }
}

}  // namespace connloop
