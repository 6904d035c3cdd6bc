#include "pkg/grpcserver/internal/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "pkg/strfmt/strfmt.h"
#include "pkg/urlescape/urlescape.h"
#include "verify/verify.h"

namespace grpcserver::internal {

namespace {

constexpr std::size_t kPrefix = 5;  // compressed flag and big-endian message length
// A stream's first window: a small request fits in it; a larger one waits for room of its own.
constexpr std::uint32_t kStreamWindow = 64 << 10;
// Room for larger requests beyond one of the largest size, shared by a connection's streams.
constexpr std::size_t kSpareRoom = 1 << 20;
// The most a connection reads in one turn before it lets others go first.
constexpr std::size_t kReadTurn = 1 << 20;
// The status text sent, percent-encoded, at most: well under what a peer takes as a header list.
constexpr std::size_t kMaxStatusText = 4 << 10;
// The most a connection keeps of what it received while it has only spoken of the connection
// (preface, settings, pings, window updates), to rebuild its session from.
constexpr std::size_t kMaxReplay = 512;

// The longest prefix of text whose percent-encoded form fits in max bytes, cut where a UTF-8
// character begins.
std::string_view CapStatusText(std::string_view text, std::size_t max) {
  std::size_t encoded = 0, i = 0;
  for (; i < text.size(); ++i) {
    std::size_t n = urlescape::KeptPrintable(static_cast<unsigned char>(text[i])) ? 1 : 3;
    if (encoded + n > max) break;
    encoded += n;
  }
  if (i == text.size()) return text;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return text.substr(0, i);
}

}  // namespace

struct Connection::Stream {
  std::int32_t id = 0;
  std::string method, path, contentType, encoding;
  std::size_t headerBytes = 0;
  bool headersDone = false;
  bool remoteClosed = false;
  bool answered = false;  // an answer is queued or sent; later request data is dropped
  Handler handler;

  // Request framing.
  std::uint8_t prefix[kPrefix];
  std::size_t prefixFill = 0;
  std::size_t msgLen = 0;
  int messages = 0;  // messages begun
  std::string message;

  // Flow control.
  std::size_t held = 0;           // received, not yet released to the connection's window
  std::size_t streamPending = 0;  // received, not yet released to the stream's window
  std::size_t granted = 0;        // room reserved for a message larger than the first window
  bool waiting = false;           // in line for such room

  // Answer body, sent through the data provider; trailers follow it.
  std::string out;
  std::size_t outOff = 0;
};

namespace {

Connection::Stream* StreamOf(nghttp2_session* s, std::int32_t id) {
  return static_cast<Connection::Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The nghttp2 callbacks; user_data is the Connection.
struct Callbacks {
  static int BeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    auto* c = static_cast<Connection*>(user);
    bool connectionOnly = hd->stream_id == 0 && (hd->type == NGHTTP2_SETTINGS || hd->type == NGHTTP2_PING ||
                                                 hd->type == NGHTTP2_WINDOW_UPDATE);
    if (!connectionOnly) c->replayable_ = false;
    return 0;
  }

  static int BeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // A stream the client has reset no longer counts, even while its call runs on: the server's
    // bounds of calls hold those.
    if (c->streams_.size() >= c->shared_->opts.maxConcurrentStreams) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto st = std::make_unique<Connection::Stream>();
    st->id = f->hd.stream_id;
    nghttp2_session_set_stream_user_data(s, st->id, st.get());
    c->streams_[st->id] = std::move(st);
    return 0;
  }

  static int Header(nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    Connection::Stream* st = StreamOf(s, f->hd.stream_id);
    if (!st || st->headersDone) return 0;  // trailers of the request carry nothing we use
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > c->shared_->opts.maxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") st->method = std::move(v);
    else if (n == ":path") st->path = std::move(v);
    else if (n == "content-type") st->contentType = std::move(v);
    else if (n == "grpc-encoding") st->encoding = std::move(v);
    return 0;
  }

  static int FrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Connection*>(user);
    c->gotPreface_ = true;
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    Connection::Stream* st = StreamOf(s, f->hd.stream_id);
    if (!st) return 0;
    bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (end) st->remoteClosed = true;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->headersDone = true;
      if (st->method != "POST") {
        c->Reset(*st, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      std::string_view ct = st->contentType;
      if (!(ct == "application/grpc" || ct.starts_with("application/grpc+") || ct.starts_with("application/grpc;"))) {
        c->Answer(*st, {Code::InvalidArgument, strfmt::Format("invalid gRPC request content-type %q", st->contentType)}, "");
        return 0;
      }
      Status unimplemented;
      st->handler = c->shared_->Route(st->path, &unimplemented);
      if (!st->handler) {
        c->Answer(*st, unimplemented, "");
        return 0;
      }
    }
    if (end && !st->answered) c->Dispatch(*st);
    return 0;
  }

  static int DataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
    auto* c = static_cast<Connection*>(user);
    Connection::Stream* st = StreamOf(s, id);
    if (st && !st->answered) {
      c->OnData(*st, data, len);
    } else {
      nghttp2_session_consume(s, id, len);  // dropped at once
    }
    return 0;
  }

  static int FrameSend(nghttp2_session* s, const nghttp2_frame* f, void*) {
    // An answer that ends our side before the client finished sending asks it to stop (no error).
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      Connection::Stream* st = StreamOf(s, f->hd.stream_id);
      if (st && !st->remoteClosed) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // An answer that could not be sent (a header block beyond what the session sends) still ends
  // its stream, with an error.
  static int FrameNotSend(nghttp2_session* s, const nghttp2_frame* f, int, void*) {
    if (f->hd.type == NGHTTP2_HEADERS && f->hd.stream_id != 0)
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    return 0;
  }

  static int StreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    it->second->streamPending = 0;  // the stream's window has gone with it
    c->Release(*it->second);
    c->streams_.erase(it);
    return 0;
  }

  static ssize_t ReadAnswer(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                            std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* st = static_cast<Connection::Stream*>(src->ptr);
    std::size_t n = std::min(len, st->out.size() - st->outOff);
    std::memcpy(buf, st->out.data() + st->outOff, n);
    st->outOff += n;
    if (st->outOff == st->out.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::string name = "grpc-status", zero = "0";
      nghttp2_nv trailer = Nv(name, zero);
      if (nghttp2_submit_trailer(s, id, &trailer, 1) != 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      std::string().swap(st->out);
    }
    return static_cast<ssize_t>(n);
  }
};

Connection::Connection(fd::Fd fd, std::shared_ptr<ServerShared> shared, std::shared_ptr<connloop::Loop> loop)
    : fd_(std::move(fd)), shared_(std::move(shared)), loop_(std::move(loop)) {
  shared_->census.Opened();
}

Connection::~Connection() {
  shared_->held -= held_;
  streams_.clear();
  if (session_) nghttp2_session_del(session_);
  fd_.Reset();
  shared_->census.Closed();
}

bool Connection::Start() {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  prefaceDeadline_ = connloop::Clock::now() + shared_->opts.prefaceTimeout;
  std::lock_guard<std::mutex> lock(mu_);
  parked_ = true;
  if (loop_->Park(shared_from_this(), fd_.get(), EPOLLIN, prefaceDeadline_)) return true;
  parked_ = false;
  return false;
}

// The session is made once the peer sends something, so that a silent connection holds only its
// socket and this record; our settings go out with our first answer to the peer.
bool Connection::NewSession() {
  ++shared_->sessions;
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Callbacks::BeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::FrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &Callbacks::FrameNotSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::StreamClose);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Windows open only as far as requests are handed on (see Release).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const Options& o = shared_->opts;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.maxHeaderListSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  // The connection's window holds every stream's first window and the room for larger messages,
  // so that it never holds back a stream that has room of its own.
  std::size_t window =
      o.maxRecvMessageSize + kPrefix + kSpareRoom + std::size_t{o.maxConcurrentStreams} * kStreamWindow;
  window = std::min<std::size_t>(window, (1u << 31) - 1);
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(window)) != 0)
    return false;
  if (replay_.empty()) return true;
  // A session rebuilt from what the peer sent before: it reaches the state the dropped one had,
  // and what it would send again has gone to the peer already.
  const auto* data = reinterpret_cast<const std::uint8_t*>(replay_.data());
  if (nghttp2_session_mem_recv(session_, data, replay_.size()) != static_cast<ssize_t>(replay_.size())) return false;
  const std::uint8_t* sent;
  ssize_t n;
  while ((n = nghttp2_session_mem_send(session_, &sent)) > 0) {
  }
  return n == 0;
}

// A session that has only spoken of the connection holds some 25 KiB that nothing needs while the
// peer is silent (a client connected ahead of its calls): it is let go, to be rebuilt from what
// the peer sent when the peer sends again.
void Connection::DropIdleSession() {
  if (!session_ || !replayable_ || !streams_.empty() || !out_.empty() || nghttp2_session_want_write(session_)) return;
  nghttp2_session_del(session_);
  session_ = nullptr;
}

void Connection::Ready(bool expired) {
  // A peer that has not even sent its preface by the deadline is let go.
  if (expired && !gotPreface_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    parked_ = false;
  }
  Work(true);
}

bool Connection::Hand(Result r) {
  std::lock_guard<std::mutex> lock(mu_);
  results_.push_back(std::move(r));
  // Whoever works the connection now sees the answer before it parks again.
  if (!parked_ || !loop_->Take(fd_.get(), this)) return false;
  parked_ = false;
  return true;
}

void Connection::Post(Result r) {
  if (Hand(std::move(r))) Work(false);
}

Connection::Result Connection::RunCall(ServerShared& shared, Call& call) {
  Result r{call.stream, {}, {}};
  const CallContext& ctx = call.ctx;
  try {
    auto [answer, err] = call.handler(ctx, call.request);
    // No more of the message than its header takes: a byte more than fits, so that the cut still
    // sees whether the next byte begins a character.
    r.status = StatusOf(err, kMaxStatusText + 1);
    if (!err) r.answer = std::move(answer);
  } catch (const verify::Abort& a) {
    if (shared.opts.errorLog) shared.opts.errorLog(strfmt::Format("grpc: call %s aborted: %s", ctx.method, a.text()));
    r.status = {Code::Internal, "grpc: the call aborted"};
  } catch (const std::exception& e) {
    if (shared.opts.errorLog) shared.opts.errorLog(strfmt::Format("grpc: call %s failed: %s", ctx.method, e.what()));
    r.status = {Code::Internal, "grpc: the call aborted"};
  }
  std::string().swap(call.request);
  ctx.End();
  return r;
}

// Calls kept for this thread run one after the other, not nested: a client that calls again as
// soon as it has its answer costs no stack. A connection taken back to deliver an answer is not
// read: its peer has rarely sent more by then, and the parking reports it when it has.
void Connection::Work(bool read) {
  for (;;) {
    std::optional<Call> call = Turn(read);
    if (!call) return;
    Result r = RunCall(*shared_, *call);
    call.reset();
    if (!Hand(std::move(r))) return;
    read = false;
  }
}

std::optional<Connection::Call> Connection::Turn(bool read) {
  for (;;) {
    // Answers go out before the socket is read again: their callers wait for them.
    bool ends = (Deliver() && !Flush()) || (read && !Receive()) || !Flush() ||
                (session_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) &&
                 out_.empty());
    if (ends) {
      // The call runs on, but on a thread of its own: this one lets the connection go now.
      if (kept_) Spawn(*std::exchange(kept_, std::nullopt));
      return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!results_.empty()) continue;
    DropIdleSession();
    std::uint32_t events = out_.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
    std::optional<connloop::Clock::time_point> deadline;
    if (!gotPreface_) deadline = prefaceDeadline_;
    // Once parked, the connection may be another thread's at once.
    std::optional<Call> call = std::exchange(kept_, std::nullopt);
    parked_ = true;
    // Taken back to deliver, the connection keeps the watch it had when nothing came meanwhile.
    bool parked = !read && !deadline ? loop_->Resume(shared_from_this(), fd_.get(), events)
                                     : loop_->Park(shared_from_this(), fd_.get(), events, deadline);
    if (!parked) parked_ = false;  // the loop has ended
    return call;
  }
}

bool Connection::Receive() {
  thread_local std::vector<std::uint8_t> buf(64 << 10);
  std::size_t total = 0;
  // A thread that may block serves this connection alone (others have pollers of their own): it
  // reads what there is. A loop's own thread serves many, and lets others go first in turn.
  const bool bounded = connloop::InLoop();
  while (!bounded || total < kReadTurn) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    total += static_cast<std::size_t>(n);
    // Made (or rebuilt) only now that the peer has sent something: a peer that only connected
    // and closed costs none.
    if (!session_ && !NewSession()) return false;
    if (replayable_) {
      if (replay_.size() + static_cast<std::size_t>(n) <= kMaxReplay) {
        replay_.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
      } else {
        replayable_ = false;
      }
    }
    if (nghttp2_session_mem_recv(session_, buf.data(), static_cast<std::size_t>(n)) < 0) {
      Flush();  // the GOAWAY nghttp2 may have queued
      return false;
    }
    if (!replayable_ && !replay_.empty()) std::string().swap(replay_);
    if (static_cast<std::size_t>(n) < buf.size()) break;
  }
  return true;
}

void Connection::OnData(Stream& st, const std::uint8_t* data, std::size_t len) {
  const Options& o = shared_->opts;
  held_ += len;
  st.held += len;
  shared_->held += len;
  if (!st.granted) st.streamPending += len;  // a granted stream's window holds its whole message
  while (len > 0 && !st.answered) {
    if (st.prefixFill == kPrefix && st.message.size() == st.msgLen) st.prefixFill = 0;  // another message begins
    if (st.prefixFill < kPrefix) {
      std::size_t n = std::min(len, kPrefix - st.prefixFill);
      std::memcpy(st.prefix + st.prefixFill, data, n);
      st.prefixFill += n;
      data += n;
      len -= n;
      if (st.prefixFill < kPrefix) return;
      if (++st.messages > 1) {
        Answer(st, {Code::Internal, "grpc: more than one request message in a unary call"}, "");
        return;
      }
      std::uint8_t flag = st.prefix[0];
      if (flag == 1) {
        if (st.encoding.empty() || st.encoding == "identity") {
          Answer(st, {Code::Internal, "grpc: compressed flag set with identity or empty encoding"}, "");
        } else {
          Answer(st, {Code::Unimplemented, strfmt::Format("grpc: Decompressor is not installed for grpc-encoding %q", st.encoding)}, "");
        }
        return;
      }
      if (flag != 0) {
        Answer(st, {Code::Internal, strfmt::Format("grpc: received unexpected payload format %d", int(flag))}, "");
        return;
      }
      st.msgLen = (std::size_t(st.prefix[1]) << 24) | (std::size_t(st.prefix[2]) << 16) | (std::size_t(st.prefix[3]) << 8) |
                  std::size_t(st.prefix[4]);
      if (st.msgLen > o.maxRecvMessageSize) {
        Answer(st, {Code::ResourceExhausted, strfmt::Format("grpc: received message larger than max (%d vs. %d)", st.msgLen, o.maxRecvMessageSize)}, "");
        return;
      }
      if (kPrefix + st.msgLen > kStreamWindow) Reserve(st);
      st.message.reserve(st.msgLen);
      continue;
    }
    std::size_t n = std::min(len, st.msgLen - st.message.size());
    st.message.append(reinterpret_cast<const char*>(data), n);
    data += n;
    len -= n;
  }
}

// A message larger than its stream's first window gets room of its own, in the order asked for,
// as far as the connection's room goes; one of the largest size always fits alone, so some
// stream can always finish.
void Connection::Reserve(Stream& st) {
  st.waiting = true;
  waiters_.push_back(st.id);
  GrantWaiters();
}

void Connection::GrantWaiters() {
  const std::size_t room = shared_->opts.maxRecvMessageSize + kPrefix + kSpareRoom;
  while (!waiters_.empty()) {
    auto it = streams_.find(waiters_.front());
    if (it == streams_.end() || !it->second->waiting) {
      waiters_.erase(waiters_.begin());
      continue;
    }
    Stream& st = *it->second;
    std::size_t need = kPrefix + st.msgLen;
    if (reserved_ + need > room) return;
    waiters_.erase(waiters_.begin());
    st.waiting = false;
    st.granted = need;
    reserved_ += need;
    // The stream's window opens at once to the whole message, what has come of it included: one
    // window update where releasing bytes as they are taken in would send one per half window.
    // Nothing more of the stream is released, so it can send no more than that room.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st.id,
                                          static_cast<std::int32_t>(std::min<std::size_t>(need, (1u << 31) - 1)));
    st.streamPending = 0;
  }
}

void Connection::Release(Stream& st) {
  if (st.streamPending) nghttp2_session_consume_stream(session_, st.id, st.streamPending);
  st.streamPending = 0;
  if (st.held) nghttp2_session_consume_connection(session_, st.held);
  held_ -= st.held;
  shared_->held -= st.held;
  st.held = 0;
  st.waiting = false;
  if (st.granted) {
    reserved_ -= st.granted;
    st.granted = 0;
    GrantWaiters();
  }
}

void Connection::Dispatch(Stream& st) {
  if (!st.handler) return;  // refused earlier (or reset)
  if (st.messages == 0) {
    Answer(st, {Code::Internal, "grpc: no request message in a unary call"}, "");
    return;
  }
  if (st.prefixFill < kPrefix || st.message.size() < st.msgLen) {
    Answer(st, {Code::Internal, "grpc: request message cut short"}, "");
    return;
  }
  st.answered = true;
  Release(st);
  const Options& o = shared_->opts;
  if (shared_->calls.fetch_add(1) >= o.maxConcurrentCalls) {
    --shared_->calls;
    Answer(st,
           {Code::ResourceExhausted, strfmt::Format("grpc: the server runs %d calls already", o.maxConcurrentCalls)},
           "");
    return;
  }
  Call call{st.id, CallContext(st.path), std::move(st.handler), std::move(st.message)};
  call.ctx.server_ = shared_.get();
  call.ctx.requestBytes_ = call.request.size();
  // The first call of a turn is kept for this thread when it may block; others get threads.
  if (!kept_ && connloop::MayBlock()) {
    kept_ = std::move(call);
    return;
  }
  Spawn(std::move(call));
}

void Connection::Spawn(Call call) {
  const std::int32_t id = call.stream;
  errors::Error err = shared_->workers->Run(
      [self = weak_from_this(), shared = shared_, call = std::move(call)]() mutable {
        Result r = RunCall(*shared, call);
        if (auto c = self.lock()) c->Post(std::move(r));
      });
  if (!err) return;
  --shared_->calls;
  // The stream may have gone already (the connection ends).
  auto it = streams_.find(id);
  if (it != streams_.end())
    Answer(*it->second, {Code::ResourceExhausted, strfmt::Format("grpc: cannot start the call: %v", err)}, "");
}

void Connection::Reset(Stream& st, std::uint32_t code) {
  st.answered = true;
  std::string().swap(st.message);
  Release(st);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
}

void Connection::Answer(Stream& st, const Status& status, std::string answer) {
  st.answered = true;
  std::string().swap(st.message);
  Release(st);
  std::vector<std::string> kv = {":status", "200", "content-type", "application/grpc"};
  if (status.code != Code::OK) {
    kv.insert(kv.end(), {"grpc-status", std::to_string(static_cast<int>(status.code)), "grpc-message",
                         urlescape::EscapeNonPrintable(CapStatusText(status.message, kMaxStatusText))});
  }
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < kv.size(); i += 2) nva.push_back(Nv(kv[i], kv[i + 1]));
  int rv;
  if (status.code != Code::OK) {
    rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), nullptr);
  } else {
    st.out.resize(kPrefix + answer.size());
    std::uint32_t n = static_cast<std::uint32_t>(answer.size());
    st.out[0] = 0;
    for (int i = 0; i < 4; ++i) st.out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
    std::memcpy(st.out.data() + kPrefix, answer.data(), answer.size());
    st.outOff = 0;
    nghttp2_data_provider prd;
    prd.source.ptr = &st;
    prd.read_callback = &Callbacks::ReadAnswer;
    rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), &prd);
  }
  if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
}

bool Connection::Deliver() {
  std::vector<Result> results;
  {
    std::lock_guard<std::mutex> lock(mu_);
    results.swap(results_);
  }
  bool any = false;
  for (Result& r : results) {
    auto it = streams_.find(r.stream);
    if (it == streams_.end()) continue;  // the client has gone away from this call
    Answer(*it->second, r.status, std::move(r.answer));
    any = true;
  }
  return any;
}

bool Connection::Flush() {
  if (!session_) return true;
  // Frames are taken from the session only while little is waiting, so that a slow reader holds
  // back the session (and its flow control) rather than our buffer growing.
  for (;;) {
    bool more = false;
    while (!more) {
      const std::uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      more = out_.size() >= (64u << 10);
    }
    std::size_t off = 0;
    while (off < out_.size()) {
      ssize_t n = ::send(fd_.get(), out_.data() + off, out_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    out_.erase(0, off);
    if (out_.empty() && !more) std::string().swap(out_);  // an idle connection keeps no buffer
    if (!out_.empty() || !more) return true;
  }
}

}  // namespace grpcserver::internal
