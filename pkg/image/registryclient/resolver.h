// Reference resolution and blob fetching against registries that speak the distribution API.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/registryclient/auth.h"
#include "pkg/image/registryclient/content.h"
#include "pkg/image/registryclient/http.h"
#include "pkg/image/registryclient/reference.h"
#include "pkg/oci/oci.h"

namespace registryclient {

// The default public registry: the domain by which references name it and the host that serves
// its API.
inline constexpr const char* kDefaultRegistryDomain = "docker.io";
inline constexpr const char* kDefaultRegistryAPIHost = "registry-1.docker.io";

// The host to contact for a reference's hostname.
std::string RegistryAPIHost(const std::string& hostname);

struct RegistryHost {
  std::shared_ptr<HTTPClient> Client;
  std::shared_ptr<registryclient::Authorizer> Authorizer;
  std::string Host;    // with its port, if any
  std::string Scheme;  // "http" or "https"
};

using HostsFunc = std::function<errors::Result<std::vector<RegistryHost>>(const std::string& hostname)>;

// Every host reached with the given client and authorizer, over plain HTTP or HTTPS.
HostsFunc ConfigureDefaultHosts(std::shared_ptr<HTTPClient> client, std::shared_ptr<Authorizer> auth, bool plainHTTP);

struct ResolverOptions {
  HostsFunc Hosts;
  std::shared_ptr<registryclient::Authorizer> Authorizer;
  bool PlainHTTP = false;
  std::shared_ptr<HTTPClient> Client;
};

// The Accept header of manifest requests: the six manifest and index media types.
std::string ManifestAccept();

// The digest a registry gives a manifest: of a signed schema-1 manifest its payload without the
// signatures, of anything else the bytes as they are.
errors::Error VerifyManifestDigest(std::string_view digest, std::string_view body);
std::string ManifestDigest(std::string_view body);

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // A stream of the blob (a manifest, by its media type, or a layer or configuration). The request
  // is sent at the first read, so a missing blob shows there.
  virtual errors::Result<std::unique_ptr<ReadSeekCloser>> Fetch(const Context& ctx, const oci::Descriptor& desc) = 0;
};

class Resolver {
 public:
  explicit Resolver(std::shared_ptr<ResolverOptions> opts) : opts_(std::move(opts)) {}
  virtual ~Resolver() = default;

  // The reference's name (as given) and top-level descriptor (media type, digest, size).
  [[nodiscard]] virtual std::tuple<std::string, oci::Descriptor, errors::Error> Resolve(const Context& ctx,
                                                                                        const std::string& ref);
  virtual errors::Result<std::unique_ptr<registryclient::Fetcher>> Fetcher(const Context& ctx, const std::string& ref);

 private:
  std::shared_ptr<ResolverOptions> opts_;
};

}  // namespace registryclient
