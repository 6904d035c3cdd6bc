/*
 * Talks to a registry's v2 API for one image reference: it builds manifest and blob URLs, sends
 * requests that answer authorization challenges, and checks what comes back. ResolverEx::Fetcher
 * joins the plain fetcher with the parsed reference and a host entry taken from the resolver's
 * options. ManifestData and Head build their URLs from these and send them through
 * doRequestWithRetry. GetResolversFetcherAndProvider is the entry that pairs a fetcher with a
 * provider sharing it.
 */
#include <algorithm>

#include "pkg/image/imgregistry/content/content.h"
#include "pkg/image/registryclient/auth.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/pathclean/pathclean.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/urlescape/urlescape.h"

namespace imgregistry::content {

const errors::Error ErrImageNotFound = errors::New("Image not found");
const errors::Error ErrUnsupportedImageFormat = errors::New("Unsupported or corrupted container image data format");

namespace {

constexpr std::size_t kMaxManifestSize = registryclient::kMaxMetadataSize;

}  // namespace

errors::Result<std::shared_ptr<FetcherEx>> ResolverEx::Fetcher(const registryclient::Context& ctx,
                                                               const std::string& ref) const {
  auto [fetcher, err] = resolver->Fetcher(ctx, ref);
  if (err) return {nullptr, err};
  auto [parsed, perr] = registryclient::ParseReference(ref);
  if (perr) return {nullptr, perr};
  // Uses the resolver's own client and authorizer, so these requests go out with the same
  // transport settings and credentials.
  RegistryHost host{options->Client, options->Authorizer, registryclient::RegistryAPIHost(parsed.Hostname()),
                    options->PlainHTTP ? "http" : "https"};
  return {std::make_shared<FetcherEx>(std::move(fetcher), parsed, host), errors::Error{}};
}

// Cuts the host and its slash off the locator: "host:5000/a/b" becomes "a/b". The slash is part of
// the comparison so that a locator merely starting with the host's letters is not cut; without a
// match the whole locator is returned.
std::string FetcherEx::getImagePrefix() const {
  const std::string& loc = imageRef_.Locator;
  std::string host = imageRef_.Hostname();
  if (loc.size() > host.size() && loc.compare(0, host.size() + 1, host + "/") == 0) return loc.substr(host.size() + 1);
  return loc;
}

std::string FetcherEx::getV2ManifestURL() const {
  std::string object = imageRef_.Object;
  auto at = object.find('@');
  // A digest takes precedence over a tag: "tag@sha256:..." becomes "sha256:...". An '@' with
  // nothing after it is left in place, as cutting there would leave an empty object.
  if (at != std::string::npos && at + 1 < object.size()) object = object.substr(at + 1);
  std::string path = pathclean::Join({"/v2", getImagePrefix(), "manifests", object});
  return registryHost_.Scheme + "://" + registryHost_.Host + urlescape::EscapePath(path);
}

std::string FetcherEx::getV2BlobURL(const oci::Descriptor& desc) const {
  std::string path = pathclean::Join({"/v2", getImagePrefix(), "blobs", desc.Digest});
  return registryHost_.Scheme + "://" + registryHost_.Host + urlescape::EscapePath(path);
}

errors::Result<std::unique_ptr<registryclient::Response>> FetcherEx::doRequestWithRetry(
    const registryclient::Context& ctx, const registryclient::Request& req) {
  return registryclient::DoAuthorized(ctx, *registryHost_.Client, *registryHost_.Authorizer, req,
                                      [] { kvlog::Debugf("Retry fetch request with response to challenge."); });
}

errors::Result<std::string> FetcherEx::ManifestData(const registryclient::Context& ctx,
                                                    const std::vector<std::string>& mediaTypes) {
  registryclient::Request req;
  req.URL = getV2ManifestURL();
  // Adds one Accept header per type, keeping the caller's order.
  for (const auto& mt : mediaTypes) req.Headers.Add("Accept", mt);
  auto [resp, err] = doRequestWithRetry(ctx, req);
  if (err) return {"", err};
  // Tested before the general status check so that a missing manifest stays recognizable as
  // ErrNotFound.
  if (resp->StatusCode == 404)
    return {"", errors::Annotate(registryclient::ErrNotFound, strfmt::Format("content at %v not found", req.URL))};
  if (resp->StatusCode >= 300) return {"", errors::New(strfmt::Format("unexpected status code %v: %v", req.URL, resp->Status))};
  // The size cap bounds how much memory a registry's answer can take.
  auto [body, rerr] = registryclient::ReadAll(*resp, kMaxManifestSize);
  if (rerr) return {"", rerr};
  // A manifest asked for by digest must be the one that digest names.
  std::string digest = imageRef_.Digest();
  // A reference by tag alone has no digest, so there is nothing to compare its body with.
  if (!digest.empty())
    if (auto verr = registryclient::VerifyManifestDigest(digest, body)) return {"", verr};
  return {std::move(body), errors::Error{}};
}

errors::Result<std::unique_ptr<registryclient::Response>> FetcherEx::Head(const registryclient::Context& ctx,
                                                                          const oci::Descriptor& desc) {
  // The digest becomes part of the URL, so a malformed one is rejected before anything is sent.
  if (auto err = registryclient::ValidateDigest(desc.Digest)) return {nullptr, err};
  registryclient::Request req;
  req.Method = "HEAD";
  req.URL = getV2BlobURL(desc);
  auto [resp, err] = doRequestWithRetry(ctx, req);
  if (err) return {nullptr, err};
  // Closed before the status check, so the body is released on the failure path too; the caller
  // still gets the status and headers.
  resp->Close();
  if (resp->StatusCode != 200)
    return {nullptr, errors::New(strfmt::Format("Unexpected http code %d for HEAD request. URL %s", resp->StatusCode, req.URL))};
  return {std::move(resp), errors::Error{}};
}

std::tuple<std::shared_ptr<FetcherEx>, std::shared_ptr<RegistryProvider>, errors::Error> GetResolversFetcherAndProvider(
    const registryclient::Context& ctx, const std::string& ref, const ResolverEx& resolver) {
  auto [fetcher, err] = resolver.Fetcher(ctx, ref);
  if (err) {
    // Translates the registry client's error into this module's own, so callers need to know only
    // ErrImageNotFound.
    if (errors::Is(err, registryclient::ErrNotFound)) return {nullptr, nullptr, ErrImageNotFound};
    return {nullptr, nullptr, err};
  }
  auto provider = std::make_shared<RegistryProvider>(fetcher);
  return {fetcher, provider, errors::Error{}};
}

}  // namespace imgregistry::content
