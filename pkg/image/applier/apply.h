// Applying one layer blob to a directory: decompress, unpack, and digest the uncompressed
// stream (read to its very end, also past the tar's end marker).
#pragma once

#include <functional>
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

// How the sides of the read-ahead rings wait for each other. Auto: they spin briefly when the
// process may use a CPU for each task of a pull, else they sleep. Tests set the others.
enum class RingWaiting { Auto, Sleep, Spin };
extern RingWaiting RingWaitingMode;

// Applies the blob read from src to root. The compression is taken from c, or from the stream's
// first bytes when c is empty. upper: root's upper directory when root is an overlay mount (see
// Unpack). stop, when given, ends a read of src that waits (see BlobReader::Stop): a failure then
// returns without waiting for the rest of the blob.
errors::Result<Applied> Apply(Reader& src, std::optional<Compression> c, const std::string& root,
                              const std::string& upper = {}, std::function<void()> stop = {});

}  // namespace applier
