#include "pkg/connloop/connloop.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/task/task.h"

namespace connloop {

const errors::Error ErrClosed = errors::New("connloop: closed");
const errors::Error ErrGroupClosed = errors::New("connloop: the group is closed");
const errors::Error ErrListenerHungUp = errors::New("the listener hung up");
const errors::Error ErrListenerYieldsNothing = errors::New("the listener is readable but yields no connection");

namespace {

using std::chrono::milliseconds;

// Connections taken per readiness report: a burst is bounded so parked peers are not kept waiting.
constexpr int kAcceptBurst = 64;
// Readiness reports in a row that yield nothing before the listener counts as broken. A single
// one happens when a peer gives up before it is accepted; a broken listener makes them endlessly.
constexpr int kEmptyReportsLimit = 16;
constexpr int kMaxEvents = 64;
constexpr milliseconds kFirstPause{5}, kMaxPause{1000};
// epoll_wait sleeps at most this long at once.
constexpr long long kMaxWaitMs = 60000;
// Pollers' sets, each with pollers of its own: threads that wait on one set contend for it in
// the kernel, the more the more of them there are.
constexpr int kPollSets = 4;
// The report of a pollers' set that tells them the loop has ended.
constexpr std::uint64_t kStopReport = ~std::uint64_t{0};

thread_local bool t_inLoop = false;

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLRDHUP == POLLRDHUP,
              "a parked socket is polled with its epoll bits");

bool Passes(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM;
}

void Signal(int eventFd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(eventFd, &one, sizeof one);
}

// The set where connections park when pollers serve them, with the event that stops the
// pollers; they share it with the loop, so that it outlives whichever ends last.
struct PollSet {
  std::shared_ptr<fd::Fd> epoll = std::make_shared<fd::Fd>();
  fd::Fd stop;
  std::atomic<int> idle{0};  // pollers waiting for a report, or about to
};

bool StartPoller(const std::shared_ptr<Loop::State>& st, const std::shared_ptr<PollSet>& ps);
bool StartExtraPoller(const std::shared_ptr<Loop::State>& st, const std::shared_ptr<PollSet>& ps);

// The poller the calling thread is, while it serves a report.
struct Serving {
  const std::shared_ptr<Loop::State>& st;
  const std::shared_ptr<PollSet>& ps;
  bool mayBlock = false;
};
thread_local Serving* t_serving = nullptr;

}  // namespace

bool MayBlock() {
  if (t_inLoop) return false;
  Serving* s = t_serving;
  if (!s || s->mayBlock) return true;
  s->mayBlock = s->ps->idle.load() > 0 || StartExtraPoller(s->st, s->ps);
  return s->mayBlock;
}

bool InLoop() { return t_inLoop; }

struct Loop::State {
  Config config;
  std::mutex mu;
  bool closed = false;
  bool ended = false;
  // The epoll sets where the running loop's connections park, a socket always in the same one
  // (shared, so that a park outside the lock never meets a closed or reused descriptor), and its
  // wake-up event; none while none runs.
  std::vector<std::shared_ptr<const fd::Fd>> sets;
  int wakeFd = -1;
  struct Entry {
    std::shared_ptr<Parked> conn;
    std::multimap<Clock::time_point, int>::iterator deadline;
    bool timed = false;
    std::uint32_t events = 0;  // as parked, hang-up included
    std::uint32_t parking = 0;  // which parking of the socket this is (see Park)
    // While the connection is taken back (see Take), whether that parking's watch still stands:
    // its one report is then still to come, and Resume keeps it.
    bool armed = false;
  };
  // By socket, an entry without a connection being free: a park allocates nothing under the
  // lock, which every report and every park takes.
  std::vector<Entry> parked;
  std::multimap<Clock::time_point, int> deadlines;
  std::uint32_t parkings = 0;
  std::atomic<std::size_t> extraPollers{0};  // running beyond the first of each set

  void Log(const std::string& text) noexcept {
    try {
      if (config.errorLog) config.errorLog(text);
    } catch (...) {
    }
  }

  // Takes fd's entry out of the set; the caller holds mu. The socket stays in the epoll set, armed
  // for one report at most (EPOLLONESHOT), until it is parked again or closed: a report for a
  // socket without an entry is dropped, so a park costs one epoll_ctl rather than an add and a
  // delete.
  std::shared_ptr<Parked> Remove(Entry& e) {
    if (e.timed) deadlines.erase(e.deadline);
    e.timed = false;
    return std::move(e.conn);
  }

  // fd's entry, parked there or not; the caller holds mu.
  Entry* Slot(int fd) {
    return fd >= 0 && static_cast<std::size_t>(fd) < parked.size() ? &parked[fd] : nullptr;
  }
  // fd's entry while a connection is parked there.
  Entry* Find(int fd) {
    Entry* e = Slot(fd);
    return e && e->conn ? e : nullptr;
  }

  // The connection a socket's report is for. A report of an earlier parking of the socket (taken
  // back and parked again after the report was returned, before it was handled) says nothing of
  // the socket now: it is dropped, and the parking that stands is reported when the socket is
  // ready.
  std::shared_ptr<Parked> Reported(std::uint64_t data) {
    int fd = static_cast<int>(data & 0xffffffff);
    const auto parking = static_cast<std::uint32_t>(data >> 32);
    std::lock_guard<std::mutex> l(mu);
    Entry* e = Slot(fd);
    if (!e || e->parking != parking) return nullptr;
    e->armed = false;  // the watch is spent
    if (!e->conn) return nullptr;
    return Remove(*e);
  }
};

namespace {

// Lets an idle poller end unless it is the last of its set.
bool LeaveIdle(PollSet& ps) {
  int idle = ps.idle.load();
  while (idle > 1 && !ps.idle.compare_exchange_weak(idle, idle - 1)) {
  }
  return idle > 1;
}

// A poller: waits for a parked socket's report and serves it, while the loop lasts.
void Poll(const std::shared_ptr<Loop::State>& st, const std::shared_ptr<PollSet>& ps) {
  const int idleMs = static_cast<int>(std::clamp<long long>(st->config.pollerIdle.count(), 1, kMaxWaitMs));
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(ps->epoll->get(), &ev, 1, idleMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (LeaveIdle(*ps)) {
        --st->extraPollers;  // the set keeps its first
        return;
      }
      continue;
    }
    if (n < 0 || ev.data.u64 == kStopReport) {
      --ps->idle;
      return;
    }
    --ps->idle;
    Serving serving{st, ps};
    t_serving = &serving;
    if (std::shared_ptr<Parked> c = st->Reported(ev.data.u64)) c->Ready(false);
    t_serving = nullptr;
    ++ps->idle;
  }
}

bool StartExtraPoller(const std::shared_ptr<Loop::State>& st, const std::shared_ptr<PollSet>& ps) {
  const std::size_t limit = st->config.extraPollers;
  std::size_t n = st->extraPollers.load();
  do {
    if (limit > 0 && n >= limit) return false;
  } while (!st->extraPollers.compare_exchange_weak(n, n + 1));
  if (StartPoller(st, ps)) return true;
  --st->extraPollers;
  return false;
}

bool StartPoller(const std::shared_ptr<Loop::State>& st, const std::shared_ptr<PollSet>& ps) {
  ++ps->idle;
  auto [t, err] = task::Start([st, ps] { Poll(st, ps); });
  if (err) {
    --ps->idle;
    return false;
  }
  t.detach();
  return true;
}

// One run of a loop: its descriptors and the state of accepting. Iterate is one turn of the
// loop; each of its steps is a method of its own.
class Runner {
 public:
  Runner(std::shared_ptr<Loop::State> st, std::shared_ptr<Loop> self, fd::Fd listener)
      : state_(std::move(st)), st_(*state_), self_(std::move(self)), listener_(std::move(listener)) {}
  // Its pollers end with it, however the run ended (a loop closed before it opened included).
  ~Runner() {
    for (auto& ps : polls_) Signal(ps->stop.get());
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  errors::Error Open();
  // One turn: waits for events and deadlines and handles them. False once the loop is to end.
  bool Iterate();
  // Lets go of what is parked; returns why the loop ended. The descriptors close with the runner.
  errors::Error End();

 private:
  int Timeout();
  void Dispatch(const epoll_event& ev);
  void OnWake();
  bool OpenPollers();
  void OnListener(std::uint32_t events);
  errors::Error Broken();
  void AcceptBurst();
  void Refused(int err, bool first);
  void Hand(fd::Fd conn, const sockaddr_storage& peer);
  void Pause(int err);
  void Resume(Clock::time_point now);
  void Expire(Clock::time_point now);
  bool Watch(bool on);
  void Fail(errors::Error err) {
    if (!result_) result_ = std::move(err);
  }

  const std::shared_ptr<Loop::State> state_;
  Loop::State& st_;
  const std::shared_ptr<Loop> self_;
  fd::Fd listener_, wake_;
  std::shared_ptr<fd::Fd> epoll_ = std::make_shared<fd::Fd>();
  std::vector<std::shared_ptr<PollSet>> polls_;  // where connections park while pollers serve them
  errors::Error result_;
  milliseconds backoff_{0};
  std::optional<Clock::time_point> pausedUntil_;  // accepting rests after a failure that passes
  int emptyReports_ = 0;
};

errors::Error Runner::Open() {
  *epoll_ = fd::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_->ok()) return errors::Errno(errno);
  wake_ = fd::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.ok()) return errors::Errno(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_.get();
  if (::epoll_ctl(epoll_->get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return errors::Errno(errno);
  // Accepting never blocks: readiness comes from epoll.
  int flags = ::fcntl(listener_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errors::Errno(errno);
  if (!Watch(true)) return errors::Errno(errno);
  if (st_.config.pollers && !OpenPollers()) {
    for (auto& ps : polls_) Signal(ps->stop.get());
    polls_.clear();  // the loop's thread serves
  }
  std::lock_guard<std::mutex> l(st_.mu);
  if (st_.closed || st_.ended) return ErrClosed;
  st_.sets.clear();
  for (auto& ps : polls_) st_.sets.push_back(ps->epoll);
  if (polls_.empty()) st_.sets.push_back(epoll_);
  st_.wakeFd = wake_.get();
  return {};
}

bool Runner::OpenPollers() {
  for (int i = 0; i < kPollSets; ++i) {
    auto ps = std::make_shared<PollSet>();
    *ps->epoll = fd::Fd(::epoll_create1(EPOLL_CLOEXEC));
    ps->stop = fd::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ps->epoll->ok() || !ps->stop.ok()) return false;
    // Level-triggered and never read: once signalled, every poller of the set sees it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopReport;
    if (::epoll_ctl(ps->epoll->get(), EPOLL_CTL_ADD, ps->stop.get(), &ev) != 0) return false;
    polls_.push_back(ps);
    if (!StartPoller(state_, ps)) return false;
  }
  return true;
}

bool Runner::Iterate() {
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(epoll_->get(), events, kMaxEvents, Timeout());
  if (n < 0 && errno != EINTR) Fail(errors::Annotate(errors::Errno(errno), "epoll_wait"));
  for (int i = 0; i < n && !result_; ++i) Dispatch(events[i]);
  if (result_) return false;
  Clock::time_point now = Clock::now();
  Resume(now);
  Expire(now);
  return !result_;
}

errors::Error Runner::End() {
  std::vector<Loop::State::Entry> left;
  {
    std::lock_guard<std::mutex> l(st_.mu);
    st_.ended = true;
    left.swap(st_.parked);
    st_.deadlines.clear();
    st_.sets.clear();
    st_.wakeFd = -1;
  }
  left.clear();  // outside the lock: a connection's end may call back into the loop
  return result_;
}

// Until the earliest parked deadline or the end of a pause; -1 for none.
int Runner::Timeout() {
  std::optional<Clock::time_point> next = pausedUntil_;
  {
    std::lock_guard<std::mutex> l(st_.mu);
    if (!st_.deadlines.empty() && (!next || st_.deadlines.begin()->first < *next)) next = st_.deadlines.begin()->first;
  }
  if (!next) return -1;
  auto left = std::chrono::ceil<milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kMaxWaitMs));
}

void Runner::Dispatch(const epoll_event& ev) {
  int fd = static_cast<int>(ev.data.u64 & 0xffffffff);
  if (fd == wake_.get()) {
    OnWake();
  } else if (fd == listener_.get()) {
    OnListener(ev.events);
  } else if (std::shared_ptr<Parked> c = st_.Reported(ev.data.u64)) {
    c->Ready(false);
  }
}

void Runner::OnWake() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
  std::lock_guard<std::mutex> l(st_.mu);
  if (st_.closed) Fail(ErrClosed);
}

void Runner::OnListener(std::uint32_t events) {
  if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
    Fail(errors::Annotate(Broken(), "accept"));
    return;
  }
  AcceptBurst();
}

// Why the listener reports an error or hang-up: its pending error, what accept says, or else the
// hang-up itself.
errors::Error Runner::Broken() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(listener_.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return errors::Errno(err);
  fd::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.ok() && errno != EAGAIN && errno != EWOULDBLOCK) return errors::Errno(errno);
  return ErrListenerHungUp;
}

void Runner::AcceptBurst() {
  for (int k = 0; k < kAcceptBurst && !result_ && !pausedUntil_; ++k) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int cfd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        Refused(err, k == 0);
        return;
      }
      Refused(err, false);
      continue;
    }
    emptyReports_ = 0;
    backoff_ = milliseconds(0);
    Hand(fd::Fd(cfd), peer);
  }
}

// An accept that gave no connection; first: the first of its readiness report.
void Runner::Refused(int err, bool first) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    if (first && ++emptyReports_ >= kEmptyReportsLimit) Fail(errors::Annotate(ErrListenerYieldsNothing, "accept"));
    return;
  }
  emptyReports_ = 0;
  if (err == EINTR || err == ECONNABORTED) return;
  if (Passes(err)) {
    Pause(err);
    return;
  }
  Fail(errors::Annotate(errors::Errno(err), "accept"));
}

void Runner::Hand(fd::Fd conn, const sockaddr_storage& peer) {
  try {
    st_.config.accepted(std::move(conn), peer, self_);
  } catch (const std::exception& e) {
    st_.Log(st_.config.name + ": cannot take a connection: " + e.what());
  }
}

// Accepting rests for a growing while; parked connections are served meanwhile.
void Runner::Pause(int err) {
  backoff_ = backoff_.count() == 0 ? kFirstPause : std::min(backoff_ * 2, kMaxPause);
  st_.Log(st_.config.name + ": Accept error: " + std::system_category().message(err) + "; retrying in " +
          std::to_string(backoff_.count()) + "ms");
  if (!Watch(false)) {
    Fail(errors::Annotate(errors::Errno(errno), "epoll_ctl"));
    return;
  }
  pausedUntil_ = Clock::now() + backoff_;
}

void Runner::Resume(Clock::time_point now) {
  if (!pausedUntil_ || *pausedUntil_ > now) return;
  pausedUntil_.reset();
  if (!Watch(true)) Fail(errors::Annotate(errors::Errno(errno), "epoll_ctl"));
}

// A socket that became ready while this turn's reports were handled, past its deadline, is ready
// rather than expired: its peer was in time and the loop was late.
void Runner::Expire(Clock::time_point now) {
  std::vector<std::pair<pollfd, std::shared_ptr<Parked>>> expired;
  {
    std::lock_guard<std::mutex> l(st_.mu);
    while (!st_.deadlines.empty() && st_.deadlines.begin()->first <= now) {
      int fd = st_.deadlines.begin()->second;
      Loop::State::Entry& e = st_.parked[fd];
      pollfd p{fd, static_cast<short>(e.events), 0};
      expired.emplace_back(p, st_.Remove(e));
    }
  }
  for (auto& [p, c] : expired) {
    int ready = ::poll(&p, 1, 0);  // the socket stays open while c is held
    c->Ready(ready <= 0 || p.revents == 0);
  }
}

// A hang-up of the listener is asked for too: a listener shut down for reading stays readable
// while it yields nothing.
bool Runner::Watch(bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = listener_.get();
  return ::epoll_ctl(epoll_->get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.get(), &ev) == 0;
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

errors::Error Loop::Run(fd::Fd listenFd) {
  struct NoBlocking {  // this thread accepts and serves the others
    bool saved = std::exchange(t_inLoop, true);
    ~NoBlocking() { t_inLoop = saved; }
  } noBlocking;
  Runner r(state_, shared_from_this(), std::move(listenFd));
  if (errors::Error err = r.Open()) return err;
  while (r.Iterate()) {
  }
  return r.End();
}

bool Loop::Park(std::shared_ptr<Parked> conn, int fd, std::uint32_t events, std::optional<Clock::time_point> deadline) {
  State& st = *state_;
  epoll_event ev{};
  ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
  std::shared_ptr<const fd::Fd> set;
  // Re-armed when parked before (a closed socket has left the set), added otherwise.
  auto arm = [&] {
    return ::epoll_ctl(set->get(), EPOLL_CTL_MOD, fd, &ev) == 0 ||
           (errno == ENOENT && ::epoll_ctl(set->get(), EPOLL_CTL_ADD, fd, &ev) == 0);
  };
  std::uint32_t parking;
  const bool timed = deadline.has_value();
  {
    std::lock_guard<std::mutex> l(st.mu);
    if (st.closed || st.ended || st.sets.empty()) return false;
    set = st.sets[static_cast<std::size_t>(fd) % st.sets.size()];
    // The report carries the socket and its parking, so that a stale report is told apart.
    parking = ++st.parkings;
    ev.data.u64 = static_cast<std::uint32_t>(fd) | std::uint64_t{parking} << 32;
    // A deadline may pass as soon as the entry is in place: the socket is armed first, so that the
    // loop never serves (and closes) a connection whose socket is still being armed.
    if (timed && !arm()) return false;
    if (static_cast<std::size_t>(fd) >= st.parked.size())
      st.parked.resize(std::max<std::size_t>(static_cast<std::size_t>(fd) + 1, 2 * st.parked.size()));
    State::Entry& e = st.parked[fd];
    if (e.timed) st.deadlines.erase(e.deadline);  // parked again: the new parking's deadline holds
    e.conn = std::move(conn);
    e.armed = false;
    e.events = ev.events & ~std::uint32_t{EPOLLONESHOT};
    e.parking = parking;
    e.timed = timed;
    if (timed) {
      e.deadline = st.deadlines.emplace(*deadline, fd);
      // The loop may be sleeping towards a later deadline.
      if (e.deadline == st.deadlines.begin()) Signal(st.wakeFd);
      return true;
    }
  }
  // Without a deadline, only a report of this very parking takes the entry: the socket is armed
  // outside the lock, which the loop and the pollers take for every report.
  if (arm()) return true;
  std::shared_ptr<Parked> back;  // released outside the lock
  std::lock_guard<std::mutex> l(st.mu);
  State::Entry* e = st.Slot(fd);
  if (!e || e->parking != parking) return true;  // dropped as the loop ended
  e->armed = false;  // no watch stands for a Resume
  if (!e->conn) return true;  // taken back meanwhile
  back = st.Remove(*e);
  return false;
}

std::shared_ptr<Parked> Loop::Take(int fd, const Parked* conn) {
  State& st = *state_;
  std::lock_guard<std::mutex> l(st.mu);
  State::Entry* e = st.Find(fd);
  if (!e || e->conn.get() != conn) return nullptr;
  e->armed = !e->timed;
  return st.Remove(*e);
}

bool Loop::Resume(std::shared_ptr<Parked> conn, int fd, std::uint32_t events) {
  State& st = *state_;
  {
    std::lock_guard<std::mutex> l(st.mu);
    if (st.closed || st.ended) return false;
    State::Entry* e = st.Slot(fd);
    if (e && e->armed && !e->conn && e->events == (events | EPOLLRDHUP)) {
      e->armed = false;
      e->conn = std::move(conn);
      return true;
    }
  }
  return Park(std::move(conn), fd, events);
}

void Loop::Close() {
  State& st = *state_;
  std::lock_guard<std::mutex> l(st.mu);
  st.closed = true;
  if (st.wakeFd >= 0) Signal(st.wakeFd);
}

errors::Error Group::Run(Config config, fd::Fd listenFd) {
  auto loop = std::make_shared<Loop>(std::move(config));
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrGroupClosed;
    running_.emplace(loop, std::this_thread::get_id());
  }
  errors::Error err = loop->Run(std::move(listenFd));
  std::lock_guard<std::mutex> l(mu_);
  running_.erase(loop);
  ended_.notify_all();
  return err;
}

void Group::Close() {
  std::unique_lock<std::mutex> l(mu_);
  closed_ = true;
  for (const auto& [loop, thread] : running_) loop->Close();
  const std::thread::id self = std::this_thread::get_id();
  ended_.wait(l, [&] {
    return std::all_of(running_.begin(), running_.end(), [&](const auto& r) { return r.second == self; });
  });
}

}  // namespace connloop
