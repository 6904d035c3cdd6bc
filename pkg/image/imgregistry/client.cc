/*
 * Turns an image reference into its layers, ID and config, and sorts failures into the protocol's
 * error types. A client is built around a resolver whose transport, authorizer and host table
 * share one HTTP client. ResolveImage first resolves the reference to a descriptor, then lets the
 * descriptor's media type choose the image manager that reads the details. ProtocolError works on
 * the errors that come out of this path.
 */
#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/imgregistry/internal/imagemgr.h"
#include "pkg/image/imgregistry/resolver.h"
#include "pkg/image/registryclient/auth.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/image/registryclient/http.h"
#include "pkg/image/registryclient/resolver.h"
#include "pkg/kvlog/kvlog.h"

namespace imgregistry {

// A reference bound to the content layer's object, not a copy, so both names denote the same error
// and the binding does not depend on which source file is initialized first.
const errors::Error& ErrImageNotFound = imgregistry::content::ErrImageNotFound;
const errors::Error& ErrUnsupportedImageFormat = imgregistry::content::ErrUnsupportedImageFormat;

// The platform is fixed, so the choice among an image's variants does not follow the machine this
// runs on.
const oci::Platform imageRootfsPlatform{"amd64", "linux", "", {}, ""};

// A variable rather than a function: assigning to it changes how clients are built for code that
// calls through it.
NewClientFunc NewClient = internal::newDefaultClient;

content::ResolverEx NewResolver(const std::string& userName, const std::string& password, bool plainHTTP,
                                bool insecureSkipVerify, const std::string& rootCAs,
                                const std::optional<protocol::ProxyConfig>& proxy) {
  registryclient::TransportConfig tc;
  tc.InsecureSkipVerify = insecureSkipVerify;
  tc.RootCAs = rootCAs;
  tc.Proxy = proxy;
  auto http = std::make_shared<registryclient::HTTPClient>(std::move(tc));
  // Captures copies, because the parameters are references that may end before the authorizer
  // does.
  auto creds = [userName, password](const std::string&) { return std::make_pair(userName, password); };
  auto auth = std::make_shared<registryclient::Authorizer>(http, creds, plainHTTP);
  auto opts = std::make_shared<registryclient::ResolverOptions>();
  opts->Hosts = registryclient::ConfigureDefaultHosts(http, auth, plainHTTP);
  opts->Authorizer = auth;
  opts->PlainHTTP = plainHTTP;
  opts->Client = http;
  auto resolver = std::make_shared<registryclient::Resolver>(opts);
  return content::ResolverEx{resolver, opts};
}

std::unique_ptr<Client> internal::newDefaultClient(const std::string& userName, const std::string& password,
                                                   bool plainHTTP, bool insecureSkipVerify, const std::string& rootCAs,
                                                   const std::optional<protocol::ProxyConfig>& proxy,
                                                   const std::string& image) {
  return std::make_unique<ClientImpl>(image,
                                      NewResolver(userName, password, plainHTTP, insecureSkipVerify, rootCAs, proxy));
}

// Both schema 1 types, signed or not, go to the V1 manager; anything else, an empty type included,
// falls to the V2 manager.
std::unique_ptr<imageMgr> managerFor(const std::string& mediaType) {
  if (mediaType == registryclient::kMediaTypeDockerSchema1Signed || mediaType == registryclient::kMediaTypeDockerSchema1)
    return std::make_unique<schemaV1ImageMgr>();
  return std::make_unique<schemaV2ImageMgr>();
}

errors::Result<protocol::ResolvedImageData> ClientImpl::ResolveImage(const registryclient::Context& ctx) {
  auto [name, desc, err] = resolver.Resolve(ctx, image);
  if (err) {
    kvlog::Errorf("Failed to resolve image %s. Err %v", image, err);
    // The registry's not-found error is replaced, not wrapped, so ProtocolError can report
    // ErrorTypeImageNotFound; other errors pass through unchanged.
    if (errors::Is(errors::Cause(err), registryclient::ErrNotFound)) return {{}, ErrImageNotFound};
    return {{}, err};
  }
  kvlog::Debugf("Get info for image %s. mediatype %s, manifest %v", name, desc.MediaType, desc);
  auto mgr = managerFor(desc.MediaType);
  registryclient::PlatformMatcher matcher(imageRootfsPlatform);
  auto [info, ierr] = mgr->getImageInfo(ctx, name, resolver, desc, matcher);
  if (ierr) return {{}, ierr};
  kvlog::Infof("Image %s info %+v", name, info);
  protocol::ResolvedImageData out;
  out.Layers = info.Layers;
  out.ID = info.ID;
  out.Config = info.Config;
  return {out, {}};
}

// Classifies by the root cause but returns the text of the whole error, so added context stays in
// the message. The first matching test wins, which makes the order of the tests part of the
// result.
std::pair<protocol::ErrorType, std::string> ProtocolError(const errors::Error& err) {
  const std::string msg = err.Text();
  errors::Error cause = errors::Cause(err);
  if (auto* u = errors::As<registryclient::URLError>(cause))
    return {u->Certificate() ? protocol::ErrorTypeCertificate : protocol::ErrorTypeNetwork, msg};
  // Zero means the cause carries no errno. ENOSPC gives ErrorTypeNoSpace, while another code such
  // as EIO gives ErrorTypeSystem.
  if (int code = errors::ErrnoOf(cause))
    return {code == ENOSPC ? protocol::ErrorTypeNoSpace : protocol::ErrorTypeSystem, msg};
  if (errors::Is(cause, registryclient::ErrAuthorizationFailed)) return {protocol::ErrorTypeAuthorization, msg};
  if (errors::Is(cause, registryclient::ErrInvalidReference) || errors::Is(cause, registryclient::ErrObjectRequired) ||
      errors::Is(cause, registryclient::ErrHostnameRequired))
    return {protocol::ErrorTypeBadReference, msg};
  // Registry data that breaks the digest grammar, its digest, its size or the size cap is corrupt
  // image data as well.
  if (errors::Is(cause, ErrUnsupportedImageFormat) || registryclient::IsUntrustedContent(cause))
    return {protocol::ErrorTypeUnsupportedImage, msg};
  if (errors::Is(cause, ErrImageNotFound)) return {protocol::ErrorTypeImageNotFound, msg};
  return {protocol::ErrorTypeUnknown, msg};
}

errors::Result<std::string> GetHostNameFromImageRef(const std::string& ref) {
  auto [parsed, err] = registryclient::ParseReference(ref);
  if (err) return {"", err};
  // Gives the host that serves the API, which can differ from the one written:
  // "docker.io/library/x:1" yields "registry-1.docker.io".
  return {registryclient::RegistryAPIHost(parsed.Hostname()), {}};
}

}  // namespace imgregistry
