/*
 * Reads request bodies, writes plain-text error answers and decodes escapes and query strings.
 * ParseQuery splits the raw text first and only then passes each half to Unescape, so an escaped
 * "%26" stays inside its value instead of separating pairs.
 */
#include "pkg/httpserver/http.h"

#include "pkg/ascii/ascii.h"

namespace httpserver {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

errors::Result<std::size_t> Request::Read(std::uint8_t* buf, std::size_t n) {
  if (!body_) return {0, {}};
  return body_(buf, n);
}

errors::Result<std::string> Request::ReadAll() {
  std::string out;
  std::uint8_t buf[16384];
  for (;;) {
    auto [n, err] = Read(buf, sizeof buf);
    // Appended before err is looked at, so bytes that come along with a failure still reach the
    // caller.
    out.append(reinterpret_cast<const char*>(buf), n);
    if (err) return {std::move(out), err};
    if (n == 0) return {std::move(out), {}};
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // A length set for another body would not fit this one. Header changes must come before the
  // status is sent.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  // A client that left cannot be told; the connection ends either way.
  w.Write(body).second.IgnoreError();
}

bool Unescape(std::string_view in, std::string* out, bool plusIsSpace) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: "%4" fails as 0 + 2 >= 2, while "%41" passes and gives 4 * 16 +
      // 1 = 65, an "A".
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A semicolon is no separator: a pair holding one is dropped, like a malformed escape.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    std::string k, v;
    // Without "=", eq is npos and the whole part is the key, with an empty value. "a=b=c" splits
    // at the first "=" into "a" and "b=c".
    if (!Unescape(part.substr(0, eq), &k, true)) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), &v, true)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace httpserver
