// A raw HTTP/2 client on one unix-socket connection (nghttp2's client session), for what a
// well-behaved gRPC client never sends: resets right after a request, streams left open, frames
// that flow control holds back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace grpctest {

class H2Client {
 public:
  struct StreamState {
    std::map<std::string, std::string> headers;  // response headers and trailers together
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // the code the stream closed with
  };

  // Connects and queues the client preface with `settings` (id, value); aborts when it cannot
  // connect.
  explicit H2Client(const std::string& socketPath, std::vector<std::pair<std::int32_t, std::uint32_t>> settings = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Queues a POST to path with `headers` after the pseudo-headers (content-type application/grpc
  // unless given) and `body` as its data; with endStream false the stream stays open after it;
  // with resetAfter the stream is reset (CANCEL) as soon as its last DATA frame has gone.
  std::int32_t Submit(const std::string& path, std::shared_ptr<const std::string> body, bool endStream = true,
                      bool resetAfter = false, std::vector<std::pair<std::string, std::string>> headers = {});
  std::int32_t Submit(const std::string& path, std::string body, bool endStream = true, bool resetAfter = false,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Submit(path, std::make_shared<const std::string>(std::move(body)), endStream, resetAfter,
                  std::move(headers));
  }

  // Exchanges frames until pred holds; false after `limit` or when the connection ends first.
  template <class Pred>
  bool PumpUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end || !PumpOnce()) return pred();
    }
    return true;
  }
  // Sends a PING after all that flow control lets go and waits for its answer: the server has
  // taken in every frame before it.
  bool Settle();
  // Whether the session has frames it may send now.
  bool WantsToSend() const;
  int fd() const { return fd_; }

  std::map<std::int32_t, StreamState> streams;
  // Frames received, by type and stream (0 for the connection).
  std::map<std::pair<std::uint8_t, std::int32_t>, int> received;

 private:
  struct Body;
  friend struct H2Callbacks;
  // One round of sending what may go and reading what has come (waits 100 ms at most); false
  // when the connection has ended.
  bool PumpOnce();

  int fd_;
  nghttp2_session* s_ = nullptr;
  int pingAcks_ = 0;
  std::set<std::int32_t> resetAfterData_;
  std::vector<std::unique_ptr<Body>> bodies_;
};

}  // namespace grpctest
