// The image records that resolution reads, parsed from their JSON: the schema-2 image
// configuration, the schema-1 manifest and its legacy metadata, and the schema-1 image record whose
// digest is the image ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/oci/oci.h"
#include "pkg/rfc3339/rfc3339.h"

namespace imgregistry {

using rfc3339Time = rfc3339::Time;

// The members of a schema-2 image configuration that resolution reads.
struct imageConfigFile {
  oci::ImageConfig config;
  std::vector<std::string> diffIDs;
};
errors::Error parseImageConfig(std::string_view data, imageConfigFile* out);

// A schema-1 manifest: layers and their legacy metadata, newest first.
struct fsLayer {
  std::string BlobSum;
};
struct history {
  std::string V1Compatibility;
};
struct schemaV1Manifest {
  std::vector<fsLayer> FSLayers;
  std::vector<history> History;
};
errors::Error parseManifest(std::string_view body, schemaV1Manifest* out);

// The legacy image metadata of one history entry.
struct schemaV1History {
  std::string Author;
  rfc3339Time Created;
  std::string Comment;
  std::optional<bool> ThrowAway;
  std::optional<std::int64_t> Size;
  std::optional<std::string> Architecture;
  std::optional<std::string> OS;
  oci::ImageConfig Config;
};
errors::Error parseHistory(std::string_view text, schemaV1History* out);

// The image record whose digest is a schema-1 image's ID.
struct schema1ImageHistory {
  rfc3339Time created;
  std::string author;
  std::string comment;
};
struct schema1Image {
  oci::ImageConfig config;
  std::optional<std::vector<std::string>> diffIDs;  // none: written as null
  std::vector<schema1ImageHistory> history;
};

// The JSON text of the schema-1 image record, hashed for the image ID.
std::string marshalImage(const schema1Image& image);

}  // namespace imgregistry
