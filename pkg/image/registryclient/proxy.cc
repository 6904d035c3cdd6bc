// Proxy selection from the request's proxy settings alone (never from the environment):
// HTTPSProxy for https URLs, HTTPProxy for http URLs, direct for hosts that NoProxy names, for
// "localhost" and for loopback addresses. With CGI set, a proxy for plain HTTP is refused.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "pkg/ascii/ascii.h"
#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/http.h"
#include "pkg/strfmt/strfmt.h"

namespace registryclient {
namespace {

struct Target {
  std::string scheme, host, port;  // host without brackets, lower case
};

bool ParseTarget(const std::string& url, Target* t) {
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (ok) ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
               curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    t->scheme = ascii::Lower(scheme);
    t->host = ascii::Lower(host);
    // curl hands back an IPv6 host in its brackets; ParseIP needs the bare address.
    if (t->host.size() > 1 && t->host.front() == '[') t->host = t->host.substr(1, t->host.size() - 2);
    t->port = port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return ok;
}

// An address in network byte order (4 or 16 bytes), or empty.
std::string ParseIP(const std::string& s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

bool IsLoopback(const std::string& ip) {
  if (ip.size() == 4) return static_cast<unsigned char>(ip[0]) == 127;
  if (ip.size() == 16) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip.data(), one, 16) == 0;
  }
  return false;
}

// Compares the leading bits one by one. The size test keeps an IPv4 address from being held
// against an IPv6 network, and the range test on bits keeps the byte index inside both strings.
// The caller has already seen a "/" in cidr.
bool InCIDR(const std::string& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  std::string net = ParseIP(cidr.substr(0, slash));
  if (net.empty() || net.size() != ip.size()) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  if (bits < 0 || bits > static_cast<int>(net.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits count from the high end of each byte: i = 10 gives byte 1 and mask 0x20.
    int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip[byte] & mask) != (net[byte] & mask)) return false;
  }
  return true;
}

bool NoProxyMatches(const std::string& noProxy, const Target& t) {
  std::string ip = ParseIP(t.host);
  std::size_t start = 0;
  // end + 1 steps over one separator; after the last entry it is size + 1, which ends the loop. A
  // ", " pair leaves an empty entry between its two characters, which is skipped.
  while (start <= noProxy.size()) {
    auto end = noProxy.find_first_of(", ", start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = ascii::Lower(noProxy.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (!ip.empty() && InCIDR(ip, entry)) return true;
      continue;
    }
    // Optional port: "host:port", "[v6]:port"; a bare IPv6 address has several colons.
    std::string host = entry, port;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      host = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      host = entry.substr(0, entry.find(':'));
      port = entry.substr(entry.find(':') + 1);
    }
    if (host.empty()) continue;  // ":443", "[]": names no host, matches none
    if (!port.empty() && port != t.port) continue;
    std::string entryIP = ParseIP(host);
    if (!entryIP.empty()) {
      // Addresses are compared as bytes, so "::1" also matches a host spelled "0:0:0:0:0:0:0:1",
      // and an address entry never reaches the suffix tests below.
      if (entryIP == ip) return true;
      continue;
    }
    // "*.corp.example" turns into ".corp.example", which matches corp.example itself as well as
    // the names below it.
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    if (host.front() == '.') {
      if (t.host == host.substr(1) || (t.host.size() > host.size() && t.host.compare(t.host.size() - host.size(), host.size(), host) == 0))
        return true;
      continue;
    }
    if (t.host == host) return true;
    // The added dot keeps the match on a label boundary: "skip.example" covers a.skip.example but
    // not noskip.example.
    std::string dotted = "." + host;
    if (t.host.size() > dotted.size() && t.host.compare(t.host.size() - dotted.size(), dotted.size(), dotted) == 0) return true;
  }
  return false;
}

}  // namespace

errors::Result<std::string> ProxyFor(const std::optional<protocol::ProxyConfig>& proxy, const std::string& url) {
  if (!proxy) return {"", {}};
  Target t;
  if (!ParseTarget(url, &t)) return {"", errors::Errorf("invalid URL %q", url)};
  std::string chosen;
  if (t.scheme == "https") {
    chosen = proxy->HTTPSProxy;
  } else if (t.scheme == "http") {
    chosen = proxy->HTTPProxy;
  }
  // Also the way out for a scheme other than http and https, for which nothing was chosen.
  if (chosen.empty()) return {"", {}};
  if (t.host == "localhost" || IsLoopback(ParseIP(t.host))) return {"", {}};
  if (NoProxyMatches(proxy->NoProxy, t)) return {"", {}};
  // Tested after the direct cases, so a CGI request to a bypassed host still goes out without an
  // error.
  if (t.scheme == "http" && proxy->CGI)
    return {"", errors::New("refusing to use the HTTP proxy setting for a plain-HTTP request in a CGI environment")};
  if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  return {chosen, {}};
}

}  // namespace registryclient
