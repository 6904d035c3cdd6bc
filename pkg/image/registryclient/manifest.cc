/*
 * Reads image manifests and indexes and finds the manifest for a platform. SelectManifest walks
 * down from a descriptor: it reads the blob, parses it with ParseManifest or ParseIndex, and in an
 * index follows the entry PlatformMatcher ranks best until it reaches a manifest. Descriptors
 * found in that data have their digest and size checked before they are followed or returned.
 */
#include "pkg/image/registryclient/manifest.h"

#include <algorithm>

#include "pkg/ascii/ascii.h"
#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace registryclient {

namespace {

// Counts steps below the top descriptor: depths 0 to 4 allow four nested indexes with the manifest
// at the fifth level.
constexpr int kMaxIndexDepth = 4;

// A size is a byte count: what a registry states is checked before any arithmetic uses it.
errors::Error ValidateSize(const oci::Descriptor& d) {
  if (d.Size < 0) return errors::Errorf("%s: size %d out of range: %w", d.Digest, d.Size, ErrInvalidManifest);
  return {};
}

}  // namespace

// Stops at the first bad descriptor, config before layers. The kind stays wrapped:
// ErrInvalidDigest for a digest, ErrInvalidManifest for a negative size; a size of 0 passes.
errors::Error ValidateDescriptors(const Manifest& m) {
  if (auto err = ValidateDigest(m.Config.Digest)) return errors::Errorf("manifest config: %w", err);
  if (auto err = ValidateSize(m.Config)) return errors::Errorf("manifest config: %w", err);
  for (const auto& l : m.Layers) {
    if (auto err = ValidateDigest(l.Digest)) return errors::Errorf("manifest layer: %w", err);
    if (auto err = ValidateSize(l)) return errors::Errorf("manifest layer: %w", err);
  }
  return {};
}

// Wider than what SelectManifest reads: the schema 1 types are manifests here but end there in
// ErrNotFound.
bool IsManifestMediaType(const std::string& mt) {
  return mt == kMediaTypeDockerManifest || mt == kMediaTypeDockerManifestList || mt == kMediaTypeOCIManifest ||
         mt == kMediaTypeOCIIndex || mt == kMediaTypeDockerSchema1Signed || mt == kMediaTypeDockerSchema1;
}

errors::Error ParseManifest(std::string_view data, Manifest* out) {
  jsonio::Value v;
  errors::Error err = jsonio::Parse(data, &v);
  if (!err) {
    jsonio::ObjectBinder b(v, "Manifest");
    b.Field("schemaVersion", &out->SchemaVersion);
    b.Field("mediaType", &out->MediaType);
    b.Field("config", &out->Config);
    b.Field("layers", &out->Layers);
    b.Field("annotations", &out->Annotations);
    err = b.Finish();
  }
  // The parser's error is added as text only (%v), so the result wraps just ErrInvalidManifest.
  // After a failure out must not be used.
  if (err) return errors::Errorf("%v: %w", err, ErrInvalidManifest);
  return {};
}

errors::Error ParseIndex(std::string_view data, Index* out) {
  jsonio::Value v;
  errors::Error err = jsonio::Parse(data, &v);
  if (!err) {
    jsonio::ObjectBinder b(v, "Index");
    b.Field("schemaVersion", &out->SchemaVersion);
    b.Field("mediaType", &out->MediaType);
    b.Field("manifests", &out->Manifests);
    err = b.Finish();
  }
  if (err) return errors::Errorf("%v: %w", err, ErrInvalidManifest);
  return {};
}

// Maps common aliases to one spelling so that both sides of a comparison agree: "X86_64" and
// "amd64" are equal. Unknown names pass through in lower case.
std::string NormalizeArch(std::string arch) {
  arch = ascii::Lower(std::move(arch));
  if (arch == "x86_64" || arch == "x86-64") return "amd64";
  if (arch == "i386") return "386";
  if (arch == "aarch64") return "arm64";
  return arch;
}

PlatformMatcher::PlatformMatcher(const oci::Platform& want) {
  os_ = want.OS.empty() ? "linux" : ascii::Lower(want.OS);
  std::string arch = NormalizeArch(want.Architecture);
  // The order of arches_ is the order of preference, since Rank returns the index.
  arches_.push_back(arch);
  if (arch == "amd64") arches_.push_back("386");  // amd64 hosts also run 386 images
}

// Lower is better and -1 means no match. For a wanted linux/amd64, an amd64 image ranks 0, a 386
// image 1 and an arm64 image -1. Only OS and architecture count.
int PlatformMatcher::Rank(const oci::Platform& p) const {
  std::string os = p.OS.empty() ? "linux" : ascii::Lower(p.OS);
  if (os != os_) return -1;
  std::string arch = NormalizeArch(p.Architecture);
  for (std::size_t i = 0; i < arches_.size(); ++i)
    if (arches_[i] == arch) return static_cast<int>(i);
  return -1;
}

bool PlatformMatcher::Match(const oci::Platform& p) const { return Rank(p) >= 0; }
// Meaningful only between platforms that both match: a mismatch ranks -1 and would sort first.
// SelectManifest filters with Match before it sorts.
bool PlatformMatcher::Less(const oci::Platform& a, const oci::Platform& b) const { return Rank(a) < Rank(b); }

errors::Result<Manifest> SelectManifest(const Context& ctx, Provider& provider, const oci::Descriptor& top,
                                        const PlatformMatcher& matcher) {
  oci::Descriptor desc = top;
  for (int depth = 0; depth <= kMaxIndexDepth; ++depth) {
    const std::string& mt = desc.MediaType;
    if (mt == kMediaTypeDockerManifest || mt == kMediaTypeOCIManifest) {
      auto [data, err] = ReadBlob(ctx, provider, desc);
      if (err) return {{}, err};
      Manifest m;
      if (auto perr = ParseManifest(data, &m)) return {{}, errors::Errorf("manifest %s: %w", desc.Digest, perr)};
      // A media type inside the document is optional, but if present it must agree with the
      // descriptor that decided how the data was parsed.
      if (!m.MediaType.empty() && m.MediaType != mt)
        return {{}, errors::Errorf("manifest %s has media type %s, its descriptor %s: %w", desc.Digest, m.MediaType, mt,
                                   ErrInvalidManifest)};
      if (auto verr = ValidateDescriptors(m)) return {{}, errors::Errorf("manifest %s: %w", desc.Digest, verr)};
      return {m, {}};
    }
    if (mt == kMediaTypeDockerManifestList || mt == kMediaTypeOCIIndex) {
      auto [data, err] = ReadBlob(ctx, provider, desc);
      if (err) return {{}, err};
      Index idx;
      if (auto perr = ParseIndex(data, &idx)) return {{}, errors::Errorf("index %s: %w", desc.Digest, perr)};
      if (!idx.MediaType.empty() && idx.MediaType != mt)
        return {{}, errors::Errorf("index %s has media type %s, its descriptor %s: %w", desc.Digest, idx.MediaType, mt,
                                   ErrInvalidManifest)};
      std::vector<oci::Descriptor> candidates;
      for (const auto& d : idx.Manifests)
        if (!d.Platform || matcher.Match(*d.Platform)) candidates.push_back(d);
      // Best rank first, entries without a platform last, and ties in the order of the index. For
      // amd64, the entries [no platform, 386, amd64] become [amd64, 386, no platform].
      std::stable_sort(candidates.begin(), candidates.end(), [&](const oci::Descriptor& a, const oci::Descriptor& b) {
        if (a.Platform && b.Platform) return matcher.Less(*a.Platform, *b.Platform);
        return a.Platform.has_value() && !b.Platform.has_value();
      });
      if (candidates.empty())
        return {{}, errors::Errorf("manifest %s: no match for platform in manifest: %w", desc.Digest, ErrNotFound)};
      // Only the best candidate is followed; if it fails later, the others are not tried. mt
      // refers to desc.MediaType and changes with this assignment, so it no longer names the
      // index's type.
      desc = candidates.front();
      if (auto verr = ValidateDigest(desc.Digest)) return {{}, errors::Errorf("index %s: %w", top.Digest, verr)};
      if (auto verr = ValidateSize(desc)) return {{}, errors::Errorf("index %s: %w", top.Digest, verr)};
      continue;
    }
    return {{}, errors::Errorf("unexpected media type %s for %s: %w", mt, desc.Digest, ErrNotFound)};
  }
  // Reached when the document at depth 4 was still an index, which also ends a chain of indexes
  // that never arrives at a manifest.
  return {{}, errors::Errorf("index %s nests too deeply: %w", top.Digest, ErrInvalidManifest)};
}

}  // namespace registryclient
