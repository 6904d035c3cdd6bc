#include "pkg/httpserver/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <semaphore>
#include <vector>

#include "pkg/httpserver/internal/sniff.h"
#include "pkg/httpserver/router.h"
#include "pkg/task/task.h"
#include "test/task/threads.h"
#include "test/http/testserver.h"
#include "verify/verify.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using httptest::ReadToEnd;
using httptest::ReadUntil;
using httptest::SendAll;
using httptest::TestServer;

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// True when the peer sends nothing within `ms`.
// Lets the streaming handler make its second write.
std::binary_semaphore& SecondWrite() {
  static std::binary_semaphore s(0);
  return s;
}

bool QuietFor(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// True when the peer closes the connection without sending anything (within the 10 s receive
// limit).
bool EndsUnanswered(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

Router& TestRouter() {
  static Router* r = [] {
    auto* r = new Router;
    r->Handle("POST", "/echo", [](ResponseWriter& w, Request& req) {
      auto [body, err] = req.ReadAll();
      if (err) return Error(w, err.Text(), 400);
      w.Write(body).second.IgnoreError();
    });
    r->Handle("GET", "/json", [](ResponseWriter& w, Request&) { w.Write(R"({"IPCidr":[]})").second.IgnoreError(); });
    r->Handle("GET", "/empty", [](ResponseWriter&, Request&) {});
    r->Handle("GET", "/stream", [](ResponseWriter& w, Request&) {
      EXPECT_EQ(w.Write("first"), errors::Result(std::size_t{5}, errors::Error()));
      EXPECT_TRUE(SecondWrite().try_acquire_for(10s));
      EXPECT_EQ(w.Write("second!"), errors::Result(std::size_t{7}, errors::Error()));
    });
    r->Handle("GET", "/big", [](ResponseWriter& w, Request&) {
      const std::string part(64 << 10, 'b');  // 2 MiB in all: more than a socket holds
      for (int i = 0; i < 32 && !w.Write(part).second; ++i) {
      }
    });
    r->Handle("GET", "/abort", [](ResponseWriter& w, Request&) {
      w.Write("partial").second.IgnoreError();
      verify::Cond(false, "broken invariant %d", 7);
    });
    return r;
  }();
  return *r;
}

struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  Options opts() {
    Options o;
    o.errorLog = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
    };
    return o;
  }
};

TEST(ServerTest, HalfHeaderIsCutOffAfterHeaderLimit) {
  TestServer srv(TestRouter().AsHandler(), {}, "hdr");
  // The limit counts from the connection's start: the clock starts before it. That the connection
  // ends at all is the limit's doing (kept-alive connections have none); how soon after it a
  // loaded machine gets there is not bounded.
  auto start = std::chrono::steady_clock::now();
  int fd = srv.Dial();
  SendAll(fd, "GET /json HTTP/1.1\r\nHost: x\r\n");
  std::string got = ReadToEnd(fd);
  double took = SecondsSince(start);
  EXPECT_EQ(got, "");
  EXPECT_GT(took, 0.8);
  ::close(fd);
}

TEST(ServerTest, SlowBodyIsNotTimed) {
  TestServer srv(TestRouter().AsHandler(), {}, "body");
  int fd = srv.Dial();
  SendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
  for (const char* part : {"ab", "cd", "ef"}) {
    std::this_thread::sleep_for(700ms);
    SendAll(fd, part);
  }
  std::string got = ReadToEnd(fd);
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n"), std::string::npos) << got;
  ::close(fd);
}

TEST(ServerTest, KeptAliveConnectionHasNoIdleLimit) {
  TestServer srv(TestRouter().AsHandler(), {}, "idle");
  int fd = srv.Dial();
  std::string acc;
  SendAll(fd, "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadUntil(fd, "\r\n\r\n", &acc);
  EXPECT_TRUE(acc.starts_with("HTTP/1.1 200 OK\r\n")) << acc;
  EXPECT_NE(acc.find("Content-Length: 0\r\n"), std::string::npos) << acc;
  EXPECT_EQ(acc.find("Content-Type"), std::string::npos) << acc;
  std::this_thread::sleep_for(1500ms);
  acc.clear();
  SendAll(fd, "GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = ReadToEnd(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nd\r\n{\"IPCidr\":[]}\r\n0\r\n\r\n"), std::string::npos) << got;
  ::close(fd);
}

TEST(ServerTest, EachWriteIsSentAtOnceAsAChunk) {
  TestServer srv(TestRouter().AsHandler(), {}, "chunk");
  int fd = srv.Dial();
  SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string acc;
  ReadUntil(fd, "5\r\nfirst\r\n", &acc);
  EXPECT_NE(acc.find("\r\n\r\n5\r\nfirst\r\n"), std::string::npos) << acc;
  // The second write waits for the test: nothing more may be pending now.
  EXPECT_TRUE(QuietFor(fd, 150));
  SecondWrite().release();
  std::string rest = ReadToEnd(fd);
  EXPECT_EQ(rest, "7\r\nsecond!\r\n0\r\n\r\n");
  ::close(fd);
}

// The next request arrives while the first is still answered, so it waits in the socket rather
// than in what the server has read: the connection must find it when it parks.
TEST(ServerTest, RequestSentDuringAnAnswerIsServedNext) {
  TestServer srv(TestRouter().AsHandler(), {}, "next");
  int fd = srv.Dial();
  SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string acc;
  ReadUntil(fd, "5\r\nfirst\r\n", &acc);
  SendAll(fd, "GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  SecondWrite().release();
  std::string got = ReadToEnd(fd);
  EXPECT_TRUE(got.starts_with("7\r\nsecond!\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nd\r\n{\"IPCidr\":[]}\r\n0\r\n\r\n")) << got;
  ::close(fd);
}

TEST(ServerTest, AbortEndsOnlyItsConnection) {
  LogSink sink;
  TestServer srv(TestRouter().AsHandler(), sink.opts(), "abort");
  int other = srv.Dial();
  SendAll(other, "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string acc;
  ReadUntil(other, "\r\n\r\n", &acc);

  int fd = srv.Dial();
  SendAll(fd, "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadToEnd(fd);
  // The answer had begun; it ends without its closing chunk.
  EXPECT_NE(got.find("7\r\npartial\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
  ::close(fd);

  SendAll(other, "GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadToEnd(other).find("{\"IPCidr\":[]}"), std::string::npos);
  ::close(other);
  int fresh = srv.Dial();
  SendAll(fresh, "GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadToEnd(fresh).find("200 OK"), std::string::npos);
  ::close(fresh);

  std::lock_guard<std::mutex> g(sink.mu);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "http: panic serving @: broken invariant 7");
}

TEST(ServerTest, UnreadBodyIsSkippedBeforeTheNextRequest) {
  TestServer srv(TestRouter().AsHandler(), {}, "drain");
  int fd = srv.Dial();
  SendAll(fd,
          "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  std::string got = ReadToEnd(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(got.find("404 page not found\n"), std::string::npos);
  EXPECT_NE(got.find("5\r\nabcde\r\n0\r\n\r\n"), std::string::npos) << got;
  ::close(fd);
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer srv(TestRouter().AsHandler(), {}, "expect");
  int fd = srv.Dial();
  SendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  std::string acc;
  ReadUntil(fd, "\r\n\r\n", &acc);
  EXPECT_EQ(acc, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "xyz");
  std::string got = ReadToEnd(fd);
  EXPECT_NE(got.find("\r\n\r\n3\r\nxyz\r\n0\r\n\r\n"), std::string::npos) << got;
  ::close(fd);
}

TEST(ServerTest, Http10AnswerEndsWithTheConnection) {
  TestServer srv(TestRouter().AsHandler(), {}, "http10");
  int fd = srv.Dial();
  SendAll(fd, "GET /json HTTP/1.0\r\n\r\n");
  std::string got = ReadToEnd(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"IPCidr\":[]}")) << got;
  ::close(fd);
}

TEST(ServerTest, AnswerAskedToBeChunked) {
  Router r;
  r.Handle("GET", "/chunked", [](ResponseWriter& w, Request& req) {
    w.header().Set("Transfer-Encoding", "chunked");
    if (req.rawQuery == "write") w.Write("data").second.IgnoreError();
  });
  TestServer srv(r.AsHandler(), {}, "te");
  // Nothing written: an empty chunked body, properly ended.
  auto empty = httptest::RoundTrip(srv.path(), "GET", "/chunked");
  EXPECT_EQ(empty.status, 200);
  EXPECT_FALSE(empty.header.Has("Content-Length")) << empty.raw;
  EXPECT_EQ(empty.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(empty.raw.ends_with("\r\n\r\n0\r\n\r\n")) << empty.raw;
  // HTTP/1.0 has no chunked transfer: the header goes and the body ends with the connection.
  for (std::string q : {"", "write"}) {
    int fd = srv.Dial();
    SendAll(fd, "GET /chunked?" + q + " HTTP/1.0\r\n\r\n");
    std::string got = ReadToEnd(fd);
    EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with(q == "write" ? "\r\n\r\ndata" : "\r\n\r\n")) << got;
    ::close(fd);
  }
}

// Write counts every byte the answer took, also where it has no body; once the peer has gone it
// takes none.
TEST(ServerTest, WriteCountsWhatTheAnswerTook) {
  std::promise<void> started, peerGone;
  std::promise<errors::Result<std::size_t>> afterGone;
  std::promise<errors::Result<std::size_t>> head;
  Router r;
  r.Handle("HEAD", "/count", [&](ResponseWriter& w, Request&) { head.set_value(w.Write("abc")); });
  r.Handle("GET", "/gone", [&](ResponseWriter& w, Request&) {
    started.set_value();
    peerGone.get_future().wait();
    std::string block(64 * 1024, 'x');
    errors::Result<std::size_t> res;
    for (int i = 0; i < 1000 && !res.second; ++i) res = w.Write(block);
    afterGone.set_value(res);
  });
  TestServer srv(r.AsHandler(), {}, "count");

  auto got = httptest::RoundTrip(srv.path(), "HEAD", "/count");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.raw.ends_with("\r\n\r\n")) << got.raw;
  EXPECT_EQ(head.get_future().get(), errors::Result(std::size_t{3}, errors::Error()));

  int fd = srv.Dial();
  SendAll(fd, "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  ::close(fd);
  peerGone.set_value();
  auto [n, err] = afterGone.get_future().get();
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 0u);
}

TEST(ServerTest, MalformedRequestGets400) {
  TestServer srv(TestRouter().AsHandler(), {}, "bad");
  int fd = srv.Dial();
  SendAll(fd, "NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(ReadToEnd(fd).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  ::close(fd);
}

// Header fields beyond what the parser holds (name or value over 65,533 bytes, still within the
// header limit) are answered 431 and end only their connection.
TEST(ServerTest, OversizedHeaderFieldGets431) {
  LogSink sink;
  TestServer srv(TestRouter().AsHandler(), sink.opts(), "field");
  const std::string big(70000, 'v');
  for (const std::string& field : {"X-Big: " + big + "\r\n", big + ": x\r\n"}) {
    int fd = srv.Dial();
    SendAll(fd, "GET /json HTTP/1.1\r\nHost: x\r\n" + field + "\r\n");
    EXPECT_TRUE(ReadToEnd(fd).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    ::close(fd);
  }
  auto r = httptest::RoundTrip(srv.path(), "GET", "/json");
  EXPECT_EQ(r.status, 200);
}

// A chunked trailer field beyond the parser's limits ends the body in error: a handler reading the
// body answers its own 400; one that does not read it has answered, and the server drains the
// body; either way only that connection ends.
TEST(ServerTest, OversizedTrailerFieldEndsOnlyItsConnection) {
  TestServer srv(TestRouter().AsHandler(), {}, "trailer");
  const std::string body = "3\r\nabc\r\n0\r\nX-Big: " + std::string(70000, 't') + "\r\n\r\n";
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/echo", "HTTP/1.1 400 Bad Request\r\n"}, {"/nothing", "HTTP/1.1 404 Not Found\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = srv.Dial();
    SendAll(fd, std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                    "GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadToEnd(fd);
    EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 200);
    EXPECT_EQ(got.find("IPCidr"), std::string::npos) << "the connection must end after the broken body";
    ::close(fd);
  }
  EXPECT_EQ(httptest::RoundTrip(srv.path(), "GET", "/json").status, 200);
}

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Idle kept-alive connections hold no thread of their own, are never timed out, and do not keep
// new connections from being served.
TEST(ServerTest, IdleConnectionsHoldNoThreads) {
  TestServer srv(TestRouter().AsHandler(), {}, "many");
  const int before = ThreadCount();
  const int n = 300;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = srv.Dial();
    SendAll(fd, "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string acc;
    ReadUntil(fd, "\r\n\r\n", &acc);
    ASSERT_TRUE(acc.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << acc;
    fds.push_back(fd);
  }
  // Connections give up their threads shortly after their answer.
  int threads = ThreadCount();
  for (auto end = std::chrono::steady_clock::now() + 120s;
       threads > before + 10 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    threads = ThreadCount();
  }
  EXPECT_LE(threads, before + 10) << "threads held by " << n << " idle connections";

  EXPECT_EQ(httptest::RoundTrip(srv.path(), "GET", "/json").status, 200);
  std::this_thread::sleep_for(1500ms);  // beyond the header limit: idle connections stay
  for (int i = 0; i < n; i += 37) {
    SendAll(fds[i], "GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(ReadToEnd(fds[i]).find("{\"IPCidr\":[]}"), std::string::npos) << i;
  }
  // A peer that hangs up while idle is let go.
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(srv.Stop(), ErrServerClosed);
}

// New connections that send nothing wait in the serving loop without a thread while others are
// served; each is closed once the header limit, counted from its start, has passed.
TEST(ServerTest, SilentConnectionsHoldNoThreads) {
  Options opts;
  opts.headerTimeout = 2s;  // room for a loaded machine on either side of it
  TestServer srv(TestRouter().AsHandler(), opts, "silent");
  const int before = ThreadCount();
  const int n = 500;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(srv.Dial());
  int early = srv.Dial(), slow = srv.Dial();
  EXPECT_LE(ThreadCount(), before + 10) << "threads held by " << n << " silent connections";
  auto other = httptest::RoundTrip(srv.path(), "GET", "/json");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "{\"IPCidr\":[]}");

  // Within the limit: served. Headers that end after it: cut off, though begun within it.
  std::this_thread::sleep_for(500ms);
  SendAll(early, "GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  SendAll(slow, "GET /json HTTP/1.1\r\n");
  EXPECT_NE(ReadToEnd(early).find("{\"IPCidr\":[]}"), std::string::npos);
  std::this_thread::sleep_for(3s);
  SendAll(slow, "Host: x\r\n\r\n");
  EXPECT_TRUE(EndsUnanswered(slow));
  for (int fd : fds) {
    EXPECT_TRUE(EndsUnanswered(fd));
    ::close(fd);
  }
  ::close(early);
  ::close(slow);
  EXPECT_EQ(srv.Stop(), ErrServerClosed);
}

int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits, 60 s at most, until the process holds at most n descriptors.
bool FdsFallTo(int n) {
  for (int i = 0; i < 6000 && OpenFds() > n; ++i) std::this_thread::sleep_for(10ms);
  return OpenFds() <= n;
}

// Wake-ups of parked connections run on the server's reused workers, within its limits: peers
// that send a request's headers bit by bit, or all at once, make no thread each, and a peer's
// hang-up is closed without one. A request served on a poller counts as a busy worker, and may
// start one poller to stand by meanwhile: so at most the limits and the busy limit again.
TEST(ServerTest, WakeUpsOfParkedConnectionsRunOnBoundedReusedWorkers) {
  Options opts;
  opts.workers = {.busy = 3, .waiting = 2, .idle = 10min};
  opts.headerTimeout = 60s;  // the pieces of a header come within it on a loaded machine too
  TestServer srv(TestRouter().AsHandler(), opts, "wake");
  ASSERT_EQ(httptest::RoundTrip(srv.path(), "GET", "/json").status, 200);  // the loop runs
  tasktest::ThreadStarts starts;  // from here: the loop's own threads are running
  const int fdsBefore = OpenFds();
  const int n = 300;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(srv.Dial());
  for (const char* part : {"G", "ET /json HTTP/1.1\r\n", "Host: x\r\n"}) {
    for (int fd : fds) SendAll(fd, part);
  }
  for (int fd : fds) SendAll(fd, "\r\n");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) {
      std::string acc;
      ReadUntil(fds[i], "0\r\n\r\n", &acc);
      ASSERT_NE(acc.find("{\"IPCidr\":[]}"), std::string::npos) << i << ": " << acc;
    }
    if (round == 0)
      for (int fd : fds) SendAll(fd, "GET /json HTTP/1.1\r\nHost: x\r\n\r\n");  // all at once
  }
  const int served = starts.count();
  const auto& limits = opts.workers;
  EXPECT_LE(served, static_cast<int>(limits.busy + limits.waiting + limits.busy))
      << "threads started for " << n << " connections' wake-ups";
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(FdsFallTo(fdsBefore)) << OpenFds() << " descriptors open, " << fdsBefore << " before";
  EXPECT_EQ(starts.count(), served) << "threads started for hang-ups";
  EXPECT_EQ(srv.Stop(), ErrServerClosed);
}

// Requests whose peers do not take their answers wait within the server's limit of waiting
// requests, and leave the workers to others; beyond that limit such a request ends its
// connection. Either way a quick request gets its answer.
TEST(ServerTest, SlowReadersDoNotKeepOthersFromAnAnswer) {
  LogSink sink;
  Options opts = sink.opts();
  opts.workers = {.busy = 2, .waiting = 2, .idle = 10min};
  TestServer srv(TestRouter().AsHandler(), opts, "slow");
  const int slow = 6;
  std::vector<int> fds;
  for (int i = 0; i < slow; ++i) {
    fds.push_back(srv.Dial());
    SendAll(fds.back(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto refusals = [&] {
    std::lock_guard<std::mutex> l(sink.mu);
    return std::count_if(sink.lines.begin(), sink.lines.end(),
                         [](const std::string& l) { return l.find("too many requests wait") != std::string::npos; });
  };
  // Every answer outgrows what its socket holds: two wait, the others are refused.
  for (int i = 0; i < 6000 && refusals() < slow - 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refusals(), slow - 2);
  auto quick = httptest::RoundTrip(srv.path(), "GET", "/json");
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "{\"IPCidr\":[]}");
  int whole = 0;
  for (int fd : fds) {
    // Until the last chunk or the end of the connection; only the tail is kept.
    std::string tail;
    char buf[65536];
    while (!tail.ends_with("\r\n0\r\n\r\n")) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      tail = tail.substr(tail.size() > 16 ? tail.size() - 16 : 0) + std::string(buf, n);
    }
    whole += tail.ends_with("\r\n0\r\n\r\n");
    ::close(fd);
  }
  EXPECT_EQ(whole, 2) << "the answers that waited are whole; the refused ones were cut";
  EXPECT_EQ(srv.Stop(), ErrServerClosed);
}

// A listener shut down under the server ends serving with that error; the server then serves on
// a new listener.
TEST(ServerTest, BrokenListenerEndsServingAndServingResumes) {
  Server srv(TestRouter().AsHandler());
  std::string path = httptest::TempSocketPath("broken");
  int lfd = httptest::ListenUnix(path);
  int copy = ::dup(lfd);
  auto first = std::async(std::launch::async, [&] { return srv.Serve(fd::Fd(lfd)); });
  EXPECT_EQ(httptest::RoundTrip(path, "GET", "/json").status, 200);
  ASSERT_EQ(::shutdown(copy, SHUT_RD), 0);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  errors::Error err = first.get();
  EXPECT_EQ(err.Text(), "the listener hung up");
  ::close(copy);

  std::filesystem::remove(path);
  int again = httptest::ListenUnix(path);
  auto second = std::async(std::launch::async, [&] { return srv.Serve(fd::Fd(again)); });
  EXPECT_EQ(httptest::RoundTrip(path, "GET", "/json").status, 200);
  srv.Close();
  EXPECT_EQ(second.get(), ErrServerClosed);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(ServerTest, CloseEndsServingAndOpenConnections) {
  TestServer srv(TestRouter().AsHandler(), {}, "close");
  int fd = srv.Dial();
  SendAll(fd, "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string acc;
  ReadUntil(fd, "\r\n\r\n", &acc);
  EXPECT_EQ(srv.Stop(), ErrServerClosed);
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
}

TEST(ServerTest, DetectContentType) {
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x1f\x8b\x08\x00", 4)), "application/octet-stream");
}

}  // namespace
}  // namespace httpserver
