// Image manifest and index records, the platform matcher, and the selection of one image manifest
// for a platform from a top-level manifest or index.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/registryclient/content.h"
#include "pkg/oci/oci.h"

namespace registryclient {

inline constexpr const char* kMediaTypeDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kMediaTypeDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* kMediaTypeOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kMediaTypeOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kMediaTypeDockerSchema1Signed = "application/vnd.docker.distribution.manifest.v1+prettyjws";
inline constexpr const char* kMediaTypeDockerSchema1 = "application/vnd.docker.distribution.manifest.v1+json";

bool IsManifestMediaType(const std::string& mt);  // any of the six above

struct Manifest {
  std::int64_t SchemaVersion = 0;
  std::string MediaType;
  oci::Descriptor Config;
  std::vector<oci::Descriptor> Layers;
  std::map<std::string, std::string> Annotations;
};

struct Index {
  std::int64_t SchemaVersion = 0;
  std::string MediaType;
  std::vector<oci::Descriptor> Manifests;
};

// Parse JSON; members the records do not name are ignored. Failures wrap ErrInvalidManifest.
errors::Error ParseManifest(std::string_view data, Manifest* out);
errors::Error ParseIndex(std::string_view data, Index* out);

// Checks what names blobs and sizes them: digests against the digest grammar, sizes not
// negative. Failures wrap ErrInvalidDigest or ErrInvalidManifest.
errors::Error ValidateDescriptors(const Manifest& m);

// Accepts the platforms an image for `want` may run on; orders candidates by preference.
class PlatformMatcher {
 public:
  explicit PlatformMatcher(const oci::Platform& want);
  bool Match(const oci::Platform& p) const;
  // True when a ranks before b (both accepted).
  bool Less(const oci::Platform& a, const oci::Platform& b) const;

 private:
  int Rank(const oci::Platform& p) const;  // -1 when not accepted
  std::string os_;
  std::vector<std::string> arches_;  // in order of preference
};

// "x86_64" and "x86-64" are amd64, "i386" is 386; lower case.
std::string NormalizeArch(std::string arch);

// Follows indexes to the image manifest for the matcher (entries without a platform last) and
// reads it. No candidate, an unhandled media type or a missing blob fail with ErrNotFound
// (wrapped). Every digest that the result names has been validated.
errors::Result<Manifest> SelectManifest(const Context& ctx, Provider& provider, const oci::Descriptor& top,
                                        const PlatformMatcher& matcher);

}  // namespace registryclient
