// Completion of layer descriptors: the blob's size and media type and the uncompressed layer's
// size, learned from a few bytes at the blob's start and end, by at most six workers.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/imgregistry/content/content.h"
#include "pkg/image/protocol/protocol.h"

namespace imgregistry::content {

inline constexpr const char* kMediaTypeDockerLayer = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr const char* kMediaTypeDockerLayerGzip = "application/vnd.docker.image.rootfs.diff.tar.gzip";

struct LayerResolver {
  oci::Descriptor blobDesc;  // the blob as the registry stores it
  oci::Descriptor diffDesc;  // the uncompressed layer; its digest is the diff ID

  errors::Error Resolve(const registryclient::Context& ctx, registryclient::Provider& provider);
  errors::Error updateBlobDesc(const registryclient::Context& ctx, registryclient::ReaderAt& ra);
  errors::Error updateDiffDesc(const registryclient::Context& ctx, registryclient::ReaderAt& ra);
};

// True when the bytes begin with a gzip, zstd or zstd skippable-frame signature.
bool IsCompressed(const unsigned char* p, std::size_t n);

// One Layer per resolver, in the same order. Failures of single layers are only logged; the
// error is set only when the workers cannot be started.
errors::Result<std::vector<protocol::Layer>> ResolveLayers(const registryclient::Context& ctx, const std::string& ref,
                                                           std::vector<LayerResolver>& resolvers,
                                                           const ResolverEx& resolver);

}  // namespace imgregistry::content
