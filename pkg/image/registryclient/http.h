// The HTTP client of one registry client: HTTP/1.1 over libcurl with the transport settings of a
// request, streaming answer bodies, redirects followed by our own code (so that the proxy and the
// authorization are chosen again for every hop), and up to a fixed number of idle connections kept
// for reuse. Safe for concurrent use; a Response serves one task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpheader/header.h"
#include "pkg/image/protocol/protocol.h"
#include "pkg/image/registryclient/context.h"
#include "pkg/stream/stream.h"

namespace registryclient {

struct TransportConfig {
  bool InsecureSkipVerify = false;
  std::string RootCAs;  // PEM certificates added to the system's pool; empty: default roots
  std::optional<protocol::ProxyConfig> Proxy;  // none: no proxy, whatever the environment says
  std::chrono::milliseconds ConnectTimeout{60000};
  std::chrono::milliseconds TLSHandshakeTimeout{60000};
  std::chrono::milliseconds ExpectContinueTimeout{30000};
  std::chrono::milliseconds IdleConnTimeout{90000};
  int MaxIdleConns = 10;
};

// Header lines, names matched without regard to case, order and repeats kept.
using Header = httpheader::Header;

struct Request {
  std::string Method = "GET";  // GET or HEAD
  std::string URL;
  Header Headers;
};

// A failed HTTP exchange (no answer, or an answer cut short): `Get "url": detail`.
class URLError final : public errors::Node {
 public:
  URLError(std::string op, std::string url, errors::Error cause, bool certificate)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)), certificate_(certificate) {}
  std::string Text() const override { return op_ + " \"" + url_ + "\": " + cause_.Text(); }
  const errors::Error* Unwrapped() const override { return &cause_; }
  // The peer's certificate was refused: unknown authority, wrong host name, invalid certificate
  // or an insecure signature.
  bool Certificate() const { return certificate_; }

 private:
  std::string op_;
  std::string url_;
  errors::Error cause_;
  bool certificate_;
};

class Transfer;

class Response final : public stream::Reader {
 public:
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int StatusCode = 0;
  std::string Status;  // "404 Not Found": code and reason phrase as received
  Header Headers;
  std::int64_t ContentLength = -1;  // -1: not stated
  Request Req;                      // the request that produced this answer (after redirects)
  bool SentAuthorization = false;   // Req carried an Authorization header

  // Reads body bytes; 0 at the end. An answer cut short fails with a URLError wrapping
  // ErrUnexpectedEOF or the transport's failure.
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
  // Releases the body; the connection is kept for reuse when the body was read to its end.
  void Close();

 private:
  friend class HTTPClient;
  Response() = default;
  std::unique_ptr<Transfer> transfer_;
};

// Reads the whole body, failing with ErrContentTooLarge (wrapped) beyond `limit` bytes.
errors::Result<std::string> ReadAll(Response& r, std::size_t limit);

class HTTPClient {
 public:
  explicit HTTPClient(TransportConfig cfg);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request (following up to 10 redirects) and returns once the answer's headers are in.
  errors::Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Requests sent by every client of the process since it started (redirect hops counted).
std::uint64_t RequestsSent();

// The proxy URL for a request URL under the given settings ("" for a direct connection).
errors::Result<std::string> ProxyFor(const std::optional<protocol::ProxyConfig>& proxy, const std::string& url);

}  // namespace registryclient
