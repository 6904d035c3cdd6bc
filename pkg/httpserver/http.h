// The request, answer and handler types shared by the server and the router.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpheader/header.h"
#include "pkg/stream/stream.h"

namespace httpserver {

// Header fields with case-insensitive names, kept in insertion order.
using Header = httpheader::Header;

// A request; reading it reads its body.
class Request final : public stream::Reader {
 public:
  // Reads up to n body bytes; 0 at the end of the body.
  using BodyReader = std::function<errors::Result<std::size_t>(std::uint8_t* buf, std::size_t n)>;

  std::string method;
  std::string target;    // as sent: path and query, still escaped
  std::string path;      // decoded path of the target
  std::string rawQuery;  // after "?", still escaped
  int version = 11;      // 10 or 11
  Header header;
  std::string remoteAddr;
  std::map<std::string, std::string> vars;  // {name} segments of the matched route template

  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
  errors::Result<std::string> ReadAll();
  void SetBodyReader(BodyReader r) { body_ = std::move(r); }

 private:
  BodyReader body_;
};

// The answer of one request. Headers may be set until the status is sent; the status is sent with
// the first Write (200 when WriteHeader was not called). Without a Content-Length set by the
// handler, every Write goes out at once as one chunk of a chunked answer. Write counts the bytes
// the answer took (all of them, also where the answer has no body); a failed one counts none.
class ResponseWriter : public stream::Writer {
 public:
  virtual Header& header() = 0;
  // Records the status; a second call is ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends the status line and headers now if they have not gone out yet.
  virtual errors::Error Flush() = 0;
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// A plain-text error answer: the text and a line feed, with the type fixed to plain text and
// sniffing turned off for the client.
void Error(ResponseWriter& w, std::string_view text, int status);

// Query parameters in order of appearance, decoded ("+" is a blank). A pair with a malformed escape
// or a semicolon is dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

// Percent-decoding; false when an escape is malformed.
bool Unescape(std::string_view in, std::string* out, bool plusIsSpace);

}  // namespace httpserver
