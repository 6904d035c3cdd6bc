#include "pkg/grpcserver/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "pkg/strfmt/strfmt.h"
#include "pkg/urlescape/urlescape.h"
#include "verify/verify.h"

namespace grpcserver::detail {

namespace {
constexpr std::size_t kPrefix = 5;  // compressed flag and big-endian message length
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

  // Answer body, sent through the data provider; trailers follow it.
  std::string out;
  std::size_t outOff = 0;
};

// Answers travel from the calls' threads to the connection's thread.
struct Connection::Mailbox {
  struct Result {
    std::int32_t stream;
    Status status;
    std::string answer;
  };

  Mailbox() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Mailbox() {
    if (wake >= 0) ::close(wake);
  }
  void Notify() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
  // Queues an answer; dropped once the connection has ended.
  void Post(Result r) {
    std::lock_guard<std::mutex> lock(mu);
    if (ended) return;
    results.push_back(std::move(r));
    Notify();
  }

  int wake;
  std::mutex mu;
  std::deque<Result> results;
  bool ended = false;
  bool closing = false;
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
  static int BeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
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
    if (st->headerBytes > c->config_.opts.maxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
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
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    Connection::Stream* st = StreamOf(s, f->hd.stream_id);
    if (!st) return 0;
    bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (end) st->remoteClosed = true;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->headersDone = true;
      if (st->method != "POST") {
        st->answered = true;
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      std::string_view ct = st->contentType;
      if (!(ct == "application/grpc" || ct.starts_with("application/grpc+") || ct.starts_with("application/grpc;"))) {
        c->Answer(*st, {Code::InvalidArgument, strfmt::Format("invalid gRPC request content-type %q", st->contentType)}, "");
        return 0;
      }
      Status unimplemented;
      st->handler = c->config_.route(st->path, &unimplemented);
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
    if (st && !st->answered) c->OnData(*st, data, len);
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

  static int StreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    static_cast<Connection*>(user)->streams_.erase(id);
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

Connection::Connection(int fd, ConnConfig config)
    : fd_(fd), config_(std::move(config)), mailbox_(std::make_shared<Mailbox>()) {}

Connection::~Connection() {
  {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    mailbox_->ended = true;
    mailbox_->results.clear();
  }
  streams_.clear();
  if (session_) nghttp2_session_del(session_);
  ::close(fd_);
}

void Connection::Close() {
  std::lock_guard<std::mutex> lock(mailbox_->mu);
  mailbox_->closing = true;
  mailbox_->Notify();
}

void Connection::OnData(Stream& st, const std::uint8_t* data, std::size_t len) {
  const Options& o = config_.opts;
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
      continue;
    }
    std::size_t n = std::min(len, st.msgLen - st.message.size());
    st.message.append(reinterpret_cast<const char*>(data), n);
    data += n;
    len -= n;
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
  std::shared_ptr<Mailbox> mailbox = mailbox_;
  errors::Error err = config_.workers->Run(
      [mailbox, id = st.id, ctx = CallContext{st.path}, handler = std::move(st.handler),
       request = std::move(st.message), errorLog = config_.opts.errorLog]() mutable {
        Mailbox::Result r{id, {}, {}};
        try {
          auto [answer, err] = handler(ctx, request);
          r.status = StatusOf(err);
          if (!err) r.answer = std::move(answer);
        } catch (const verify::Abort& a) {
          if (errorLog) errorLog(strfmt::Format("grpc: call %s aborted: %s", ctx.method, a.text()));
          r.status = {Code::Internal, "grpc: the call aborted"};
        } catch (const std::exception& e) {
          if (errorLog) errorLog(strfmt::Format("grpc: call %s failed: %s", ctx.method, e.what()));
          r.status = {Code::Internal, "grpc: the call aborted"};
        }
        std::string().swap(request);
        mailbox->Post(std::move(r));
      });
  if (err) Answer(st, {Code::ResourceExhausted, strfmt::Format("grpc: cannot start the call: %v", err)}, "");
}

void Connection::Answer(Stream& st, const Status& status, std::string answer) {
  st.answered = true;
  std::string().swap(st.message);
  std::vector<std::string> kv = {":status", "200", "content-type", "application/grpc"};
  if (status.code != Code::OK) {
    kv.insert(kv.end(), {"grpc-status", std::to_string(static_cast<int>(status.code)), "grpc-message",
                         urlescape::EscapeNonPrintable(status.message)});
  }
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < kv.size(); i += 2) nva.push_back(Nv(kv[i], kv[i + 1]));
  if (status.code != Code::OK) {
    nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), nullptr);
    return;
  }
  st.out.resize(kPrefix + answer.size());
  std::uint32_t n = static_cast<std::uint32_t>(answer.size());
  st.out[0] = 0;
  for (int i = 0; i < 4; ++i) st.out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  std::memcpy(st.out.data() + kPrefix, answer.data(), answer.size());
  st.outOff = 0;
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = &Callbacks::ReadAnswer;
  nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), &prd);
}

void Connection::Deliver() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(mailbox_->wake, &count, sizeof count);
  std::deque<Mailbox::Result> results;
  {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    results.swap(mailbox_->results);
  }
  for (Mailbox::Result& r : results) {
    auto it = streams_.find(r.stream);
    if (it == streams_.end()) continue;  // the client has gone away from this call
    Answer(*it->second, r.status, std::move(r.answer));
  }
}

bool Connection::Flush() {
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
      ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    out_.erase(0, off);
    if (!out_.empty() || !more) return true;
  }
}

void Connection::Run() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);

  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::FrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::StreamClose);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return;
  }
  const Options& o = config_.opts;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.maxHeaderListSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return;
  // The connection's window: room for one large message in flight besides the small ones.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 8 << 20);

  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    if (!Flush()) return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && out_.empty()) return;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {mailbox_->wake, POLLIN, 0}};
    if (!out_.empty()) fds[0].events |= POLLOUT;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      {
        std::lock_guard<std::mutex> lock(mailbox_->mu);
        if (mailbox_->closing) return;
      }
      Deliver();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return;
      }
      if (nghttp2_session_mem_recv(session_, buf.data(), static_cast<std::size_t>(n)) < 0) {
        Flush();  // the GOAWAY nghttp2 may have queued
        return;
      }
    }
  }
}

}  // namespace grpcserver::detail
