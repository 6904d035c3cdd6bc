/*
 * Drives an HTTP/2 connection over a unix socket through nghttp2, giving tests control over single
 * frames and streams. Submit and Settle only queue frames; bytes move when PumpOnce runs, which
 * sends, waits briefly and feeds what arrived to the session. The session then calls the static
 * callbacks, which record headers, bodies, closures and frame counts in the client object. Tests
 * must therefore pump before they look at those records.
 */
#include "test/grpc/h2client.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "test/unixsock/unixsock.h"

namespace grpctest {

// One request body and how far it has been read. nghttp2 keeps a bare pointer to it, so it must
// stay at its address while the stream may still send.
struct H2Client::Body {
  std::shared_ptr<const std::string> data;
  std::size_t off;
  bool endStream;
};

// Callbacks for nghttp2. The void pointer is the H2Client that was given to
// nghttp2_session_client_new.
struct H2Callbacks {
  static ssize_t Send(nghttp2_session*, const uint8_t* d, size_t n, int, void* u) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT makes a full
    // socket report WOULDBLOCK, upon which nghttp2 keeps the rest for a later send.
    ssize_t r = ::send(static_cast<H2Client*>(u)->fd_, d, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NGHTTP2_ERR_WOULDBLOCK;
    return r < 0 ? ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE} : r;
  }
  static int Header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                    uint8_t, void* u) {
    // Leading headers and trailers of a stream share one map, so a repeated name keeps its last
    // value.
    static_cast<H2Client*>(u)->streams[f->hd.stream_id].headers[std::string(reinterpret_cast<const char*>(n), nl)] =
        std::string(reinterpret_cast<const char*>(v), vl);
    return 0;
  }
  static int Data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
    static_cast<H2Client*>(u)->streams[id].body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static int Close(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    auto& st = static_cast<H2Client*>(u)->streams[id];
    st.closed = true;
    st.error = code;
    return 0;
  }
  static int Recv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    ++static_cast<H2Client*>(u)->received[{f->hd.type, f->hd.stream_id}];
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) ++static_cast<H2Client*>(u)->pingAcks_;
    return 0;
  }
  static int Sent(nghttp2_session* s, const nghttp2_frame* f, void* u) {
    // The reset is queued only once the DATA frame with END_STREAM has gone out, so the server
    // gets the whole request first. A body submitted with endStream false does not trigger it.
    auto* c = static_cast<H2Client*>(u);
    if (f->hd.type == NGHTTP2_DATA && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        c->resetAfterData_.count(f->hd.stream_id))
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_CANCEL);
    return 0;
  }
  static ssize_t Read(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                      void*) {
    auto* b = static_cast<H2Client::Body*>(src->ptr);
    // Copies at most what is left: with 10 bytes remaining and room for 4, the calls give 4, 4 and
    // 2. An empty body gives 0 and reaches the end at once.
    size_t n = std::min(len, b->data->size() - b->off);
    std::memcpy(buf, b->data->data() + b->off, n);
    b->off += n;
    if (b->off == b->data->size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // EOF alone would also close the sending side. This flag ends the data but leaves the stream
      // open.
      if (!b->endStream) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(const std::string& socketPath, std::vector<std::pair<std::int32_t, std::uint32_t>> settings)
    : fd_(unixsocktest::Dial(socketPath)) {
  if (fd_ < 0) std::abort();
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, &H2Callbacks::Send);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::Header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::Data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::Close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::Recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Callbacks::Sent);
  nghttp2_session_client_new(&s_, cbs, this);
  // The session has its own copy of the callbacks, so the table can go.
  nghttp2_session_callbacks_del(cbs);
  std::vector<nghttp2_settings_entry> iv;
  for (auto [id, value] : settings) iv.push_back({id, value});
  // This only queues the SETTINGS frame; it leaves with the first pump.
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
}

H2Client::~H2Client() {
  nghttp2_session_del(s_);
  ::close(fd_);
}

std::int32_t H2Client::Submit(const std::string& path, std::shared_ptr<const std::string> body, bool endStream,
                              bool resetAfter, std::vector<std::pair<std::string, std::string>> headers) {
  auto b = std::make_unique<Body>(Body{std::move(body), 0, endStream});
  std::vector<std::pair<std::string, std::string>> h = {
      {":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", path}};
  bool typed = false;
  for (auto& [k, v] : headers) typed |= k == "content-type";
  // The default is added only when the caller brought no content type, so a test can send a
  // different one.
  if (!typed) h.emplace_back("content-type", "application/grpc");
  h.insert(h.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : h) {
    // These are pointers into h, so h must be complete before this loop. Without the no-copy flags
    // nghttp2 copies names and values, and h may end with this method.
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  prd.source.ptr = b.get();
  prd.read_callback = &H2Callbacks::Read;
  std::int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), &prd, nullptr);
  // Moving the unique_ptr leaves the Body at the address held in prd.
  bodies_.push_back(std::move(b));
  // Submitting has sent nothing yet, so the id is in place before the Sent callback can look for
  // it.
  if (resetAfter) resetAfterData_.insert(id);
  return id;
}

// One round of sending, waiting up to 100 ms and reading. True means the connection can go on,
// even if nothing arrived; false means the peer closed it or a step failed.
bool H2Client::PumpOnce() {
  if (nghttp2_session_send(s_) != 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Asking for POLLOUT with nothing to write would make poll return at once on a writable socket.
  if (nghttp2_session_want_write(s_)) p.events |= POLLOUT;
  if (::poll(&p, 1, 100) < 0) return errno == EINTR;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0 && nghttp2_session_mem_recv(s_, buf, static_cast<size_t>(n)) < 0) return false;
  }
  return true;
}

bool H2Client::Settle() {
  nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr);
  // Taken before any pumping, so acknowledgements already counted do not satisfy the wait: after
  // two, it waits for the third.
  int want = pingAcks_ + 1;
  return PumpUntil([&] { return pingAcks_ >= want; });
}

bool H2Client::WantsToSend() const { return nghttp2_session_want_write(s_); }

}  // namespace grpctest
