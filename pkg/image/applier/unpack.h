// Unpacking of a layer tar into a directory (normally the mounted snapshot). Every entry, link
// target and whiteout is resolved inside root; names that are empty, absolute or hold ".." are
// refused. Whiteouts (".wh.<name>", opaque ".wh..wh..opq") delete what lower layers hold.
#pragma once

#include <string>

#include "pkg/image/applier/reader.h"

namespace applier {

// Refused entry names and link targets.
extern const errors::Error ErrInvalidEntry;

// Unpacks the tar stream read from tar into root. Stops reading at the archive's end marker.
// When root is an overlay mount, upper may name its upper directory: what goes below directories
// that the layer makes new is then written there directly (the same result, and the overlay
// caches, and so its unmount tears down, only what it had to handle itself).
errors::Error Unpack(Reader& tar, const std::string& root, const std::string& upper = {});
// The same, parsing the reader's blocks where they lie.
errors::Error Unpack(BlockReader& tar, const std::string& root, const std::string& upper = {});

}  // namespace applier
