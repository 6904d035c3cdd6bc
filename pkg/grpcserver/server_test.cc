#include "pkg/grpcserver/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/grpcserver/internal/stats.h"
#include "pkg/listener/listener.h"
#include "test/grpc/client.h"
#include "test/grpc/h2client.h"
#include "test/task/threads.h"
#include "test/unixsock/unixsock.h"
#include "verify/verify.h"

namespace grpcserver {
namespace {

using namespace std::chrono_literals;

int Listen(const std::string& path) {
  auto [fd, err] = listener::Unix(path, 128);
  EXPECT_FALSE(err) << err.Text();
  return fd.Release();
}

int Connect(const std::string& path) {
  int fd = unixsocktest::Dial(path);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  return fd;
}

int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits until pred holds. What it waits for (calls that end, connections accepted or closed) the
// server bounds itself; the limit only ends a wait that would never end, on however loaded a machine.
template <class Pred>
bool Eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 120s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One call on a connection of its own, as a raw HTTP/2 client sends it.
struct RawAnswer {
  std::map<std::string, std::string> headers;  // response headers and trailers together
  std::string body;
  bool closed = false;
};

RawAnswer RawCall(const std::string& socketPath, const std::string& path, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
  grpctest::H2Client c(socketPath);
  std::int32_t id = c.Submit(path, body, true, false, std::move(extra));
  c.PumpUntil([&] { return c.streams[id].closed; });
  return {c.streams[id].headers, c.streams[id].body, c.streams[id].closed};
}

std::string Framed(const std::string& msg, uint8_t flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  uint32_t n = static_cast<uint32_t>(msg.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out + msg;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("grpcserver_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    sock_ = (dir_ / "s.sock").string();
    std::filesystem::remove(sock_);
    server_ = std::make_unique<Server>(Options{.errorLog = [this](const std::string& t) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.push_back(t);
    }});
    ServiceDesc desc{"test.Echo", {}, "test.proto"};
    auto add = [&](const char* name, Handler h) { desc.methods.push_back({name, std::move(h)}); };
    add("Echo", [](const CallContext& ctx, std::string_view req) {
      EXPECT_EQ(ctx.method, "/test.Echo/Echo");
      return errors::Result(std::string(req), errors::Error());
    });
    add("Size", [](const CallContext&, std::string_view req) {
      return errors::Result(std::to_string(req.size()), errors::Error());
    });
    add("Fail", [](const CallContext&, std::string_view) {
      return errors::Result(std::string("ignored"), errors::New("it failed: 100% sure\nline two \xC3\xA9"));
    });
    add("NotFound", [](const CallContext&, std::string_view) {
      return errors::Result(std::string(), StatusError(Code::NotFound, "no such thing"));
    });
    add("Abort", [](const CallContext&, std::string_view) -> errors::Result<std::string> {
      verify::Cond(false, "broken %s", "invariant");
      return {{}, {}};
    });
    add("Barrier", [this](const CallContext&, std::string_view) {
      std::unique_lock<std::mutex> l(mu_);
      ++arrived_;
      cv_.notify_all();
      bool all = cv_.wait_for(l, 20s, [this] { return arrived_ >= barrier_; });
      return errors::Result(std::string(all ? "all" : "timeout"), errors::Error());
    });
    add("Slow", [this](const CallContext&, std::string_view) {
      started_++;
      std::this_thread::sleep_for(1500ms);
      finished_++;
      return errors::Result(std::string("late"), errors::Error());
    });
    server_->RegisterService(desc);
    int lfd = Listen(sock_);
    serving_ = std::thread([this, lfd] { serveErr_ = server_->Serve(fd::Fd(lfd)); });
  }

  void TearDown() override {
    server_->Close();
    serving_.join();
    EXPECT_FALSE(serveErr_) << serveErr_.Text();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::vector<grpctest::CallResult> Call(const std::string& method, const std::string& req,
                                         grpctest::CallOptions o = {}) {
    return grpctest::Call(sock_, method, req, o);
  }

  std::filesystem::path dir_;
  std::string sock_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  errors::Error serveErr_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, barrier_ = 0;
  std::atomic<int> started_{0}, finished_{0};
  std::vector<std::string> logs_;
};

TEST_F(ServerTest, RoutesAndAnswersWithStatusesAndTexts) {
  struct Case {
    std::string method, request;
    int code;
    std::string details, answer;
  } cases[] = {
      {"/test.Echo/Echo", "hello\0world", 0, "", "hello"},
      {"/test.Echo/Echo", "", 0, "", ""},
      {"/test.Echo/Fail", "x", 2, "it failed: 100% sure\nline two \xC3\xA9", ""},
      {"/test.Echo/NotFound", "x", 5, "no such thing", ""},
      {"/test.Echo/Abort", "x", 13, "grpc: the call aborted", ""},
      {"/nope.Svc/Echo", "x", 12, "unknown service nope.Svc", ""},
      {"/test.Echo/Nope", "x", 12, "unknown method Nope for service test.Echo", ""},
      {"/test.Echo", "x", 12, "malformed method name: \"/test.Echo\"", ""},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.request);
    ASSERT_EQ(r.size(), 1u) << c.method;
    EXPECT_EQ(r[0].code, c.code) << c.method;
    EXPECT_EQ(r[0].details, c.details) << c.method;
    EXPECT_EQ(r[0].answer, c.answer) << c.method;
  }
  std::lock_guard<std::mutex> l(mu_);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "grpc: call /test.Echo/Abort aborted: broken invariant");
}

TEST_F(ServerTest, MessageSizeLimit) {
  auto atLimit = Call("/test.Echo/Size", "", {.size = 4 << 20});
  ASSERT_EQ(atLimit.size(), 1u);
  EXPECT_EQ(atLimit[0].code, 0) << atLimit[0].details;
  EXPECT_EQ(atLimit[0].answer, "4194304");

  auto over = Call("/test.Echo/Size", "", {.size = 5 << 20});
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].code, 8);
  EXPECT_EQ(over[0].details, "grpc: received message larger than max (5242880 vs. 4194304)");

  // A large answer crosses many frames and flow-control windows.
  auto big = Call("/test.Echo/Echo", "", {.size = 3 << 20});
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].code, 0) << big[0].details;
  EXPECT_EQ(big[0].answer, std::string(3 << 20, '\0'));

  auto after = Call("/test.Echo/Echo", "still here");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].answer, "still here");
}

TEST_F(ServerTest, FiftyConcurrentCallsOnOneConnection) {
  {
    std::lock_guard<std::mutex> l(mu_);
    barrier_ = 50;
  }
  auto r = Call("/test.Echo/Barrier", "", {.count = 50});
  ASSERT_EQ(r.size(), 50u);
  for (const auto& c : r) {
    EXPECT_EQ(c.code, 0) << c.details;
    EXPECT_EQ(c.answer, "all");  // every call waited for all others: they ran at once
  }
}

TEST_F(ServerTest, CallsOutliveClientsThatGoAway) {
  // A client that gives up (it resets the stream as soon as its request has gone, as at a
  // deadline) and a client that goes away while its calls run (the connection closes). Raw clients,
  // so that the requests surely arrive before the clients give up, however loaded the machine.
  ASSERT_EQ(Call("/test.Echo/Echo", "up").size(), 1u);
  const int serving = OpenFds();  // the listener and the serving loop's own descriptors
  {
    grpctest::H2Client c(sock_);
    c.Submit("/test.Echo/Slow", Framed(""), true, true);
    ASSERT_TRUE(c.PumpUntil([&] { return started_ == 1; }));
  }
  {
    grpctest::H2Client c(sock_);
    for (int i = 0; i < 3; ++i) c.Submit("/test.Echo/Slow", Framed(""));
    ASSERT_TRUE(c.PumpUntil([&] { return started_ == 4; }));
  }
  // Meanwhile the server keeps serving.
  auto ok = Call("/test.Echo/Echo", "next");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].answer, "next");
  // Every call runs to its end; nothing stays behind once the answers are dropped.
  EXPECT_TRUE(Eventually([&] { return finished_ == 4; }));
  EXPECT_TRUE(Eventually([&] { return OpenFds() == serving; })) << OpenFds() << " vs " << serving;
}

TEST_F(ServerTest, FramingFaults) {
  struct Case {
    const char* name;
    std::string path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string status, message;
  } cases[] = {
      {"compressed without encoding", "/test.Echo/Echo", Framed("abc", 1), {}, "13",
       "grpc: compressed flag set with identity or empty encoding"},
      {"compressed as identity", "/test.Echo/Echo", Framed("abc", 1), {{"grpc-encoding", "identity"}}, "13",
       "grpc: compressed flag set with identity or empty encoding"},
      {"compressed with gzip", "/test.Echo/Echo", Framed("abc", 1), {{"grpc-encoding", "gzip"}}, "12",
       "grpc: Decompressor is not installed for grpc-encoding \"gzip\""},
      {"unknown payload format", "/test.Echo/Echo", Framed("abc", 7), {}, "13", "grpc: received unexpected payload format 7"},
      {"no message", "/test.Echo/Echo", "", {}, "13", "grpc: no request message in a unary call"},
      {"cut short", "/test.Echo/Echo", Framed("abcdef").substr(0, 8), {}, "13", "grpc: request message cut short"},
      {"two messages", "/test.Echo/Echo", Framed("a") + Framed("b"), {}, "13", "grpc: more than one request message in a unary call"},
      {"wrong content type", "/test.Echo/Echo", Framed("a"), {{"content-type", "text/plain"}}, "3",
       "invalid gRPC request content-type \"text/plain\""},
      // Status messages travel percent-encoded.
      {"failure text", "/test.Echo/Fail", Framed("x"), {}, "2", "it failed: 100%25 sure%0Aline two %C3%A9"},
  };
  for (const Case& c : cases) {
    RawAnswer a = RawCall(sock_, c.path, c.body, c.headers);
    EXPECT_TRUE(a.closed) << c.name;
    EXPECT_EQ(a.headers["grpc-status"], c.status) << c.name;
    EXPECT_EQ(a.headers["grpc-message"], c.message) << c.name;
    EXPECT_EQ(a.body, "") << c.name;
  }
  // Headers over the advertised list size: the stream is reset, unanswered.
  RawAnswer big = RawCall(sock_, "/test.Echo/Echo", Framed("a"), {{"x-big", std::string(20000, 'x')}});
  EXPECT_TRUE(big.closed);
  EXPECT_EQ(big.headers.count("grpc-status"), 0u);

  // A good call on the raw path: the answer is framed, the status a trailer.
  RawAnswer ok = RawCall(sock_, "/test.Echo/Echo", Framed("hi"));
  EXPECT_EQ(ok.headers[":status"], "200");
  EXPECT_EQ(ok.headers["content-type"], "application/grpc");
  EXPECT_EQ(ok.headers["grpc-status"], "0");
  EXPECT_EQ(ok.body, Framed("hi"));
}

TEST_F(ServerTest, CloseEndsServingAndRefusesToServeAgain) {
  auto r = Call("/test.Echo/Echo", "x");
  ASSERT_EQ(r.size(), 1u);
  server_->Close();
  serving_.join();
  EXPECT_FALSE(serveErr_);
  int lfd = Listen((dir_ / "again.sock").string());
  EXPECT_EQ(server_->Serve(fd::Fd(lfd)), ErrServerClosed);
  serving_ = std::thread([] {});
}

// Calls that wait until the test lets them go, counting how many are inside at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most = 0, entered = 0;

  Handler handler() {
    return [this](const CallContext&, std::string_view) {
      std::unique_lock<std::mutex> l(mu);
      ++entered;
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait(l, [this] { return open; });
      --inside;
      return errors::Result(std::string("done"), errors::Error());
    };
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> l(mu);
    return entered;
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 30s, [&] { return entered >= n; });
  }
};

// A server of its own options, with a waiting method and one that fails with a given text, served
// on a fresh socket until the end of the test. Options are set before it serves.
struct Running {
  explicit Running(Options opts = {}, std::string failText = "") : server(std::move(opts)) {
    path = std::filesystem::temp_directory_path() /
           ("grpcserver_run." + std::to_string(::getpid()) + "." + std::to_string(seq++) + ".sock");
    std::filesystem::remove(path);
    ServiceDesc desc{"test.Run", {}, "test.proto"};
    desc.methods.push_back({"Wait", gate.handler()});
    // Takes a place among the waiting calls, then waits at the gate.
    desc.methods.push_back(
        {"Long", [this](const CallContext& ctx, std::string_view req) -> errors::Result<std::string> {
           if (errors::Error err = ctx.Waits()) return {"", err};
           return gate.handler()(ctx, req);
         }});
    desc.methods.push_back({"Fail", [failText](const CallContext&, std::string_view) {
                              return errors::Result(std::string(), errors::New(failText));
                            }});
    desc.methods.push_back({"Echo", [](const CallContext&, std::string_view req) {
                              return errors::Result(std::string(req), errors::Error());
                            }});
    server.RegisterService(desc);
    int lfd = Listen(path);
    serving = std::thread([this, lfd] { EXPECT_FALSE(server.Serve(fd::Fd(lfd))); });
  }
  ~Running() {
    gate.Open();
    server.Close();
    serving.join();
    // Calls outlive the server's close: the gate goes once they have all returned.
    EXPECT_TRUE(Eventually([&] { return internal::ServerStats::Of(server).calls == 0; }));
    std::filesystem::remove(path);
  }
  static inline int seq = 0;
  Gate gate;
  Server server;
  std::string path;
  std::thread serving;
};

int Threads() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A failure text far beyond any header limit is answered, cut where a character begins.
TEST(Bounds, LongStatusTextIsCut) {
  std::string text;
  while (text.size() < (1 << 20)) text += "pod \xC3\xA9t\xC3\xA9 100% ";
  Running r({}, text);
  auto got = grpctest::Call(r.path, "/test.Run/Fail", "x", {.timeout = 20});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 2);  // UNKNOWN, as for any failure
  ASSERT_GT(got[0].details.size(), 1000u);
  EXPECT_LT(got[0].details.size(), 4096u);
  EXPECT_EQ(got[0].details, text.substr(0, got[0].details.size()));
  EXPECT_TRUE(text.substr(got[0].details.size()).starts_with("\xC3\xA9") ||
              (static_cast<unsigned char>(text[got[0].details.size()]) & 0xC0) != 0x80);
  // The connection and server go on.
  auto ok = grpctest::Call(r.path, "/test.Run/Echo", "after");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].answer, "after");
}

// Calls reset right after their request free their stream slots at once; what keeps running
// after a reset is held by the server's bound of calls, and the connection goes on taking calls.
TEST(Bounds, ResetCallsFreeTheirStreamSlots) {
  Options o;
  o.maxConcurrentCalls = 150;
  Running r(o);
  grpctest::H2Client c(r.path);
  const int n = 1000;
  for (int i = 0; i < n; ++i) c.Submit("/test.Run/Wait", Framed("x"), true, true);
  ASSERT_TRUE(c.PumpUntil([&] {
    int closed = 0;
    for (auto& [id, st] : c.streams) closed += st.closed;
    return closed == n;
  }));
  ASSERT_TRUE(c.Settle());
  ASSERT_TRUE(r.gate.WaitEntered(150));
  {
    std::lock_guard<std::mutex> l(r.gate.mu);
    EXPECT_EQ(r.gate.most, 150);
    EXPECT_EQ(r.gate.entered, 150);
  }
  // The connection is answered, not refused: the server is at its bound of calls.
  std::int32_t full = c.Submit("/test.Run/Echo", Framed("full"));
  ASSERT_TRUE(c.PumpUntil([&] { return c.streams[full].closed; }));
  EXPECT_EQ(c.streams[full].error, 0u);
  EXPECT_EQ(c.streams[full].headers["grpc-status"], "8");
  EXPECT_EQ(c.streams[full].headers["grpc-message"], "grpc: the server runs 150 calls already");
  r.gate.Open();
  EXPECT_TRUE(Eventually([&] { return internal::ServerStats::Of(r.server).calls == 0; }));
  std::int32_t id = c.Submit("/test.Run/Echo", Framed("again"));
  ASSERT_TRUE(c.PumpUntil([&] { return c.streams[id].closed; }));
  EXPECT_EQ(c.streams[id].headers["grpc-status"], "0");
}

// Calls that say they wait leave the share of quick calls for a share of their own, bounded in
// calls and request bytes: beyond it they are refused at once, and quick calls still run.
TEST(Bounds, WaitingCallsHaveAShareOfTheirOwn) {
  Options o;
  o.maxConcurrentCalls = 10;  // a call counts there until it says it waits
  o.maxWaitingCalls = 6;
  Running r(o);
  grpctest::H2Client c(r.path);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(c.Submit("/test.Run/Long", Framed("x")));
  ASSERT_TRUE(c.PumpUntil([&] {
    int closed = 0;
    for (std::int32_t id : ids) closed += c.streams[id].closed;
    return closed == 4 && r.gate.Entered() == 6;
  }));
  for (std::int32_t id : ids) {
    if (!c.streams[id].closed) continue;
    EXPECT_EQ(c.streams[id].headers["grpc-status"], "8");
    EXPECT_EQ(c.streams[id].headers["grpc-message"], "grpc: the server has 6 waiting calls already");
  }
  auto stats = internal::ServerStats::Of(r.server);
  EXPECT_EQ(stats.waiting, 6u);
  EXPECT_EQ(stats.calls, 6u);
  // The other share is all free: as many other calls as it holds run beside the waiting ones.
  grpctest::H2Client other(r.path);
  std::vector<std::int32_t> held;
  for (int i = 0; i < 10; ++i) held.push_back(other.Submit("/test.Run/Wait", Framed("x")));
  ASSERT_TRUE(other.PumpUntil([&] { return r.gate.Entered() == 16; }));
  EXPECT_EQ(internal::ServerStats::Of(r.server).calls, 16u);
  r.gate.Open();
  ASSERT_TRUE(other.PumpUntil([&] {
    for (std::int32_t id : held)
      if (!other.streams[id].closed) return false;
    return true;
  }));
  for (std::int32_t id : held) EXPECT_EQ(other.streams[id].headers["grpc-status"], "0");
  ASSERT_TRUE(c.PumpUntil([&] {
    for (std::int32_t id : ids)
      if (!c.streams[id].closed) return false;
    return true;
  }));
  EXPECT_TRUE(Eventually([&] { return internal::ServerStats::Of(r.server).calls == 0; }));
  EXPECT_EQ(internal::ServerStats::Of(r.server).waiting, 0u);
}

// The waiting share's bytes: a request larger than the bound waits when no other call does, and
// keeps a smaller one out until it has returned.
TEST(Bounds, WaitingCallsAreBoundedInRequestBytes) {
  Options o;
  o.maxWaitingBytes = 100;
  Running r(o);
  grpctest::H2Client c(r.path);
  std::int32_t big = c.Submit("/test.Run/Long", Framed(std::string(150, 'b')));
  ASSERT_TRUE(c.PumpUntil([&] { return r.gate.Entered() == 1; }));
  std::int32_t small = c.Submit("/test.Run/Long", Framed("s"));
  ASSERT_TRUE(c.PumpUntil([&] { return c.streams[small].closed; }));
  EXPECT_EQ(c.streams[small].headers["grpc-status"], "8");
  EXPECT_EQ(c.streams[small].headers["grpc-message"], "grpc: the server has 1 waiting calls already");
  r.gate.Open();
  ASSERT_TRUE(c.PumpUntil([&] { return c.streams[big].closed; }));
  EXPECT_EQ(c.streams[big].headers["grpc-status"], "0");
  EXPECT_TRUE(Eventually([&] { return internal::ServerStats::Of(r.server).calls == 0; }));
  auto again = grpctest::Call(r.path, "/test.Run/Long", std::string(150, 'a'), {.timeout = 20});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].code, 0) << again[0].details;
}

// Over all connections the server runs at most its bound of calls; the rest are answered at once.
TEST(Bounds, TheServerBoundsItsCallsOverAllConnections) {
  Options o;
  o.maxConcurrentCalls = 150;
  Running r(o);
  std::vector<std::unique_ptr<grpctest::H2Client>> clients;
  for (int k = 0; k < 4; ++k) {
    clients.push_back(std::make_unique<grpctest::H2Client>(r.path));
    // The preface goes now: the clients are pumped one after the other, which may take longer
    // than the server waits for a preface on a loaded machine.
    ASSERT_TRUE(clients[k]->Settle());
    for (int i = 0; i < 100; ++i) clients[k]->Submit("/test.Run/Wait", Framed("x"), true, true);
  }
  for (int k = 0; k < 4; ++k) {
    grpctest::H2Client& c = *clients[k];
    ASSERT_TRUE(c.PumpUntil([&] {
      int closed = 0;
      for (auto& [id, st] : c.streams) closed += st.closed;
      return closed == 100;
    }));
    ASSERT_TRUE(c.Settle());
  }
  ASSERT_TRUE(r.gate.WaitEntered(150));
  // Answers to the refused calls may race with the clients' resets: count the calls that ran.
  {
    std::lock_guard<std::mutex> l(r.gate.mu);
    EXPECT_EQ(r.gate.most, 150);
    EXPECT_EQ(r.gate.entered, 150);
  }
  // A real client at the bound is told so at once.
  auto got = grpctest::Call(r.path, "/test.Run/Wait", "x", {.timeout = 20});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 8);
  EXPECT_EQ(got[0].details, "grpc: the server runs 150 calls already");
}

// A connection holds at most its window of request bytes that no call has taken yet, however many
// streams send large messages without finishing them; streams that do finish get through.
TEST(Bounds, HeldRequestBytesAreBounded) {
  Running r;
  {
    grpctest::H2Client c(r.path);
    ASSERT_TRUE(c.Settle());
    const std::size_t max = 4 << 20;
    auto body = std::make_shared<const std::string>(Framed(std::string(max, 'm')).substr(0, max + 5 - 17));
    for (int i = 0; i < 100; ++i) c.Submit("/test.Run/Echo", body, false);
    // The client sends until the windows stop it; the server has taken in what they allowed once
    // the held bytes stay the same over a round trip.
    std::size_t held = 0;
    for (std::size_t last = 1; held != last;) {
      last = held;
      ASSERT_TRUE(c.PumpUntil([&] { return !c.WantsToSend(); }));
      ASSERT_TRUE(c.Settle());
      held = internal::ServerStats::Of(r.server).heldBytes;
    }
    EXPECT_GT(held, max);               // the test did fill the windows
    EXPECT_LT(held, max + (8u << 20));  // one message and a few MiB
  }
  EXPECT_TRUE(Eventually([&] { return internal::ServerStats::Of(r.server).heldBytes == 0; }));
  // Large messages sent at once on one connection all get their turn.
  auto big = grpctest::Call(r.path, "/test.Run/Echo", "", {.count = 6, .size = 3 << 20});
  ASSERT_EQ(big.size(), 6u);
  for (const auto& b : big) {
    EXPECT_EQ(b.code, 0) << b.details;
    EXPECT_EQ(b.answer.size(), std::size_t{3 << 20});
  }
}

// A large request's stream is opened to the whole message once the message has its room: a few
// window updates, not one per half window (a round trip each on a slow link).
TEST(Bounds, LargeRequestsTakeFewWindowUpdates) {
  Running r;
  grpctest::H2Client c(r.path);
  ASSERT_TRUE(c.Settle());
  auto updates = [&](std::int32_t id) { return c.received[{NGHTTP2_WINDOW_UPDATE, id}]; };
  const int connectionUpdates = updates(0);
  const std::string msg(3 << 20, 'w');
  for (int i = 0; i < 2; ++i) {  // the second on a connection whose window has been used
    std::int32_t id = c.Submit("/test.Run/Echo", Framed(msg));
    ASSERT_TRUE(c.PumpUntil([&] { return c.streams[id].closed; }));
    EXPECT_EQ(c.streams[id].headers["grpc-status"], "0");
    EXPECT_EQ(c.streams[id].body, Framed(msg));
    EXPECT_LE(updates(id), 2) << "call " << i;
  }
  EXPECT_LE(updates(0) - connectionUpdates, 2);
}

// A peer that connects and closes without a word costs no HTTP/2 session; one that speaks does.
TEST(Bounds, ConnectionsClosedBeforeTheirPrefaceBuildNoSession) {
  Running r;
  ASSERT_EQ(grpctest::Call(r.path, "/test.Run/Echo", "x").size(), 1u);  // the loop is up
  const int fdsBefore = OpenFds();
  const std::size_t sessions = internal::ServerStats::Of(r.server).sessions;
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(Connect(r.path));
  // Accepted (a descriptor on both sides) before they close, so the server sees each close.
  ASSERT_TRUE(Eventually([&] { return OpenFds() >= fdsBefore + 400; })) << OpenFds() - fdsBefore;
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(Eventually([&] { return OpenFds() <= fdsBefore; })) << OpenFds() - fdsBefore;
  EXPECT_EQ(internal::ServerStats::Of(r.server).sessions, sessions);
  grpctest::H2Client talking(r.path);
  ASSERT_TRUE(talking.Settle());
  // At least one: a session that has only spoken of the connection may be let go and rebuilt.
  EXPECT_GT(internal::ServerStats::Of(r.server).sessions, sessions);
}

// Idle connections wait in the serving loop without threads of their own.
TEST(Bounds, IdleConnectionsHoldNoThreads) {
  Options o;
  o.prefaceTimeout = std::chrono::hours(1);
  Running r(o);
  ASSERT_EQ(grpctest::Call(r.path, "/test.Run/Echo", "x").size(), 1u);  // the loop is up
  const int threadsBefore = Threads();
  const int fdsBefore = OpenFds();
  std::vector<int> silent;
  for (int i = 0; i < 5000; ++i) silent.push_back(Connect(r.path));
  // Every connection has been accepted: a descriptor on both sides.
  EXPECT_TRUE(Eventually([&] { return OpenFds() >= fdsBefore + 10000; })) << OpenFds() - fdsBefore;
  EXPECT_LE(Threads(), threadsBefore + 2);
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return OpenFds() <= fdsBefore; })) << OpenFds() - fdsBefore;
}

// A connection that has not sent its preface by the limit is closed; one that did stays.
TEST(Bounds, ConnectionsWithoutPrefaceAreClosed) {
  Options o;
  o.prefaceTimeout = 300ms;
  Running r(o);
  grpctest::H2Client talking(r.path);
  ASSERT_TRUE(talking.Settle());
  int silent = Connect(r.path);
  int partial = Connect(r.path);
  ASSERT_EQ(::send(partial, "PRI * HTTP/2.0\r\n", 16, 0), 16);
  for (int fd : {silent, partial}) {
    std::string got;
    char buf[256];
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
    EXPECT_EQ(n, 0);  // closed by the server, not by the receive limit
    // The server's settings go to a peer that has begun its preface.
    EXPECT_EQ(got.empty(), fd == silent);
    ::close(fd);
  }
  std::int32_t id = talking.Submit("/test.Run/Echo", Framed("still"));
  ASSERT_TRUE(talking.PumpUntil([&] { return talking.streams[id].closed; }));
  EXPECT_EQ(talking.streams[id].headers["grpc-status"], "0");
}

// A connection that has only exchanged settings and pings, and then waited, still keeps what its
// peer asked for when a call comes: answer frames within a stream window of 16 bytes, no headers
// indexed beyond a header table of none, and nothing sent twice (a second acknowledgement of the
// client's settings ends the client's session).
TEST(Bounds, ConnectionSettingsOutlastIdleTime) {
  Running r;
  grpctest::H2Client c(r.path, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16}, {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Settle());
  const std::string msg(1000, 'a');
  for (int i = 0; i < 2; ++i) {
    std::int32_t id = c.Submit("/test.Run/Echo", Framed(msg));
    ASSERT_TRUE(c.PumpUntil([&] { return c.streams[id].closed; }));
    EXPECT_EQ(c.streams[id].error, 0u);
    EXPECT_EQ(c.streams[id].headers["grpc-status"], "0");
    EXPECT_EQ(c.streams[id].body, Framed(msg));
  }
}

// Running out of threads fails the call that needed one, and nothing else. The thread hook is in
// place before the server serves and restored after it has closed.
TEST(Bounds, RunningOutOfThreadsFailsOnlyTheCallThatNeededOne) {
  {
    tasktest::ThreadsRunOut none(0);
    Running r;
    auto got = grpctest::Call(r.path, "/test.Run/Echo", "x");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 8);
    EXPECT_EQ(got[0].details,
              "grpc: cannot start the call: failed to start a thread: resource temporarily unavailable");
    auto again = grpctest::Call(r.path, "/test.Run/Echo", "x");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].code, 8);
  }
  Running r;
  auto ok = grpctest::Call(r.path, "/test.Run/Echo", "again");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].answer, "again");
}

TEST(Serve, AcceptFailureEndsServingAndTheServerServesAgain) {
  Server s;
  ServiceDesc desc{"test.Run", {}, "test.proto"};
  desc.methods.push_back({"Echo", [](const CallContext&, std::string_view req) {
                            return errors::Result(std::string(req), errors::Error());
                          }});
  s.RegisterService(desc);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // never listening: accept fails with EINVAL
  errors::Error err = s.Serve(fd::Fd(fd));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "accept: invalid argument");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the listener was closed

  std::string path =
      std::filesystem::temp_directory_path() / ("grpcserver_again." + std::to_string(::getpid()) + ".sock");
  std::filesystem::remove(path);
  int lfd = Listen(path);
  std::thread serving([&] { EXPECT_FALSE(s.Serve(fd::Fd(lfd))); });
  auto ok = grpctest::Call(path, "/test.Run/Echo", "again");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].answer, "again");
  s.Close();
  serving.join();
  std::filesystem::remove(path);
}

TEST(Status, OfErrors) {
  EXPECT_EQ(StatusOf({}).code, Code::OK);
  Status unknown = StatusOf(errors::Annotate(errors::New("cause"), "wrapped"));
  EXPECT_EQ(unknown.code, Code::Unknown);
  EXPECT_EQ(unknown.message, "wrapped: cause");
  Status internal = StatusOf(UnmarshalError(errors::New("proto: bad")));
  EXPECT_EQ(internal.code, Code::Internal);
  EXPECT_EQ(internal.message, "grpc: error unmarshalling request: proto: bad");
  // A bounded message is the text's first bytes, the code kept.
  EXPECT_EQ(StatusOf(errors::Annotate(errors::New("cause"), "wrapped"), 10).message, "wrapped: c");
  Status cut = StatusOf(UnmarshalError(errors::New("proto: bad")), 4);
  EXPECT_EQ(cut.code, Code::Internal);
  EXPECT_EQ(cut.message, "grpc");
}

}  // namespace
}  // namespace grpcserver
