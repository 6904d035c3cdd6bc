// The authorizer of one registry client: learns from 401 challenges (basic, or a bearer token
// fetched from the challenge's realm with the client's credentials) and adds what it learned to
// later requests for the same host. Tokens are cached per host and scope. Safe for concurrent use:
// what one task learns serves the others.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/registryclient/context.h"
#include "pkg/image/registryclient/http.h"

namespace registryclient {

class Authorizer {
 public:
  // User name and password for a host (both may be empty).
  using Credentials = std::function<std::pair<std::string, std::string>(const std::string& host)>;

  // Basic credentials go to a token realm only over https, unless plainHTTP is set.
  Authorizer(std::shared_ptr<HTTPClient> client, Credentials creds, bool plainHTTP);

  // Adds the authorization learned for the request's host, or nothing.
  errors::Error Authorize(const Context& ctx, Request& req);
  // Learns from the challenge of the last of one exchange's answers (oldest first). Fails, wrapping
  // ErrAuthorizationFailed, when it can do nothing better.
  errors::Error AddResponses(const Context& ctx, const std::vector<const Response*>& answers);

 private:
  struct HostAuth {
    std::string scheme;  // "basic" or "bearer"
    std::string realm, service;
    std::vector<std::string> scopes;  // from the challenge
  };
  struct Token {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  errors::Result<std::string> BearerToken(const Context& ctx, const std::string& host, const HostAuth& a,
                                          const std::vector<std::string>& scopes);
  errors::Result<Token> FetchToken(const Context& ctx, const std::string& host, const HostAuth& a,
                                   const std::vector<std::string>& scopes);

  std::shared_ptr<HTTPClient> client_;
  Credentials creds_;
  bool plainHTTP_;
  std::mutex mu_;
  std::map<std::string, HostAuth> hosts_;
  std::map<std::string, Token> tokens_;                        // by host and scope
  std::map<std::string, std::shared_ptr<std::mutex>> fetching_;  // one token fetch per key at a time
};

// The parameters of one challenge of a WWW-Authenticate header.
struct Challenge {
  std::string scheme;  // lower case
  std::map<std::string, std::string> params;  // names in lower case
};
std::vector<Challenge> ParseChallenges(const std::vector<std::string>& headerValues);

// Sends req with the authorization learned so far, answering 401 challenges: at most five sends.
// After a fifth accepted challenge that fifth 401 answer is returned, its body released. onRetry
// runs before each repeated send.
errors::Result<std::unique_ptr<Response>> DoAuthorized(const Context& ctx, HTTPClient& client, Authorizer& auth,
                                                       const Request& req, const std::function<void()>& onRetry = {});

// "host[:port]" of a URL as it was written.
std::string URLHost(const std::string& url);

}  // namespace registryclient
