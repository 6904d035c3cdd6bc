// Layer pull into the overlay snapshot store at a target path, and the mount-list file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/applier/layer.h"
#include "pkg/image/applier/reader.h"
#include "pkg/image/imgregistry/internal/imagemgr.h"
#include "pkg/image/protocol/protocol.h"
#include "pkg/image/registryclient/content.h"
#include "pkg/image/snapshot/store.h"
#include "pkg/oci/oci.h"

namespace imgregistry {

// Factories of the layer appliers of schema-1 and schema-2 layers over a content provider.
using DiffApplierFactory = std::function<std::unique_ptr<applier::DiffApplier>(registryclient::Provider& provider)>;
extern DiffApplierFactory defaultV1DiffApplier;  // newV1FSDiffApplier
extern DiffApplierFactory defaultV2DiffApplier;  // the file-system applier

// Names schema-1 extraction snapshots; shared by concurrent pulls under its own lock.
struct LockedRand {
  std::mutex mu;
  std::mt19937_64 gen;
  // Uniform in [0, 2^63 - 1].
  std::int64_t Int63();
};
extern LockedRand rng;

// The applier of schema-1 layers: compression from the blob's first bytes; the blob is checked
// against its own digest (schema-1 layers have no diff ID to check).
class v1FSDiffApplier : public applier::DiffApplier {
 public:
  explicit v1FSDiffApplier(registryclient::Provider& provider) : provider(provider) {}
  errors::Result<oci::Descriptor> Apply(const oci::Descriptor& blob, const std::vector<mounts::Mount>& mounts) override;
  registryclient::Provider& provider;
};

std::unique_ptr<applier::DiffApplier> newV1FSDiffApplier(registryclient::Provider& provider);

// The pull after the reference is resolved and its provider built: opens the store at
// targetPath, applies the layers in order with mgr, writes the mount list, closes the store.
errors::Error pullLayers(const registryclient::Context& ctx, ClientImpl& client, imageMgr& mgr,
                         registryclient::Provider& provider, const std::string& targetPath,
                         const std::vector<protocol::Layer>& layers);

}  // namespace imgregistry
