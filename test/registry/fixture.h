// Test peers for registry tests, started by the tests themselves:
//   - Registry: Debian's docker-registry on 127.0.0.1 and a free port, plain or TLS, optionally
//     with basic (htpasswd) or token authentication;
//   - MakeCertificates: a CA and a server certificate for 127.0.0.1/localhost made with openssl;
//   - TokenServer: a bearer-token realm that signs tokens the registry accepts;
//   - FakeServer: a small HTTP/1.1 server whose handler writes raw answers (for faults), and
//     FakeRegistry over it: the registry API for blobs and manifests that the test puts in;
//   - image helpers: umoci-built OCI layouts pushed with skopeo, and raw pushes of hand-made
//     blobs and manifests.
// Every start-up failure is returned as an error text; tests must fail on it, never skip.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/files/files.h"

namespace registrytest {

// Runs a program (no shell); returns its exit status and combined output.
std::pair<int, std::string> Run(const std::vector<std::string>& argv, const std::string& stdinData = "");

std::string SHA256Hex(const std::string& data);
std::string Digest(const std::string& data);  // "sha256:<hex>"

struct Certificates {
  std::string caPEM;       // the CA certificate, PEM text
  std::string caFile;      // its path
  std::string serverCert;  // path of the server certificate (P-256, for 127.0.0.1 and localhost)
  std::string serverKey;   // path of its key
};
// Makes a CA and a server certificate in dir. Empty caPEM and the error text on failure.
std::pair<Certificates, std::string> MakeCertificates(const std::string& dir, const std::string& name = "test");

struct RegistryOptions {
  std::string tlsCert, tlsKey;  // both set: serve TLS
  std::string htpasswd;         // path: basic authentication
  struct Token {
    std::string realm, service, issuer, rootCertBundle;
  };
  std::optional<Token> token;
};

class Registry {
 public:
  static std::pair<std::unique_ptr<Registry>, std::string> Start(const RegistryOptions& opts = {});
  ~Registry();
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  Registry() = default;
  std::unique_ptr<filestest::TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A free TCP port on 127.0.0.1 (bound and released; the caller binds it again soon after).
int FreePort();

// A minimal HTTP/1.1 server on 127.0.0.1 and a free port. The handler gets each request and
// returns the raw bytes to send; `close` ends the connection after them, `hold` stalls it.
class FakeServer {
 public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string Header(const std::string& lowerName) const {
      auto it = headers.find(lowerName);
      return it == headers.end() ? "" : it->second;
    }
  };
  struct Reply {
    std::string raw;
    bool close = false;
    bool hold = false;  // then send nothing more and keep the connection open until the client
                        // closes it or the server stops (a stalled peer)
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeServer(Handler h);
  ~FakeServer();
  int port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests();  // every request so far, in order
  // "HTTP/1.1 <status>\r\n" + headers + Content-Length (unless given) + body.
  static std::string Answer(const std::string& status, const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body, bool contentLength = true);

 private:
  void Serve(int fd);
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<Request> requests_;
};

// A registry that serves what the test puts in it; `fault` may answer a request first.
class FakeRegistry {
 public:
  struct Manifest {
    std::string body, mediaType, digest;
  };
  std::mutex mu;
  std::map<std::string, Manifest> manifests;  // by tag or digest
  std::map<std::string, std::string> blobs;   // by digest
  std::function<std::optional<FakeServer::Reply>(const FakeServer::Request&)> fault;
  int blobDelayMs = 0;
  std::atomic<int> inflight{0}, maxInflight{0};
  FakeServer server{[this](const FakeServer::Request& r) { return Handle(r); }};

  std::string Host() const { return server.Host(); }
  std::string Ref(const std::string& repoTag) const { return Host() + "/" + repoTag; }

  std::string AddBlob(const std::string& data) {
    std::lock_guard<std::mutex> l(mu);
    std::string d = Digest(data);
    blobs[d] = data;
    return d;
  }
  void AddManifest(const std::string& tag, const std::string& body, const std::string& mediaType,
                   const std::string& digest = "") {
    std::lock_guard<std::mutex> l(mu);
    Manifest m{body, mediaType, digest.empty() ? Digest(body) : digest};
    manifests[tag] = m;
    manifests[m.digest] = m;
  }
  int Count(const std::string& method, const std::string& pathPart) {
    int n = 0;
    for (const auto& r : server.Requests())
      if (r.method == method && r.target.find(pathPart) != std::string::npos) ++n;
    return n;
  }

 private:
  FakeServer::Reply Handle(const FakeServer::Request& r);
};

inline constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

// A schema-2 image of the given gzip layers as tag of reg; returns the config digest.
std::string AddImage(FakeRegistry& reg, const std::string& tag, const std::vector<std::string>& tars,
                     std::string* manifestOut = nullptr);

// A token realm for a registry configured with RegistryOptions::token. Grants every scope asked
// for, to anyone when user is empty, else only with these basic credentials.
class TokenServer {
 public:
  static std::pair<std::unique_ptr<TokenServer>, std::string> Start(const std::string& dir, const std::string& user = "",
                                                                    const std::string& password = "",
                                                                    const std::string& scheme = "http");
  ~TokenServer();
  RegistryOptions::Token RegistryConfig() const;
  std::string Realm() const;
  int TokenRequests() const { return tokenRequests_.load(); }

 private:
  TokenServer() = default;
  std::string Sign(const std::string& claims) const;
  std::unique_ptr<FakeServer> server_;
  std::string certFile_, keyPEM_, certDER_;
  std::string user_, password_;
  std::atomic<int> tokenRequests_{0};
};

// Pushes raw content (plain HTTP; optional basic credentials).
struct Pusher {
  std::string host;  // host:port
  std::string user, password;
  std::string PushBlob(const std::string& repo, const std::string& data);  // returns the digest; aborts the test on failure
  std::string PushManifest(const std::string& repo, const std::string& ref, const std::string& mediaType,
                           const std::string& body);  // returns the digest
};

// umoci-built images. Each layer is a map of file path to content.
struct ImageSpec {
  std::vector<std::map<std::string, std::string>> layers;
  std::string architecture = "amd64";
  std::string os = "linux";
  std::vector<std::string> cmd = {"/bin/sh"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
};
// Builds the image as tag in the OCI layout at layoutDir (created when missing). Error text or "".
std::string BuildImage(const std::string& layoutDir, const std::string& tag, const ImageSpec& spec);
// skopeo copy from oci:layoutDir:tag to docker://dest; format "oci" or "v2s2"; extra skopeo arguments.
std::string PushImage(const std::string& layoutDir, const std::string& tag, const std::string& dest,
                      const std::string& format, const std::vector<std::string>& extra = {"--dest-tls-verify=false"});

// A tar stream of the given files (for hand-made layers), and its gzip and zstd compressions.
std::string MakeTar(const std::map<std::string, std::string>& files);
std::string Gzip(const std::string& data);
std::string Zstd(const std::string& data);

}  // namespace registrytest
