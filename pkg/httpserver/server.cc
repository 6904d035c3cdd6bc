#include "pkg/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/connloop/connloop.h"
#include "pkg/httpserver/internal/sniff.h"
#include "pkg/httpserver/internal/socket_stream.h"
#include "pkg/workers/workers.h"
#include "verify/verify.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

const errors::Error ErrServerClosed = errors::New("http: Server closed");

namespace {

constexpr std::size_t kMaxHeaderBytes = (1 << 20) + 4096;
// An unread request body up to this size is read and dropped so the connection can be reused.
constexpr std::size_t kMaxDrainBytes = 256 << 10;

errors::Error FromErrorCode(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errors::Errno(ec.value());
  return errors::Wrap({}, ec.message());
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string PeerText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "@";
}

}  // namespace

namespace detail {
class Conn;
}

// A connection waits in its serving loop, without a thread, until its peer sends. The loop's thread
// reads what came of a request's headers (a peer's hang-up closes the connection there); once the
// headers are whole, the request runs on a worker of the server's pool (the poller itself, counted
// as one, when it may block and the pool has room), and so do the requests the peer has already
// sent behind it. Then the connection waits in the loop again.
struct detail::ServerState {
  Handler handler;
  Options opts;
  std::unique_ptr<workers::Pool> pool;
  connloop::Group loops;  // one per running Serve
  std::mutex mu;
  bool closed = false;
  std::set<int> conns;  // every open connection, busy or idle

  void Log(const std::string& text) noexcept {
    try {
      if (opts.errorLog) {
        opts.errorLog(text);
      } else {
        std::fprintf(stderr, "%s\n", text.c_str());
      }
    } catch (...) {
    }
  }
  bool Closed() {
    std::lock_guard<std::mutex> l(mu);
    return closed;
  }
  // Called before a connection's socket is closed, so that Close never shuts down a reused fd.
  void Forget(int fd) {
    std::lock_guard<std::mutex> l(mu);
    conns.erase(fd);
  }
};

namespace {

using Parser = http::request_parser<http::buffer_body>;

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(detail::SocketStream& sock, int version, bool head, bool keepAlive)
      : sock_(sock), version_(version), head_(head), close_(!keepAlive) {}

  Header& header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  errors::Result<std::size_t> Write(std::string_view data) override {
    if (auto err = send(data)) return {0, err};
    return {data.size(), {}};
  }
  errors::Error Flush() override {
    if (broken_) return broken_;
    if (headerSent_) return {};
    if (status_ == 0) status_ = 200;
    std::string head = BuildHeader({}, false);
    return Send({asio::buffer(head)});
  }
  // Ends the answer after the handler returned.
  errors::Error Finish() {
    if (broken_) return broken_;
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!headerSent_) out = BuildHeader({}, true);
    if (declared_ >= 0 && static_cast<std::int64_t>(written_) < declared_) close_ = true;
    if (chunked_ && !noBody_) out += "0\r\n\r\n";
    if (out.empty()) return {};
    return Send({asio::buffer(out)});
  }
  bool MustClose() const { return close_ || broken_; }
  bool Started() const { return headerSent_; }

 private:
  std::string BuildHeader(std::string_view first, bool final) {
    headerSent_ = true;
    bool bodyAllowed = !(status_ < 200 || status_ == 204 || status_ == 304);
    noBody_ = head_ || !bodyAllowed;
    if (bodyAllowed && !h_.Has("Content-Type") && !first.empty()) h_.Set("Content-Type", DetectContentType(first));
    // An answer that ends before its first write has an empty body, unless the handler asked for
    // chunked transfer: then it is an empty chunked body.
    if (final && bodyAllowed && !h_.Has("Content-Length") && !h_.Has("Transfer-Encoding"))
      h_.Set("Content-Length", "0");
    if (h_.Has("Content-Length")) {
      h_.Del("Transfer-Encoding");
      try {
        declared_ = std::stoll(h_.Get("Content-Length"));
      } catch (...) {
        declared_ = -1;
        close_ = true;
      }
    } else if (bodyAllowed) {
      if (version_ >= 11) {
        chunked_ = true;
        h_.Set("Transfer-Encoding", "chunked");
      } else {
        close_ = true;  // the body ends where the connection does
        h_.Del("Transfer-Encoding");
      }
    }
    if (!h_.Has("Date")) h_.Set("Date", HTTPDate());
    if (close_) h_.Set("Connection", "close");
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " ";
    auto reason = http::obsolete_reason(http::int_to_status(status_));
    out += reason == "<unknown-status>" ? "status code " + std::to_string(status_) : std::string(reason);
    out += "\r\n";
    for (const auto& [k, v] : h_.Fields()) {
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k + ": " + v + "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Sends data with the status line and headers when they have not gone out yet.
  errors::Error send(std::string_view data) {
    if (broken_) return broken_;
    if (status_ == 0) status_ = 200;
    std::string head;
    if (!headerSent_) head = BuildHeader(data, false);
    if (noBody_ || data.empty()) return head.empty() ? errors::Error() : Send({asio::buffer(head)});
    written_ += data.size();
    if (!chunked_) return Send({asio::buffer(head), asio::buffer(data.data(), data.size())});
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return Send(
        {asio::buffer(head), asio::buffer(size, n), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)});
  }

  errors::Error Send(std::initializer_list<asio::const_buffer> bufs) {
    error_code ec;
    sock_.WriteAll(bufs, ec);
    if (ec) broken_ = FromErrorCode(ec);
    return broken_;
  }

  detail::SocketStream& sock_;
  Header h_;
  int status_ = 0;
  int version_;
  bool head_;
  bool close_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool noBody_ = false;
  std::int64_t declared_ = -1;
  std::size_t written_ = 0;
  errors::Error broken_;
};

}  // namespace

class detail::Conn : public connloop::Parked, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<detail::ServerState> st, std::shared_ptr<connloop::Loop> loop, fd::Fd sock, std::string remote)
      : st_(std::move(st)),
        loop_(std::move(loop)),
        sock_(std::move(sock)),
        stream_(sock_.get()),
        remote_(std::move(remote)),
        opened_(Clock::now()) {
    stream_.OnRefused([this] { st_->Log("http: too many requests wait for their peers; ending one from " + remote_); });
  }

  ~Conn() override {
    st_->Forget(sock_.get());
    ::shutdown(sock_.get(), SHUT_WR);
  }

  // Waits in the loop for the first request, until the header limit counted from the start.
  void Start() {
    NewRequest();
    Park();
  }

  // The peer sent something or hung up, or, expired, the header limit passed first: the
  // connection then ends. On the loop's thread or a poller; blocks only where MayBlock allows.
  void Ready(bool expired) override {
    if (expired) return;  // closes with its last holder
    try {
      if (ReadHeader() != Next::Serve) return;
    } catch (const std::exception& e) {
      st_->Log("http: error serving " + remote_ + ": " + e.what());
      return;
    }
    // On a poller that may block, the request is served here, within the pool's bounds.
    auto work = [self = shared_from_this()] { self->Work(); };
    if (auto err = st_->pool->RunHere(work, connloop::MayBlock))
      st_->Log("http: cannot serve " + remote_ + ": " + err.Text());
  }

 private:
  enum class Next { Serve, Wait, Close };

  // A fresh parser for the connection's next request. The first request's header limit counts
  // from the connection's start; a later one's from its first byte.
  void NewRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // "no limit" (boost::none) is mishandled by this Boost version for known lengths.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (first_) {
      headerDeadline_ = opened_ + st_->opts.headerTimeout;
    } else {
      headerDeadline_.reset();
    }
    first_ = false;
  }

  // Parks the connection until its peer sends (or the header limit passes); it ends when the
  // loop cannot take it.
  void Park() {
    if (loop_->Park(shared_from_this(), sock_.get(), EPOLLIN, headerDeadline_) || st_->Closed()) return;
    st_->Log("http: cannot wait for the next request of " + remote_ + "; closing the connection");
  }

  // Reads what the peer sent of the next request's headers without waiting: Wait parks the
  // connection for the rest.
  Next ReadHeader() {
    error_code ec;
    stream_.SetPool(nullptr);
    try {
      http::read_header(stream_, buf_, *parser_, ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;  // a single field beyond what the parser can hold
    } catch (const std::exception&) {
      ec = http::error::bad_field;
    }
    if (!ec) return Next::Serve;
    if (ec == asio::error::would_block) {
      if (!headerDeadline_ && (buf_.size() > 0 || parser_->got_some()))
        headerDeadline_ = Clock::now() + st_->opts.headerTimeout;
      if (headerDeadline_ && Clock::now() >= *headerDeadline_) return Next::Close;
      if (buf_.size() == 0) buf_.shrink_to_fit();  // an idle connection keeps no buffer
      Park();
      return Next::Wait;
    }
    if (ec == http::error::header_limit) {
      Reject(431, "Request Header Fields Too Large");
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Reject(400, "Bad Request");
    }
    return Next::Close;
  }

  // On a worker: serves the request whose headers are read, and those the peer sent behind it,
  // until the connection waits again or ends. Nothing escapes it: whatever goes wrong ends at
  // most this connection.
  void Work() {
    try {
      stream_.SetPool(st_->pool.get());
      while (ServeOne()) {
        NewRequest();
        // Nothing of a next request is read yet: the connection waits for it in the loop, which
        // reports a request already sent at once, rather than read the socket once in vain here.
        if (buf_.size() == 0) {
          buf_.shrink_to_fit();
          Park();
          break;
        }
        if (ReadHeader() != Next::Serve) break;
        stream_.SetPool(st_->pool.get());
      }
    } catch (const std::exception& e) {
      st_->Log("http: error serving " + remote_ + ": " + e.what());
    } catch (...) {
      st_->Log("http: error serving " + remote_ + ": unknown exception");
    }
  }

  // A short answer before the connection ends, sent as far as the socket takes it at once.
  void Reject(int status, std::string_view text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::to_string(status) + " " + std::string(text);
    [[maybe_unused]] ssize_t n = ::send(sock_.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Serves the request whose headers are read; false when the connection is to end.
  bool ServeOne() {
    Parser& parser = *parser_;
    Request req;
    if (!BuildRequest(parser, &req)) {
      Reject(400, "Bad Request");
      return false;
    }
    bool expectContinue = false, continueSent = false;
    for (const auto& f : parser.get()) {
      if (beast::iequals(f.name_string(), "Expect") && beast::iequals(f.value(), "100-continue")) expectContinue = true;
    }
    req.SetBodyReader([&](std::uint8_t* p, std::size_t n) -> errors::Result<std::size_t> {
      if (n == 0 || parser.is_done()) return {0, {}};
      if (expectContinue && !continueSent) {
        continueSent = true;
        error_code wec;
        stream_.WriteAll({asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25)}, wec);
      }
      return ReadBody(parser, p, n);
    });

    ConnWriter w(stream_, req.version, req.method == "HEAD", parser.get().keep_alive());
    try {
      st_->handler(w, req);
    } catch (const verify::Abort& a) {
      st_->Log("http: panic serving " + remote_ + ": " + a.text());
      return false;
    } catch (const std::exception& e) {
      st_->Log("http: panic serving " + remote_ + ": " + e.what());
      return false;
    } catch (...) {
      st_->Log("http: panic serving " + remote_ + ": unknown exception");
      return false;
    }
    if (w.Finish() || w.MustClose() || bodyBroken_) return false;
    if (parser.is_done()) return true;
    if (expectContinue && !continueSent) return false;
    return Drain(parser);
  }

  bool BuildRequest(Parser& parser, Request* req) {
    auto& msg = parser.get();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->version = msg.version();
    req->remoteAddr = remote_;
    std::string_view t = req->target;
    if (t.starts_with("http://") || t.starts_with("https://")) {
      std::size_t slash = t.find('/', t.find("//") + 2);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    std::size_t q = t.find('?');
    if (q != std::string_view::npos) req->rawQuery = std::string(t.substr(q + 1));
    if (!Unescape(t.substr(0, q), &req->path, false)) return false;
    if (req->path.empty() || req->path[0] != '/') {
      if (req->method != "OPTIONS" || req->path != "*") return false;
    }
    for (const auto& f : msg) {
      req->header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size()));
    }
    return true;
  }

  errors::Result<std::size_t> ReadBody(Parser& parser, std::uint8_t* p, std::size_t n) {
    for (;;) {
      auto& body = parser.get().body();
      body.data = p;
      body.size = n;
      error_code ec;
      try {
        http::read_some(stream_, buf_, parser, ec);
      } catch (const std::exception& e) {
        // The parser cannot go on (a trailer field beyond its limits): the body ends in error
        // and so does the connection.
        bodyBroken_ = true;
        return {n - body.size, errors::New(std::string("http: malformed request body: ") + e.what())};
      }
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = n - body.size;
      if (ec) return {got, FromErrorCode(ec)};
      if (got > 0 || parser.is_done()) return {got, {}};
    }
  }

  bool Drain(Parser& parser) {
    std::vector<std::uint8_t> scratch(16384);
    std::size_t total = 0;
    while (!parser.is_done()) {
      auto [n, err] = ReadBody(parser, scratch.data(), scratch.size());
      if (err) return false;
      total += n;
      if (total > kMaxDrainBytes) return false;
    }
    return true;
  }

  std::shared_ptr<detail::ServerState> st_;
  std::shared_ptr<connloop::Loop> loop_;
  fd::Fd sock_;
  SocketStream stream_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::optional<Clock::time_point> headerDeadline_;
  std::string remote_;
  const Clock::time_point opened_;
  bool first_ = true;
  bool bodyBroken_ = false;
};

namespace {

// A new connection waits in the loop for its first request.
void Accepted(const std::shared_ptr<detail::ServerState>& st, fd::Fd cfd, const sockaddr_storage& peer,
              const std::shared_ptr<connloop::Loop>& loop) {
  int flags = ::fcntl(cfd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(cfd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    st->Log("http: cannot take connection: " + errors::Errno(errno).Text());
    return;
  }
  const int fd = cfd.get();
  auto c = std::make_shared<detail::Conn>(st, loop, std::move(cfd), PeerText(reinterpret_cast<const sockaddr*>(&peer)));
  {
    std::lock_guard<std::mutex> l(st->mu);
    if (st->closed) return;  // the socket closes with c
    st->conns.insert(fd);
  }
  c->Start();
}

}  // namespace

Server::Server(Handler handler, Options opts) : state_(std::make_shared<detail::ServerState>()) {
  state_->handler = std::move(handler);
  state_->opts = std::move(opts);
  state_->pool = std::make_unique<workers::Pool>(state_->opts.workers);
}

Server::~Server() = default;

errors::Error Server::Serve(fd::Fd listener) {
  ::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<detail::ServerState> st = state_;
  errors::Error err = st->loops.Run(
      connloop::Config{.name = "http",
                       .errorLog = [st](const std::string& text) { st->Log(text); },
                       .accepted = [st](fd::Fd cfd, const sockaddr_storage& peer,
                                        const std::shared_ptr<connloop::Loop>& loop) {
                         Accepted(st, std::move(cfd), peer, loop);
                       },
                       .pollers = true,
                       // A request blocks a poller only as one of the pool's busy workers.
                       .extraPollers = st->opts.workers.busy},
      std::move(listener));
  if (errors::Is(err, connloop::ErrClosed) || errors::Is(err, connloop::ErrGroupClosed)) return ErrServerClosed;
  return errors::Cause(err);  // the system's error alone, as HTTP serving has always reported it
}

void Server::Close() {
  state_->loops.Close();
  std::lock_guard<std::mutex> l(state_->mu);
  state_->closed = true;
  for (int fd : state_->conns) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace httpserver
