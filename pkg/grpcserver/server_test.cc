#include "pkg/grpcserver/server.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <thread>

#include <gtest/gtest.h>

#include "test/task/threads.h"
#include "test/grpc/client.h"
#include "verify/verify.h"

namespace grpcserver {
namespace {

using namespace std::chrono_literals;

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 64), 0);
  return fd;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (a few seconds at most) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A raw HTTP/2 client for what a well-behaved gRPC client never sends.
struct RawAnswer {
  std::map<std::string, std::string> headers;  // response headers and trailers together
  std::string body;
  bool closed = false;
};

RawAnswer RawCall(const std::string& socketPath, const std::string& path, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
  RawAnswer ans;
  int fd = Connect(socketPath);
  struct Ctx {
    int fd;
    RawAnswer* ans;
    const std::string* body;
    size_t off = 0;
  } ctx{fd, &ans, &body};
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(
      cbs, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
        return ::send(static_cast<Ctx*>(u)->fd, d, n, MSG_NOSIGNAL);
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl, uint8_t,
              void* u) -> int {
        static_cast<Ctx*>(u)->ans->headers[std::string(reinterpret_cast<const char*>(n), nl)] =
            std::string(reinterpret_cast<const char*>(v), vl);
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t n, void* u) -> int {
        static_cast<Ctx*>(u)->ans->body.append(reinterpret_cast<const char*>(d), n);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t, uint32_t, void* u) -> int {
    static_cast<Ctx*>(u)->ans->closed = true;
    return 0;
  });
  nghttp2_session* s;
  nghttp2_session_client_new(&s, cbs, &ctx);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::vector<std::pair<std::string, std::string>> h = {
      {":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", path}};
  bool typed = false;
  for (auto& [k, v] : extra) typed |= k == "content-type";
  if (!typed) h.emplace_back("content-type", "application/grpc");
  h.insert(h.end(), extra.begin(), extra.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : h) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  prd.source.ptr = &ctx;
  prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                         void*) -> ssize_t {
    auto* c = static_cast<Ctx*>(src->ptr);
    size_t n = std::min(len, c->body->size() - c->off);
    std::memcpy(buf, c->body->data() + c->off, n);
    c->off += n;
    if (c->off == c->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), &prd, nullptr);
  uint8_t buf[16384];
  while (!ans.closed) {
    if (nghttp2_session_send(s) != 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || nghttp2_session_mem_recv(s, buf, static_cast<size_t>(n)) < 0) break;
  }
  nghttp2_session_del(s);
  ::close(fd);
  return ans;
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
    fdsBefore_ = OpenFds();
    server_ = std::make_unique<Server>(Options{.errorLog = [this](const std::string& t) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.push_back(t);
    }});
    ServiceDesc desc{"test.Echo", {}, "test.proto"};
    auto add = [&](const char* name, Handler h) { desc.methods.push_back({name, std::move(h)}); };
    add("Echo", [](const CallContext& ctx, std::string_view req) {
      EXPECT_EQ(ctx.method, "/test.Echo/Echo");
      return std::make_pair(std::string(req), errors::Error());
    });
    add("Size", [](const CallContext&, std::string_view req) {
      return std::make_pair(std::to_string(req.size()), errors::Error());
    });
    add("Fail", [](const CallContext&, std::string_view) {
      return std::make_pair(std::string("ignored"), errors::New("it failed: 100% sure\nline two \xC3\xA9"));
    });
    add("NotFound", [](const CallContext&, std::string_view) {
      return std::make_pair(std::string(), StatusError(Code::NotFound, "no such thing"));
    });
    add("Abort", [](const CallContext&, std::string_view) -> errors::Result<std::string> {
      verify::Cond(false, "broken %s", "invariant");
      return {};
    });
    add("Barrier", [this](const CallContext&, std::string_view) {
      std::unique_lock<std::mutex> l(mu_);
      ++arrived_;
      cv_.notify_all();
      bool all = cv_.wait_for(l, 20s, [this] { return arrived_ >= barrier_; });
      return std::make_pair(std::string(all ? "all" : "timeout"), errors::Error());
    });
    add("Slow", [this](const CallContext&, std::string_view) {
      started_++;
      std::this_thread::sleep_for(1500ms);
      finished_++;
      return std::make_pair(std::string("late"), errors::Error());
    });
    server_->RegisterService(desc);
    int lfd = Listen(sock_);
    serving_ = std::thread([this, lfd] { serveErr_ = server_->Serve(lfd); });
  }

  void TearDown() override {
    server_->Stop();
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
  int fdsBefore_ = 0;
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
  barrier_ = 50;
  auto r = Call("/test.Echo/Barrier", "", {.count = 50});
  ASSERT_EQ(r.size(), 50u);
  for (const auto& c : r) {
    EXPECT_EQ(c.code, 0) << c.details;
    EXPECT_EQ(c.answer, "all");  // every call waited for all others: they ran at once
  }
}

TEST_F(ServerTest, CallsOutliveClientsThatGoAway) {
  // A deadline (the client resets the stream) and a client that exits (the connection closes).
  auto r = Call("/test.Echo/Slow", "", {.timeout = 0.3});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 4);  // DEADLINE_EXCEEDED, seen by the client alone
  Call("/test.Echo/Slow", "", {.count = 3, .exitAfter = 0.3});
  EXPECT_TRUE(Eventually([&] { return started_ == 4; }));
  // Meanwhile the server keeps serving.
  auto ok = Call("/test.Echo/Echo", "next");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].answer, "next");
  // Every call runs to its end; nothing stays behind once the answers are dropped (the listener and
  // the serving loop's wake-up fd remain).
  EXPECT_TRUE(Eventually([&] { return finished_ == 4; }));
  EXPECT_TRUE(Eventually([&] { return OpenFds() == fdsBefore_ + 2; })) << OpenFds() << " vs " << fdsBefore_;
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

TEST_F(ServerTest, RunningOutOfThreadsFailsOnlyTheCallThatNeededOne) {
  {
    tasktest::ThreadsRunOut out(1);  // the connection's thread, then none for the call
    auto r = Call("/test.Echo/Echo", "x");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 8);
    EXPECT_EQ(r[0].details, "grpc: cannot start the call: failed to start a thread: resource temporarily unavailable");
  }
  {
    tasktest::ThreadsRunOut none(0);  // not even the connection's
    auto r = Call("/test.Echo/Echo", "x", {.timeout = 2});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 14);  // UNAVAILABLE: the connection was closed at once
  }
  auto ok = Call("/test.Echo/Echo", "again");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].answer, "again");
  std::lock_guard<std::mutex> l(mu_);
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back(), "grpc: cannot serve a connection: failed to start a thread: resource temporarily unavailable");
}

TEST_F(ServerTest, StopEndsServingAndRefusesToServeAgain) {
  auto r = Call("/test.Echo/Echo", "x");
  ASSERT_EQ(r.size(), 1u);
  server_->Stop();
  serving_.join();
  EXPECT_FALSE(serveErr_);
  int lfd = Listen((dir_ / "again.sock").string());
  EXPECT_EQ(server_->Serve(lfd), ErrServerStopped);
  serving_ = std::thread([] {});
}

TEST(Serve, AcceptFailureEndsServingWithTheError) {
  Server s;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // never listening: accept fails with EINVAL
  errors::Error err = s.Serve(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "accept: invalid argument");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the listener was closed
}

TEST(Status, OfErrors) {
  EXPECT_EQ(StatusOf({}).code, Code::OK);
  Status unknown = StatusOf(errors::Annotate(errors::New("cause"), "wrapped"));
  EXPECT_EQ(unknown.code, Code::Unknown);
  EXPECT_EQ(unknown.message, "wrapped: cause");
  Status internal = StatusOf(UnmarshalError(errors::New("proto: bad")));
  EXPECT_EQ(internal.code, Code::Internal);
  EXPECT_EQ(internal.message, "grpc: error unmarshalling request: proto: bad");
}

}  // namespace
}  // namespace grpcserver
