/*
 * Turns an image name and descriptor into the image's ID, configuration and resolved layers.
 * getImageInfo obtains a fetcher and a provider for the name, getImageManifest settles on a
 * manifest, and the config blob named by that manifest is then read and decoded. The config's diff
 * IDs are paired by position with the manifest's layers, and the pairs go to ResolveLayers. Each
 * step needs the result of the one before it, so the first error ends the call with an empty
 * result.
 */
#include "pkg/errors/errorf.h"
#include "pkg/image/imgregistry/internal/imagemgr.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/jsonio/reader.h"
#include "pkg/kvlog/kvlog.h"

namespace imgregistry {

// Use out only when no error comes back: the binders report in Finish, and a bad rootfs reaches
// the outer binder through the lambda's return value.
errors::Error parseImageConfig(std::string_view data, imageConfigFile* out) {
  jsonio::Value v;
  if (auto err = jsonio::Parse(data, &v)) return err;
  jsonio::ObjectBinder b(v, "Image");
  b.Field("config", &out->config);
  b.Custom("rootfs", [out](const jsonio::Value& r) {
    jsonio::ObjectBinder rb(r, "RootFS");
    rb.Field("diff_ids", &out->diffIDs);
    return rb.Finish();
  });
  return b.Finish();
}

errors::Result<registryclient::Manifest> schemaV2ImageMgr::getImageManifest(
    const registryclient::Context& ctx, const oci::Descriptor& desc, const registryclient::PlatformMatcher& matcher,
    imgregistry::content::FetcherEx& fetcher, registryclient::Provider& provider) {
  auto [m, err] = registryclient::SelectManifest(ctx, provider, desc, matcher);
  if (!err) return {m, {}};
  // Only a not-found answer leads to the second request. Other failures are returned at once, so
  // the fallback cannot replace their cause with an error of its own.
  if (!errors::Is(err, registryclient::ErrNotFound)) return {{}, err};
  // Nothing matched (or the registry lacks it): ask for the reference's own manifest.
  auto [body, ferr] = fetcher.ManifestData(ctx, {registryclient::kMediaTypeDockerManifest, registryclient::kMediaTypeOCIManifest});
  if (ferr) return {{}, ferr};
  registryclient::Manifest byRef;
  if (auto perr = registryclient::ParseManifest(body, &byRef)) return {{}, perr};
  if (auto verr = registryclient::ValidateDescriptors(byRef)) return {{}, verr};
  return {byRef, {}};
}

errors::Result<protocol::ResolvedImageData> schemaV2ImageMgr::getImageInfo(
    const registryclient::Context& ctx, const std::string& name, const imgregistry::content::ResolverEx& resolver,
    const oci::Descriptor& desc, const registryclient::PlatformMatcher& matcher) {
  auto [fetcher, provider, err] = imgregistry::content::GetResolversFetcherAndProvider(ctx, name, resolver);
  if (err) return {{}, err};
  auto [manifest, merr] = getImageManifest(ctx, desc, matcher, *fetcher, *provider);
  if (merr) {
    kvlog::Errorf("Image %s manifest desc %+v fetch failed. Err %v", name, desc, merr);
    return {{}, merr};
  }
  auto [data, rerr] = registryclient::ReadBlob(ctx, *provider, manifest.Config);
  if (rerr) return {{}, rerr};
  imageConfigFile cfg;
  if (auto perr = parseImageConfig(data, &cfg))
    return {{}, errors::Annotate(ErrUnsupportedImageFormat,
                                 strfmt::Format("Image config data could not be unmarshalled. Err %v", perr))};
  // Layers and diff IDs are matched by index below, so unequal counts must be refused first: 3
  // layers with 2 diff IDs would read past the end of diffIDs at i = 2.
  if (manifest.Layers.size() != cfg.diffIDs.size())
    return {{}, errors::Annotate(ErrUnsupportedImageFormat, "Mismatched number of image diffs and blobs.")};
  std::vector<imgregistry::content::LayerResolver> resolvers;
  for (std::size_t i = 0; i < manifest.Layers.size(); ++i) {
    if (auto verr = registryclient::ValidateDigest(cfg.diffIDs[i])) return {{}, errors::Errorf("diff ID: %w", verr)};
    oci::Descriptor diff;
    diff.MediaType = imgregistry::content::kMediaTypeDockerLayer;
    diff.Digest = cfg.diffIDs[i];
    // The config gives a digest for each diff but no size, so -1 is set instead of a real length.
    diff.Size = -1;
    resolvers.push_back({manifest.Layers[i], diff});
  }
  protocol::ResolvedImageData out;
  out.ID = manifest.Config.Digest;
  out.Config = cfg.config;
  auto [layers, lerr] = imgregistry::content::ResolveLayers(ctx, name, resolvers, resolver);
  if (lerr) return {{}, lerr};
  out.Layers = std::move(layers);
  return {out, {}};
}

}  // namespace imgregistry
