// Applying one layer to the snapshot store: chain IDs, the file-system layer applier, and the
// layer-apply routine of schema-2/OCI layers (which verifies the diff ID).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/image/applier/reader.h"
#include "pkg/image/snapshot/mount.h"
#include "pkg/image/snapshot/store.h"
#include "pkg/oci/oci.h"

namespace applier {

// Digests that do not follow the OCI digest grammar (they would name files).
extern const errors::Error ErrInvalidDigest;

// Checks a digest against the OCI grammar: algorithm ":" encoded, with sha256 and sha512 held
// to their exact lengths in lowercase hex.
errors::Error ValidateDigest(const std::string& digest);

// The chain ID of a list of diff IDs (empty for an empty list). The IDs must be valid digests.
errors::Result<std::string> ChainID(const std::vector<std::string>& diff_ids);

// Opens a sequential reader of a blob's bytes.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  virtual errors::Result<std::unique_ptr<BlobReader>> Open(const oci::Descriptor& blob) = 0;
};

// Applies a blob to the mounts of a writable snapshot; returns the descriptor of the
// uncompressed content.
class DiffApplier {
 public:
  virtual ~DiffApplier() = default;
  virtual errors::Result<oci::Descriptor> Apply(const oci::Descriptor& blob,
                                                const std::vector<mounts::Mount>& mounts) = 0;
};

// Where temporary mounts are made (empty: the system's temporary directory).
extern std::string TempMountDir;

// The upper directory of the overlay record among a writable snapshot's mounts; empty when there
// is none. Given to Apply, it lets the unpacking write new directories' entries there directly.
std::string UpperDir(const std::vector<mounts::Mount>& mounts);

// The file-system applier: decompresses by the blob's media type.
std::unique_ptr<DiffApplier> NewFSDiffApplier(BlobSource& source);

// Keys of extraction snapshots (writable snapshots that a layer is unpacked into) begin so.
inline constexpr const char* kExtractionPrefix = "extract-";

// Removes every extraction snapshot of the store. Only for a store whose lock is held, so that no
// other pull can be using one: what is found then was left by a pull that failed or was killed.
errors::Error RemoveExtractionSnapshots(snapshot::Store& store);

// The layer-apply routine: skips a chain that exists, else unpacks the layer into an extraction
// snapshot, checks the diff ID and commits under the chain ID; a failure removes the extraction
// snapshot again. Returns whether the layer was unpacked now.
errors::Result<bool> ApplyLayer(const oci::Descriptor& diff, const oci::Descriptor& blob,
                                const std::vector<std::string>& chain, snapshot::Store& store, DiffApplier& applier);

}  // namespace applier
