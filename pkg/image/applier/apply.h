// Applying one layer blob to a directory: decompress, unpack, and digest the uncompressed
// stream (read to its very end, also past the tar's end marker).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pkg/image/applier/decompress.h"
#include "pkg/image/applier/reader.h"

namespace applier {

struct Applied {
  std::string Digest;  // "sha256:<hex>" of the uncompressed stream
  std::int64_t Size = 0;
};

// Applies the blob read from src to root. The compression is taken from c, or from the stream's
// first bytes when c is empty. upper: root's upper directory when root is an overlay mount (see
// Unpack).
errors::Result<Applied> Apply(Reader& src, std::optional<Compression> c, const std::string& root,
                              const std::string& upper = {});

}  // namespace applier
