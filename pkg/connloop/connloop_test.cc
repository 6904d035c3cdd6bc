#include "pkg/connloop/connloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <future>
#include <semaphore>
#include <thread>
#include <vector>

#include "pkg/listener/listener.h"
#include "test/unixsock/unixsock.h"

namespace connloop {
namespace {

using namespace std::chrono_literals;

std::string SocketPath(const std::string& tag) {
  static int seq = 0;
  std::string dir = "/tmp/connloop-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(seq++);
  std::filesystem::create_directories(dir);
  return dir + "/s.sock";
}

int ListenUnix(const std::string& path) {
  auto [fd, err] = listener::Unix(path, 128);
  EXPECT_FALSE(err) << err.Text();
  return fd.Release();
}

int DialUnix(const std::string& path) {
  int fd = unixsocktest::Dial(path);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  return fd;
}

// Connected socket pairs: [0] is parked in the loop, [1] is the peer's end.
::testing::AssertionResult SocketPairs(std::initializer_list<int*> pairs) {
  for (int* p : pairs)
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0)
      return ::testing::AssertionFailure() << "socketpair: " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

// What happened to the connections of a loop, in order, shared with the loop's thread.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::string> logs;

  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits for the n-th event (counted from 1) and returns it.
  std::string Wait(std::size_t n) {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, 20s, [&] { return events.size() >= n; })) return "<none>";
    return events[n - 1];
  }
};

class Conn : public Parked {
 public:
  Conn(Journal& j, int fd, std::string name) : j_(j), fd_(fd), name_(std::move(name)) {}
  ~Conn() override {
    ::close(fd_);
    j_.Add(name_ + " dropped");
  }
  void Ready(bool expired) override { j_.Add(name_ + (expired ? " expired" : " ready")); }
  int fd() const { return fd_; }

 private:
  Journal& j_;
  int fd_;
  std::string name_;
};

// A connection whose readiness runs a step on the loop's thread first.
class Busy : public Conn {
 public:
  Busy(Journal& j, int fd, std::string name, std::function<void()> step)
      : Conn(j, fd, std::move(name)), step_(std::move(step)) {}
  void Ready(bool expired) override {
    step_();
    Conn::Ready(expired);
  }

 private:
  std::function<void()> step_;
};

Config TestConfig(Journal& j, std::function<void(fd::Fd)> accepted = nullptr) {
  return Config{"test",
                [&j](const std::string& t) {
                  std::lock_guard<std::mutex> l(j.mu);
                  j.logs.push_back(t);
                  j.cv.notify_all();
                },
                [accepted](fd::Fd fd, const sockaddr_storage&, const std::shared_ptr<Loop>&) {
                  if (accepted) accepted(std::move(fd));
                }};
}

struct Running {
  explicit Running(Journal& j, std::function<void(fd::Fd)> accepted = nullptr, std::string tag = "loop",
                   bool pollers = false, std::size_t extraPollers = 0)
      : path(SocketPath(tag)) {
    Config config = TestConfig(j, std::move(accepted));
    config.pollers = pollers;
    config.pollerIdle = 200ms;
    config.extraPollers = extraPollers;
    loop = std::make_shared<Loop>(std::move(config));
    lfd = ListenUnix(path);
    copy = ::dup(lfd);  // taken before the loop owns the listener
    result = std::async(std::launch::async, [this] { return loop->Run(fd::Fd(lfd)); });
  }
  ~Running() {
    loop->Close();
    if (result.valid()) result.wait();
    ::close(copy);
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
  std::string path;
  int lfd, copy;
  std::shared_ptr<Loop> loop;
  std::future<errors::Error> result;
};

TEST(Loop, ParkedConnectionsWakeOnDataHangUpOrDeadline) {
  Journal j;
  Running r(j);
  int a[2], b[2], c[2];
  ASSERT_TRUE(SocketPairs({a, b, c}));
  // Parking races with the loop's start: retry until it runs.
  auto ca = std::make_shared<Conn>(j, a[0], "a");
  while (!r.loop->Park(ca, a[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  ca.reset();
  ASSERT_TRUE(r.loop->Park(std::make_shared<Conn>(j, b[0], "b"), b[0], EPOLLIN));

  ASSERT_EQ(::write(a[1], "x", 1), 1);
  EXPECT_EQ(j.Wait(1), "a ready");
  EXPECT_EQ(j.Wait(2), "a dropped");  // the loop let go of it
  ASSERT_TRUE(r.loop->Park(std::make_shared<Conn>(j, c[0], "c"), c[0], EPOLLIN, Clock::now() + 50ms));
  EXPECT_EQ(j.Wait(3), "c expired");
  EXPECT_EQ(j.Wait(4), "c dropped");
  ::close(b[1]);  // a hang-up counts as ready
  EXPECT_EQ(j.Wait(5), "b ready");
  EXPECT_EQ(j.Wait(6), "b dropped");
  ::close(a[1]);
  ::close(c[1]);
}

// Deadlines that pass while the loop's thread is busy with another connection: a peer that sent
// meanwhile was in time and is served; one that sent nothing has expired.
TEST(Loop, ADeadlinePassedWhileTheLoopWasBusyCountsWhatArrived) {
  Journal j;
  Running r(j);
  int a[2], b[2], c[2];
  ASSERT_TRUE(SocketPairs({a, b, c}));
  // Parked within the loop's turn, b and c are not among the reports that turn handles.
  auto busy = std::make_shared<Busy>(j, a[0], "a", [&] {
    EXPECT_TRUE(r.loop->Park(std::make_shared<Conn>(j, b[0], "b"), b[0], EPOLLIN, Clock::now() + 20ms));
    EXPECT_TRUE(r.loop->Park(std::make_shared<Conn>(j, c[0], "c"), c[0], EPOLLIN, Clock::now() + 20ms));
    EXPECT_EQ(::write(b[1], "x", 1), 1);
    std::this_thread::sleep_for(100ms);
  });
  while (!r.loop->Park(busy, a[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  busy.reset();
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  j.Wait(6);
  std::lock_guard<std::mutex> l(j.mu);
  auto has = [&](const char* e) { return std::find(j.events.begin(), j.events.end(), e) != j.events.end(); };
  EXPECT_TRUE(has("a ready"));
  EXPECT_TRUE(has("b ready"));
  EXPECT_TRUE(has("c expired"));
  EXPECT_EQ(j.events.size(), 6u);  // each once, and dropped
  for (int fd : {a[1], b[1], c[1]}) ::close(fd);
}

TEST(Loop, TakeGetsAParkedConnectionBackAndCloseDropsTheRest) {
  Journal j;
  std::optional<Running> r(j);
  int a[2], b[2];
  ASSERT_TRUE(SocketPairs({a, b}));
  auto ca = std::make_shared<Conn>(j, a[0], "a");
  while (!r->loop->Park(ca, a[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(r->loop->Park(std::make_shared<Conn>(j, b[0], "b"), b[0], EPOLLIN, Clock::now() + 1h));

  Conn other(j, ::dup(a[0]), "other");
  EXPECT_EQ(r->loop->Take(a[0], &other), nullptr);  // another connection than the one parked there
  EXPECT_EQ(r->loop->Take(a[0], ca.get()), ca);
  EXPECT_EQ(r->loop->Take(a[0], ca.get()), nullptr);
  ASSERT_EQ(::write(a[1], "x", 1), 1);  // no longer watched

  r->loop->Close();
  EXPECT_EQ(r->result.get(), ErrClosed);
  EXPECT_EQ(j.Wait(1), "b dropped");
  EXPECT_FALSE(r->loop->Park(ca, a[0], EPOLLIN));
  std::lock_guard<std::mutex> l(j.mu);
  EXPECT_EQ(j.events.size(), 1u);  // a was never made ready
  r.reset();
  for (int fd : {a[1], b[1]}) ::close(fd);
}

// A connection parked again, after it was taken back or reported ready, is watched afresh: what
// came while it was away wakes it at once, and nothing else does. A socket that was closed has
// left the set, so a new one on its descriptor number is watched too.
TEST(Loop, ParkingAgainWatchesAfresh) {
  Journal j;
  Running r(j);
  int a[2], b[2];
  ASSERT_TRUE(SocketPairs({a, b}));
  auto ca = std::make_shared<Conn>(j, a[0], "a");
  while (!r.loop->Park(ca, a[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(r.loop->Take(a[0], ca.get()), ca);
  ASSERT_EQ(::write(a[1], "x", 1), 1);  // while a is away; the loop may see it before a is back
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(r.loop->Park(ca, a[0], EPOLLIN));
  EXPECT_EQ(j.Wait(1), "a ready");
  ASSERT_TRUE(r.loop->Park(ca, a[0], EPOLLIN));  // still readable
  EXPECT_EQ(j.Wait(2), "a ready");
  char c;
  ASSERT_EQ(::read(a[0], &c, 1), 1);
  ASSERT_TRUE(r.loop->Park(ca, a[0], EPOLLIN));
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> l(j.mu);
    EXPECT_EQ(j.events.size(), 2u);  // nothing to read: not reported
  }
  ASSERT_EQ(::write(a[1], "y", 1), 1);
  EXPECT_EQ(j.Wait(3), "a ready");
  const int number = a[0];
  ca.reset();
  EXPECT_EQ(j.Wait(4), "a dropped");  // its socket closed
  ASSERT_EQ(::dup2(b[0], number), number);
  ::close(b[0]);
  ASSERT_TRUE(r.loop->Park(std::make_shared<Conn>(j, number, "b"), number, EPOLLIN));
  ASSERT_EQ(::write(b[1], "z", 1), 1);
  EXPECT_EQ(j.Wait(5), "b ready");
  EXPECT_EQ(j.Wait(6), "b dropped");
  for (int fd : {a[1], b[1]}) ::close(fd);
}

// A connection taken back and resumed keeps its standing watch; a watch spent while it was away
// (its report dropped), or one for other events, is made afresh, so that nothing is missed.
TEST(Loop, ResumeKeepsOnlyAWatchThatStands) {
  Journal j;
  Running r(j);
  int a[2], b[2];
  ASSERT_TRUE(SocketPairs({a, b}));
  auto ca = std::make_shared<Conn>(j, a[0], "a");
  auto cb = std::make_shared<Conn>(j, b[0], "b");
  while (!r.loop->Park(ca, a[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  // Nothing came while away.
  ASSERT_EQ(r.loop->Take(a[0], ca.get()), ca);
  ASSERT_TRUE(r.loop->Resume(ca, a[0], EPOLLIN));
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  EXPECT_EQ(j.Wait(1), "a ready");
  char c;
  ASSERT_EQ(::read(a[0], &c, 1), 1);
  // A report while away: b's, reported after it, shows that the loop has dropped it.
  ASSERT_TRUE(r.loop->Park(ca, a[0], EPOLLIN));
  ASSERT_TRUE(r.loop->Park(cb, b[0], EPOLLIN));
  ASSERT_EQ(r.loop->Take(a[0], ca.get()), ca);
  ASSERT_EQ(::write(a[1], "y", 1), 1);
  ASSERT_EQ(::write(b[1], "y", 1), 1);
  EXPECT_EQ(j.Wait(2), "b ready");
  ASSERT_TRUE(r.loop->Resume(ca, a[0], EPOLLIN));
  EXPECT_EQ(j.Wait(3), "a ready");
  ASSERT_EQ(::read(a[0], &c, 1), 1);
  // Other events than the standing watch's.
  ASSERT_TRUE(r.loop->Park(ca, a[0], EPOLLIN));
  ASSERT_EQ(r.loop->Take(a[0], ca.get()), ca);
  ASSERT_TRUE(r.loop->Resume(ca, a[0], EPOLLOUT));  // writable at once
  EXPECT_EQ(j.Wait(4), "a ready");
  ca.reset();
  cb.reset();
  for (int fd : {a[1], b[1]}) ::close(fd);
}

// A socket parked again while parked keeps only its new parking's deadline. The parks are made
// on the loop's own thread, so that no deadline is looked at before all are in place; a's first
// deadline, had it stayed, would then expire a before b.
TEST(Loop, ParkingAParkedSocketAgainReplacesItsDeadline) {
  Journal j;
  Running r(j);
  int g[2], a[2], b[2];
  ASSERT_TRUE(SocketPairs({g, a, b}));
  auto ca = std::make_shared<Conn>(j, a[0], "a");
  auto busy = std::make_shared<Busy>(j, g[0], "g", [&] {
    EXPECT_TRUE(r.loop->Park(ca, a[0], EPOLLIN, Clock::now() + 1ms));
    EXPECT_TRUE(r.loop->Park(ca, a[0], EPOLLIN));
    EXPECT_TRUE(r.loop->Park(std::make_shared<Conn>(j, b[0], "b"), b[0], EPOLLIN, Clock::now() + 2ms));
    std::this_thread::sleep_for(5ms);  // both deadlines have passed when the loop next looks
  });
  while (!r.loop->Park(busy, g[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  busy.reset();
  ASSERT_EQ(::write(g[1], "x", 1), 1);
  EXPECT_EQ(j.Wait(1), "g ready");
  EXPECT_EQ(j.Wait(2), "g dropped");
  EXPECT_EQ(j.Wait(3), "b expired");
  EXPECT_EQ(j.Wait(4), "b dropped");
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  EXPECT_EQ(j.Wait(5), "a ready");
  ca.reset();
  EXPECT_EQ(j.Wait(6), "a dropped");
  for (int fd : {g[1], a[1], b[1]}) ::close(fd);
}

// A report the loop has already taken from the system, for a connection taken back and parked
// again before the report is handled, is not handed to the new parking: its socket is not ready.
TEST(Loop, AReportOfAnEarlierParkingIsDropped) {
  Journal j;
  Running r(j);
  int g[2], a[2], x[2], s[2];
  ASSERT_TRUE(SocketPairs({g, a, x, s}));
  for (int* p : {g, a, x, s}) ASSERT_EQ(::write(p[1], "!", 1), 1);
  std::promise<void> entered, release;
  auto gate = std::make_shared<Busy>(j, g[0], "g", [&] {
    entered.set_value();
    release.get_future().wait();
  });
  auto cx = std::make_shared<Conn>(j, x[0], "x");
  // a runs first in the loop's next turn: it takes x back, reads it empty and parks it again.
  auto ca = std::make_shared<Busy>(j, a[0], "a", [&] {
    ASSERT_EQ(r.loop->Take(x[0], cx.get()), cx);
    char c;
    ASSERT_EQ(::read(x[0], &c, 1), 1);
    ASSERT_TRUE(r.loop->Park(cx, x[0], EPOLLIN));
  });
  while (!r.loop->Park(gate, g[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  entered.get_future().wait();
  // While the loop's thread is held, a and x become ready in that order: one turn reports both.
  ASSERT_TRUE(r.loop->Park(ca, a[0], EPOLLIN));
  ASSERT_TRUE(r.loop->Park(cx, x[0], EPOLLIN));
  release.set_value();
  EXPECT_EQ(j.Wait(1), "g ready");
  EXPECT_EQ(j.Wait(2), "a ready");
  // A later turn: x's stale report has been handled by then.
  auto cs = std::make_shared<Conn>(j, s[0], "s");
  ASSERT_TRUE(r.loop->Park(cs, s[0], EPOLLIN));
  EXPECT_EQ(j.Wait(3), "s ready");
  {
    std::lock_guard<std::mutex> l(j.mu);
    EXPECT_EQ(std::count(j.events.begin(), j.events.end(), "x ready"), 0) << "x reported with nothing to read";
  }
  ASSERT_EQ(::write(x[1], "y", 1), 1);
  EXPECT_EQ(j.Wait(4), "x ready");
  EXPECT_TRUE(r.loop->Take(x[0], cx.get()) == nullptr);
  r.loop->Close();
  for (int* p : {g, a, x, s}) ::close(p[1]);
}

// At the descriptor limit accepting rests, logs, and resumes once a descriptor is free; parked
// connections are still served.
TEST(Loop, AcceptFailuresAreLoggedAndRetried) {
  Journal j;
  std::mutex mu;
  std::vector<int> accepted;
  Running r(j, [&](fd::Fd fd) {
    std::lock_guard<std::mutex> l(mu);
    accepted.push_back(fd.Release());
  });
  int p[2];
  ASSERT_TRUE(SocketPairs({p}));
  auto cp = std::make_shared<Conn>(j, p[0], "parked");
  while (!r.loop->Park(cp, p[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  cp.reset();

  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64 + std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (int fd; (fd = ::dup(p[1])) >= 0;) fill.push_back(fd);
  ASSERT_FALSE(fill.empty());
  ::close(fill.back());
  fill.pop_back();
  int client = DialUnix(r.path);  // takes the last descriptor: the loop cannot accept it
  {
    std::unique_lock<std::mutex> l(j.mu);
    ASSERT_TRUE(j.cv.wait_for(l, 20s, [&] { return j.logs.size() >= 2; }));
    EXPECT_EQ(j.logs[0], "test: Accept error: Too many open files; retrying in 5ms");
    EXPECT_EQ(j.logs[1], "test: Accept error: Too many open files; retrying in 10ms");
  }
  // Descriptors are freed first: the sanitizers' runtimes need some of their own.
  for (int fd : fill) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_EQ(j.Wait(1), "parked ready");
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!accepted.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(accepted.size(), 1u);
  for (int fd : accepted) ::close(fd);
  ::close(client);
  ::close(p[1]);
}

TEST(Loop, AcceptFailureThatDoesNotPassEndsRun) {
  Journal j;
  auto loop = std::make_shared<Loop>(TestConfig(j));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // never listening: accept fails with EINVAL
  errors::Error err = loop->Run(fd::Fd(fd));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "accept: invalid argument");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the listener was closed
}

// A listener shut down for reading stays readable and never yields a connection: the loop ends
// with that as its error (rather than spinning), closing the listener and dropping what is parked.
TEST(Loop, ListenerShutDownEndsRun) {
  Journal j;
  std::atomic<int> accepted{0};
  Running r(j, [&](fd::Fd) { ++accepted; });
  int p[2];
  ASSERT_TRUE(SocketPairs({p}));
  auto cp = std::make_shared<Conn>(j, p[0], "parked");
  while (!r.loop->Park(cp, p[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  cp.reset();
  ::close(DialUnix(r.path));
  for (auto end = std::chrono::steady_clock::now() + 120s; accepted == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(accepted, 1);

  ASSERT_EQ(::shutdown(r.copy, SHUT_RD), 0);
  ASSERT_EQ(r.result.wait_for(20s), std::future_status::ready);
  errors::Error err = r.result.get();
  EXPECT_TRUE(errors::Is(err, ErrListenerHungUp)) << err.Text();
  EXPECT_EQ(err.Text(), "accept: the listener hung up");
  EXPECT_EQ(::fcntl(r.lfd, F_GETFD), -1);  // closed; the copy alone holds it
  EXPECT_EQ(j.Wait(1), "parked dropped");
  EXPECT_FALSE(r.loop->Park(std::make_shared<Conn>(j, ::dup(p[1]), "late"), p[1], EPOLLIN));
  EXPECT_EQ(j.Wait(2), "late dropped");
  std::lock_guard<std::mutex> l(j.mu);
  EXPECT_TRUE(j.logs.empty());
  ::close(p[1]);
}

// The loops of a group end together: Close waits for each, a loop that closes its own group from
// its callback is not waited for, and a closed group runs nothing.
TEST(Group, CloseEndsEveryLoopAndRefusesLaterOnes) {
  Journal j;
  Group g;
  std::string a = SocketPath("ga"), b = SocketPath("gb");
  int la = ListenUnix(a), lb = ListenUnix(b);
  auto ra = std::async(std::launch::async, [&] { return g.Run(TestConfig(j), fd::Fd(la)); });
  auto rb = std::async(std::launch::async, [&] { return g.Run(TestConfig(j), fd::Fd(lb)); });
  // Both serve before the group is closed.
  for (const std::string& path : {a, b}) {
    int c = DialUnix(path);
    char x;
    EXPECT_EQ(::recv(c, &x, 1, 0), 0);  // accepted, then closed
    ::close(c);
  }
  g.Close();
  // Both listeners are closed by the time Close returns.
  for (const std::string& path : {a, b}) {
    EXPECT_EQ(unixsocktest::Dial(path), -1) << path;
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  EXPECT_EQ(ra.get(), ErrClosed);
  EXPECT_EQ(rb.get(), ErrClosed);
  std::string c0 = SocketPath("gc");
  int late = ListenUnix(c0);
  EXPECT_EQ(g.Run(TestConfig(j), fd::Fd(late)), ErrGroupClosed);
  EXPECT_EQ(::fcntl(late, F_GETFD), -1);

  Group self;
  std::string s = SocketPath("gs");
  int ls = ListenUnix(s);
  auto rs = std::async(std::launch::async,
                       [&] { return self.Run(TestConfig(j, [&](fd::Fd) { self.Close(); }), fd::Fd(ls)); });
  int c = DialUnix(s);
  ASSERT_EQ(rs.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(rs.get(), ErrClosed);
  ::close(c);
  for (const std::string& path : {a, b, c0, s}) std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

int CountEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Served by pollers, a connection's Ready may block: the other parked connections are still
// served meanwhile, and the loop's own thread is the one that may not.
TEST(Pollers, AReadyThatBlocksLeavesTheOthersServed) {
  for (bool pollers : {false, true}) {
    SCOPED_TRACE(pollers ? "pollers" : "the loop's thread");
    Journal j;
    Running r(j, nullptr, "pollers", pollers);
    int a[2], b[2];
    ASSERT_TRUE(SocketPairs({a, b}));
    std::atomic<bool> mayBlock{!pollers};
    auto ca = std::make_shared<Busy>(j, a[0], "a", [&] {
      mayBlock = MayBlock();
      // With pollers, b is served while a waits for it; the loop's thread serves b only after.
      if (pollers) {
        EXPECT_EQ(j.Wait(1), "b ready");
      }
    });
    while (!r.loop->Park(ca, a[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
    ca.reset();
    ASSERT_TRUE(r.loop->Park(std::make_shared<Conn>(j, b[0], "b"), b[0], EPOLLIN));
    ASSERT_EQ(::write(a[1], "x", 1), 1);
    ASSERT_EQ(::write(b[1], "x", 1), 1);
    j.Wait(4);
    EXPECT_EQ(mayBlock.load(), pollers);
    std::lock_guard<std::mutex> l(j.mu);
    EXPECT_EQ(j.events.size(), 4u);
    auto at = [&](const char* e) { return std::find(j.events.begin(), j.events.end(), e) - j.events.begin(); };
    if (pollers) {
      EXPECT_LT(at("b ready"), at("a ready"));
    }
    ::close(a[1]);
    ::close(b[1]);
  }
}

// Once the loop runs its limit of extra pollers, a Ready that finds none idle is told it may not
// block: each set keeps a poller that watches it, so the connections parked meanwhile are served,
// and no thread is started for them.
TEST(Pollers, ExtraPollersStayWithinTheirLimit) {
  Journal j;
  Running r(j, nullptr, "extra", true, /*extraPollers=*/1);
  std::binary_semaphore blocked(0), release(0);
  int a[2];
  ASSERT_TRUE(SocketPairs({a}));
  auto ca = std::make_shared<Busy>(j, a[0], "a", [&] {
    EXPECT_TRUE(MayBlock());  // the one extra poller is started for it
    blocked.release();
    EXPECT_TRUE(release.try_acquire_for(20s));
  });
  while (!r.loop->Park(ca, a[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
  ca.reset();
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_TRUE(blocked.try_acquire_for(20s));
  const int threads = CountEntries("/proc/self/task");
  constexpr int kConns = 8;
  std::atomic<int> allowed{0};
  std::vector<std::array<int, 2>> pairs(kConns);
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(SocketPairs({pairs[i].data()}));
    auto c = std::make_shared<Busy>(j, pairs[i][0], "c" + std::to_string(i), [&] {
      if (MayBlock()) ++allowed;
    });
    ASSERT_TRUE(r.loop->Park(c, pairs[i][0], EPOLLIN));
    ASSERT_EQ(::write(pairs[i][1], "x", 1), 1);
  }
  j.Wait(2 * kConns);  // each served and let go while a still blocks
  EXPECT_EQ(allowed.load(), 0);
  EXPECT_LE(CountEntries("/proc/self/task"), threads);
  release.release();
  EXPECT_EQ(j.Wait(2 * kConns + 1), "a ready");
  EXPECT_EQ(j.Wait(2 * kConns + 2), "a dropped");  // its poller is done with what the test holds
  ::close(a[1]);
  for (auto& p : pairs) ::close(p[1]);
}

// Pollers beyond the last of each set end once idle, and all of them with their loop: threads and
// descriptors are back where they were.
TEST(Pollers, EndWhenIdleAndWithTheLoop) {
  std::thread([] {}).join();  // a sanitizer starts a thread of its own with the first one
  const int threads = CountEntries("/proc/self/task"), fds = CountEntries("/proc/self/fd");
  {
    Journal j;
    Running r(j, nullptr, "pollers-end", true);
    // Readys that do not block start no pollers, however many come at once.
    constexpr int kQuick = 200;
    std::vector<std::array<int, 2>> quick(kQuick);
    for (auto& p : quick) {
      ASSERT_TRUE(SocketPairs({p.data()}));
      auto c = std::make_shared<Conn>(j, p[0], "quick");
      while (!r.loop->Park(c, p[0], EPOLLIN)) std::this_thread::sleep_for(1ms);
    }
    const int serving = CountEntries("/proc/self/task");
    for (auto& p : quick) ASSERT_EQ(::write(p[1], "x", 1), 1);
    j.Wait(2 * kQuick);
    EXPECT_LE(CountEntries("/proc/self/task"), serving);
    for (auto& p : quick) ::close(p[1]);
    {
      std::lock_guard<std::mutex> l(j.mu);
      j.events.clear();
    }
    // Ten Readys that all wait for one another (each wait below ends only once all ten are in
    // Ready): ten pollers at once.
    constexpr int kConns = 10;
    std::mutex mu;
    std::condition_variable cv;
    int inReady = 0;
    std::vector<std::array<int, 2>> pairs(kConns);
    for (int i = 0; i < kConns; ++i) {
      ASSERT_TRUE(SocketPairs({pairs[i].data()}));
      auto c = std::make_shared<Busy>(j, pairs[i][0], "c" + std::to_string(i), [&] {
        EXPECT_TRUE(MayBlock());  // a Ready that blocks asks first
        std::unique_lock<std::mutex> l(mu);
        ++inReady;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return inReady == kConns; }));
      });
      while (!r.loop->Park(c, pairs[i][0], EPOLLIN)) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(::write(pairs[i][1], "x", 1), 1);
    }
    j.Wait(2 * kConns);
    const int busy = CountEntries("/proc/self/task");
    // Idle pollers end but for one per set, which stays for the sockets parked later.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (CountEntries("/proc/self/task") >= busy && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_LT(CountEntries("/proc/self/task"), busy);
    int d[2];
    ASSERT_TRUE(SocketPairs({d}));
    ASSERT_TRUE(r.loop->Park(std::make_shared<Conn>(j, d[0], "d"), d[0], EPOLLIN));
    ASSERT_EQ(::write(d[1], "x", 1), 1);
    EXPECT_EQ(j.Wait(2 * kConns + 1), "d ready");
    EXPECT_EQ(j.Wait(2 * kConns + 2), "d dropped");  // its poller is done with the journal
    ::close(d[1]);
    for (auto& p : pairs) ::close(p[1]);
  }
  // At most: pollers of an earlier test's loop, run in the same process, may end meanwhile.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while ((CountEntries("/proc/self/task") > threads || CountEntries("/proc/self/fd") > fds) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(CountEntries("/proc/self/task"), threads);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace connloop
