// Inside the image registry module: the client and the managers of the two manifest schemas.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/imgregistry/content/content.h"
#include "pkg/image/imgregistry/content/layers.h"
#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/imgregistry/records.h"
#include "pkg/image/registryclient/manifest.h"
#include "pkg/image/snapshot/store.h"
#include "pkg/oci/oci.h"

namespace imgregistry {

// Images are taken for linux on amd64.
extern const oci::Platform imageRootfsPlatform;

// The manager of one manifest schema.
class imageMgr {
 public:
  // Virtual because managerFor hands out managers as std::unique_ptr<imageMgr>, so they are
  // destroyed through this base.
  virtual ~imageMgr() = default;
  // Unpacks one layer on the chain so far (diff digests, the layer excluded) into the store;
  // true when it was unpacked now, false when its snapshot existed.
  virtual errors::Result<bool> applyLayer(const registryclient::Context& ctx, const protocol::Layer& layer,
                                          const std::vector<std::string>& chain, snapshot::Store& store,
                                          registryclient::Provider& provider) = 0;
  // The caller passes a descriptor that is already resolved, the resolver for further fetches and
  // the matcher for the wanted platform. The result has the type that Client::ResolveImage
  // returns.
  virtual errors::Result<protocol::ResolvedImageData> getImageInfo(const registryclient::Context& ctx,
                                                                   const std::string& name,
                                                                   const imgregistry::content::ResolverEx& resolver,
                                                                   const oci::Descriptor& desc,
                                                                   const registryclient::PlatformMatcher& matcher) = 0;
};

// Schema-1 layers have no diff ID to check, so this manager does the stat, prepare, extract and
// commit steps itself and relies on the digest of the blob. It has no fields; all that a pull
// builds up lives in the chain and store passed in.
class schemaV1ImageMgr final : public imageMgr {
 public:
  // Succeeds with false, and without opening the blob, when the chain including this layer already
  // names a snapshot.
  errors::Result<bool> applyLayer(const registryclient::Context& ctx, const protocol::Layer& layer,
                                  const std::vector<std::string>& chain, snapshot::Store& store,
                                  registryclient::Provider& provider) override;
  errors::Result<protocol::ResolvedImageData> getImageInfo(const registryclient::Context& ctx, const std::string& name,
                                                           const imgregistry::content::ResolverEx& resolver,
                                                           const oci::Descriptor& desc,
                                                           const registryclient::PlatformMatcher& matcher) override;
  // Static: it works from the schema-1 image alone, without a manager, a store or a request.
  static errors::Result<std::string> getImageID(const schema1Image& image);
};

// Leaves the whole unpacking of a layer to applier::ApplyLayer, which also gets the diff
// descriptor to work with. Like the schema-1 manager it has no fields.
class schemaV2ImageMgr final : public imageMgr {
 public:
  // The chain must hold the diff digests of all layers below this one, lowest first; pullLayers
  // appends a digest only after its layer was applied.
  errors::Result<bool> applyLayer(const registryclient::Context& ctx, const protocol::Layer& layer,
                                  const std::vector<std::string>& chain, snapshot::Store& store,
                                  registryclient::Provider& provider) override;
  errors::Result<protocol::ResolvedImageData> getImageInfo(const registryclient::Context& ctx, const std::string& name,
                                                           const imgregistry::content::ResolverEx& resolver,
                                                           const oci::Descriptor& desc,
                                                           const registryclient::PlatformMatcher& matcher) override;
  // Not part of the imageMgr interface, so it can be called only through this type. The fetcher
  // and provider stay owned by the caller and must outlive the call.
  errors::Result<registryclient::Manifest> getImageManifest(const registryclient::Context& ctx,
                                                            const oci::Descriptor& desc,
                                                            const registryclient::PlatformMatcher& matcher,
                                                            imgregistry::content::FetcherEx& fetcher,
                                                            registryclient::Provider& provider);
};

// The manager of a top-level manifest's media type.
std::unique_ptr<imageMgr> managerFor(const std::string& mediaType);

// Binds one image reference to the resolver that reaches its registry. A pull runs from
// PullImageLayers through pullLayers, which calls back into saveMountInfoToDisk while the store is
// still open.
class ClientImpl final : public Client {
 public:
  // Only takes over its arguments; no request is made until one of the two Client methods is
  // called.
  ClientImpl(std::string image, imgregistry::content::ResolverEx resolver)
      : image(std::move(image)), resolver(std::move(resolver)) {}

  // Defined with the layer pull.
  errors::Error PullImageLayers(const registryclient::Context& ctx, const std::string& targetPath,
                                const std::vector<protocol::Layer>& layers) override;
  errors::Result<protocol::ResolvedImageData> ResolveImage(const registryclient::Context& ctx) override;
  // Writes the mount list of a read-only view of chainID to <targetPath>/<chainID>.
  errors::Error saveMountInfoToDisk(const registryclient::Context& ctx, const std::string& chainID,
                                    const std::string& targetPath, snapshot::Store& store);

  // Public, like the resolver, because pullLayers is a free function and reads it for its log
  // messages.
  std::string image;
  // One pull uses it twice, to resolve the reference and then to build the provider, so both steps
  // go out with the same settings.
  imgregistry::content::ResolverEx resolver;
};

}  // namespace imgregistry
