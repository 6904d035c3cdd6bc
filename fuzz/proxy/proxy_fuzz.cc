// The proxy choice from a request's NoProxy list for a registry URL. Input: the NoProxy text,
// a newline, the URL. Oracles: an entry that names no host changes no choice; "*" sends every
// URL direct; a chosen proxy is one of the two configured.
#include <cstdint>
#include <string>

#include "fuzz/check/check.h"
#include "pkg/image/registryclient/http.h"

namespace {

constexpr const char* kHTTP = "http://hp.example:3128";
constexpr const char* kHTTPS = "http://hsp.example:8443";

errors::Result<std::string> Choose(const std::string& noProxy, const std::string& url) {
  return registryclient::ProxyFor(protocol::ProxyConfig{kHTTP, kHTTPS, noProxy, false}, url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string noProxy(in.substr(0, nl)), url(in.substr(nl + 1));
  if (url.find('\0') != std::string::npos) return 0;  // no URL holds one; the parser takes C strings

  auto [chosen, err] = Choose(noProxy, url);
  if (err) return 0;
  fuzz::Check(chosen.empty() || chosen == kHTTP || chosen == kHTTPS, "chose " + chosen);
  for (const char* hostless : {":", ":443", "[]", "[]:80"}) {
    auto [with, werr] = Choose(noProxy + "," + hostless, url);
    fuzz::Check(!werr && with == chosen, "entry \"" + std::string(hostless) + "\" changed the choice for " + url);
  }
  auto [star, serr] = Choose("*", url);
  fuzz::Check(!serr && star.empty(), "\"*\" did not send " + url + " direct");
  return 0;
}
