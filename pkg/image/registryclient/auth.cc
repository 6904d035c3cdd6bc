/*
 * Answers registry 401 challenges and reuses what they taught. DoAuthorized drives the cycle:
 * Authorize adds a header from the stored state, the request is sent, and on a 401 AddResponses
 * parses the challenge and stores a scheme for the host, which the next Authorize turns into a
 * basic header or a bearer token. A host with no stored entry gets its request without a header.
 * The mutex mu_ guards the maps of hosts, tokens and fetch locks, and is released before a token
 * request goes out.
 */
#include "pkg/image/registryclient/auth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "pkg/ascii/ascii.h"
#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/urlescape/urlescape.h"

namespace registryclient {
namespace {

constexpr std::size_t kMaxTokenAnswer = 1 << 20;
constexpr int kMaxSends = 5;
constexpr std::int64_t kMaxTokenLifetime = 365LL * 24 * 3600;

std::string Base64(std::string_view s) {
  // Base64 yields four characters for each started group of three bytes, and EVP_EncodeBlock adds
  // a terminating NUL, hence the extra byte. Five input bytes need 8 + 1; the resize to n then
  // cuts the NUL off.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(n);
  return out;
}


// "repository:<name>:pull" for registry API paths /v2/<name>/(manifests|blobs)/...
std::string RepositoryScope(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return "";
  auto slash = url.find('/', p + 3);
  if (slash == std::string::npos) return "";
  std::string path = url.substr(slash);
  // The query goes first, so that a "/blobs/" inside it cannot be taken for part of the path.
  path = path.substr(0, path.find('?'));
  if (path.rfind("/v2/", 0) != 0) return "";
  for (const char* kind : {"/manifests/", "/blobs/"}) {
    // The last occurrence is used, so a repository name may itself contain such a segment. For
    // "/v2/library/app/manifests/1", k is 15 and the 11 characters from index 4 give
    // "library/app". Requiring k > 4 refuses an empty name.
    auto k = path.rfind(kind);
    if (k != std::string::npos && k > 4) return "repository:" + path.substr(4, k - 4) + ":pull";
  }
  return "";
}

std::vector<std::string> SplitScopes(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find(' ', start);
    if (end == std::string::npos) end = s.size();
    // Repeated or leading spaces produce no empty scope.
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string URLHost(const std::string& url) {
  auto p = url.find("://");
  std::size_t start = p == std::string::npos ? 0 : p + 3;
  auto end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return host;
}

std::vector<Challenge> ParseChallenges(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const std::string& v : values) {
    std::size_t i = 0;
    auto skipSpace = [&] {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    };
    while (i < v.size()) {
      skipSpace();
      std::size_t s = i;
      while (i < v.size() && v[i] != ' ' && v[i] != ',') ++i;
      // Nothing was consumed, so this is a stray comma or the end of the value; without the step
      // forward the loop would not finish.
      if (i == s) {
        ++i;
        continue;
      }
      Challenge c;
      c.scheme = v.substr(s, i - s);
      c.scheme = ascii::Lower(std::move(c.scheme));
      // Parameters: name=value or name="quoted", separated by commas.
      while (true) {
        skipSpace();
        std::size_t ns = i;
        while (i < v.size() && v[i] != '=' && v[i] != ',' && v[i] != ' ') ++i;
        // A word without "=" right after it is not a parameter. The cursor goes back to its start
        // so that the outer loop reads it as a scheme.
        if (i >= v.size() || v[i] != '=') {
          i = ns;  // the next challenge's scheme
          break;
        }
        std::string name = v.substr(ns, i - ns);
        name = ascii::Lower(std::move(name));
        ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
          ++i;
          // Inside quotes, commas and spaces belong to the value, and a backslash makes the next
          // character literal.
          while (i < v.size() && v[i] != '"') {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            value += v[i++];
          }
          // Steps over the closing quote. If the quote was never closed, i ends one past the size,
          // which is why the bounds are tested with < and >= and not with equality.
          ++i;
        } else {
          while (i < v.size() && v[i] != ',' && v[i] != ' ') value += v[i++];
        }
        c.params[name] = value;
        skipSpace();
        if (i < v.size() && v[i] == ',') ++i;
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

Authorizer::Authorizer(std::shared_ptr<HTTPClient> client, Credentials creds, bool plainHTTP)
    : client_(std::move(client)), creds_(std::move(creds)), plainHTTP_(plainHTTP) {}

errors::Error Authorizer::Authorize(const Context& ctx, Request& req) {
  std::string host = URLHost(req.URL);
  HostAuth a;
  {
    // The entry is copied so that the lock is not held while credentials are looked up or a token
    // is fetched; another task may replace the entry meanwhile.
    std::lock_guard<std::mutex> l(mu_);
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return {};
    a = it->second;
  }
  if (a.scheme == "basic") {
    auto [user, pass] = creds_(host);
    req.Headers.Set("Authorization", "Basic " + Base64(user + ":" + pass));
    return {};
  }
  // The set removes duplicates and sorts, so the same scopes in another order lead to the same
  // token cache key. The request's own repository scope is added because the stored challenge may
  // have come from another repository on this host.
  std::set<std::string> scopes(a.scopes.begin(), a.scopes.end());
  if (std::string s = RepositoryScope(req.URL); !s.empty()) scopes.insert(s);
  auto [token, err] = BearerToken(ctx, host, a, std::vector<std::string>(scopes.begin(), scopes.end()));
  if (err) return err;
  req.Headers.Set("Authorization", "Bearer " + token);
  return {};
}

errors::Result<std::string> Authorizer::BearerToken(const Context& ctx, const std::string& host, const HostAuth& a,
                                                    const std::vector<std::string>& scopes) {
  // Host and scopes are joined with spaces, as in "reg:5000 repository:app:pull".
  std::string key = host;
  for (const auto& s : scopes) key += " " + s;
  std::shared_ptr<std::mutex> once;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = tokens_.find(key);
    if (it != tokens_.end() && it->second.expires > std::chrono::steady_clock::now()) return {it->second.value, {}};
    // A new key starts with a null pointer, filled under the same lock, so that tasks asking for
    // the same key share one mutex.
    auto& f = fetching_[key];
    if (!f) f = std::make_shared<std::mutex>();
    once = f;
  }
  // Taken only after mu_ is released: waiting here with mu_ held would block every other host and
  // scope, and the task that is fetching could not store its token.
  std::lock_guard<std::mutex> fetch(*once);
  {
    // Another task may have fetched it while this one waited.
    std::lock_guard<std::mutex> l(mu_);
    auto it = tokens_.find(key);
    if (it != tokens_.end() && it->second.expires > std::chrono::steady_clock::now()) return {it->second.value, {}};
  }
  auto [tok, err] = FetchToken(ctx, host, a, scopes);
  // A failure is not cached, so the next task waiting on this key makes its own request.
  if (err) return {"", err};
  std::lock_guard<std::mutex> l(mu_);
  tokens_[key] = tok;
  return {tok.value, {}};
}

errors::Result<Authorizer::Token> Authorizer::FetchToken(const Context& ctx, const std::string& host, const HostAuth& a,
                                                         const std::vector<std::string>& scopes) {
  Request req;
  // The realm may carry a query of its own, in which case the parameters are appended with "&".
  // The separator is removed again below if no parameter follows.
  req.URL = a.realm + (a.realm.find('?') == std::string::npos ? "?" : "&");
  bool first = true;
  auto param = [&](const char* name, const std::string& value) {
    if (!first) req.URL += "&";
    first = false;
    req.URL += std::string(name) + "=" + urlescape::QueryEscape(value);
  };
  if (!a.service.empty()) param("service", a.service);
  for (const auto& s : scopes) param("scope", s);
  if (first) req.URL.pop_back();
  // The lookup uses the registry's host, not the realm's. If both parts are empty, the token is
  // requested anonymously.
  auto [user, pass] = creds_(host);
  if (!user.empty() || !pass.empty()) {
    if (a.realm.rfind("https://", 0) != 0 && !plainHTTP_)
      return {{}, errors::Errorf("refusing to send credentials to token realm %s over plain HTTP: %w", a.realm,
                                 ErrAuthorizationFailed)};
    req.Headers.Set("Authorization", "Basic " + Base64(user + ":" + pass));
  }
  auto [resp, err] = client_->Do(ctx, req);
  if (err) return {{}, err};
  // Only these two statuses wrap ErrAuthorizationFailed, so that callers can tell a refusal from a
  // token server that fails in another way.
  if (resp->StatusCode == 401 || resp->StatusCode == 403)
    return {{}, errors::Errorf("token request to %s answered %s: %w", a.realm, resp->Status, ErrAuthorizationFailed)};
  if (resp->StatusCode != 200)
    return {{}, errors::Errorf("unexpected status from token request to %s: %s", a.realm, resp->Status)};
  auto [body, rerr] = ReadAll(*resp, kMaxTokenAnswer);
  if (rerr) return {{}, rerr};
  jsonio::Value v;
  if (auto perr = jsonio::Parse(body, &v)) return {{}, errors::Errorf("cannot read token answer of %s: %v", a.realm, perr)};
  std::string token, accessToken;
  std::int64_t expiresIn = 0;
  jsonio::ObjectBinder b(v, "token");
  b.Field("token", &token);
  b.Field("access_token", &accessToken);
  b.Field("expires_in", &expiresIn);
  if (auto berr = b.Finish()) return {{}, errors::Errorf("cannot read token answer of %s: %v", a.realm, berr)};
  // "token" wins when the answer holds both members.
  if (token.empty()) token = accessToken;
  if (token.empty()) return {{}, errors::Errorf("token answer of %s holds no token: %w", a.realm, ErrAuthorizationFailed)};
  // Also covers an answer without "expires_in", which leaves 0. With the early renewal below, such
  // a token is reused for 50 seconds.
  if (expiresIn < 60) expiresIn = 60;
  // A token server may state any lifetime; a year keeps the time arithmetic in range.
  if (expiresIn > kMaxTokenLifetime) expiresIn = kMaxTokenLifetime;
  // Renew a little early so that a token does not expire on its way to the registry.
  auto expires = std::chrono::steady_clock::now() + std::chrono::seconds(expiresIn - 10);
  return {{token, expires}, {}};
}

errors::Error Authorizer::AddResponses(const Context&, const std::vector<const Response*>& answers) {
  if (answers.empty()) return errors::Errorf("no answer to learn from: %w", ErrAuthorizationFailed);
  const Response* last = answers.back();
  std::string host = URLHost(last->Req.URL);
  auto challenges = ParseChallenges(last->Headers.Values("WWW-Authenticate"));
  const Challenge* bearer = nullptr;
  const Challenge* basic = nullptr;
  for (const auto& c : challenges) {
    // The first challenge of each scheme counts, and bearer is preferred below whatever their
    // order. The pointers stay valid because challenges is not modified after this.
    if (c.scheme == "bearer" && !bearer) bearer = &c;
    if (c.scheme == "basic" && !basic) basic = &c;
  }
  std::string sent = last->Req.Headers.Get("Authorization");
  if (bearer) {
    auto realm = bearer->params.find("realm");
    if (realm == bearer->params.end() ||
        (realm->second.rfind("https://", 0) != 0 && realm->second.rfind("http://", 0) != 0))
      return errors::Errorf("bearer challenge of %s names no usable realm: %w", host, ErrAuthorizationFailed);
    // Replaces what was stored for the host, scopes included, so only the latest challenge
    // applies.
    HostAuth a{"bearer", realm->second, "", {}};
    if (auto s = bearer->params.find("service"); s != bearer->params.end()) a.service = s->second;
    if (auto s = bearer->params.find("scope"); s != bearer->params.end()) a.scopes = SplitScopes(s->second);
    std::lock_guard<std::mutex> l(mu_);
    hosts_[host] = a;
    // A token that was sent and refused is not used again.
    if (sent.rfind("Bearer ", 0) == 0) {
      std::string refused = sent.substr(7);
      // Matching by value removes the token under every key that holds it, and keeps a newer one
      // that another task has fetched since. The next Authorize then cannot pick the refused token
      // from the cache.
      std::erase_if(tokens_, [&](const auto& t) { return t.second.value == refused; });
    }
    return {};
  }
  if (basic) {
    auto [user, pass] = creds_(host);
    if (user.empty() && pass.empty())
      return errors::Errorf("no basic auth credentials for %s: %w", host, ErrAuthorizationFailed);
    // Sending the same credentials again would bring the same answer, so the exchange ends here
    // instead of using up its sends.
    if (sent.rfind("Basic ", 0) == 0)
      return errors::Errorf("basic auth credentials refused by %s: %w", host, ErrAuthorizationFailed);
    std::lock_guard<std::mutex> l(mu_);
    hosts_[host] = HostAuth{"basic", "", "", {}};
    return {};
  }
  return errors::Errorf("no supported authentication challenge from %s: %w", host, ErrAuthorizationFailed);
}

errors::Result<std::unique_ptr<Response>> DoAuthorized(const Context& ctx, HTTPClient& client, Authorizer& auth,
                                                       const Request& req, const std::function<void()>& onRetry) {
  std::vector<std::unique_ptr<Response>> answers;
  for (int attempt = 1;; ++attempt) {
    // Each attempt starts from the caller's request, so a header set for an earlier attempt is not
    // carried over.
    Request r = req;
    if (auto err = auth.Authorize(ctx, r)) return {nullptr, err};
    auto [resp, err] = client.Do(ctx, r);
    if (err) return {nullptr, err};
    // Any other status, errors such as 404 included, goes to the caller with the body still open.
    if (resp->StatusCode != 401) return {std::move(resp), errors::Error{}};
    answers.push_back(std::move(resp));
    std::vector<const Response*> seen;
    for (const auto& a : answers) seen.push_back(a.get());
    errors::Error aerr = auth.AddResponses(ctx, seen);
    // Closed before the error check, so the body is released on both paths.
    answers.back()->Close();
    if (aerr) return {nullptr, aerr};
    // Tested after AddResponses, so a fifth 401 whose challenge cannot be met returns that error
    // and not the response.
    if (attempt == kMaxSends) return {std::move(answers.back()), errors::Error{}};
    if (onRetry) onRetry();
  }
}

}  // namespace registryclient
