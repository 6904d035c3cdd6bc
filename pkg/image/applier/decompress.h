// Decompression of layer blobs: gzip (any number of members), zstd, or none.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/image/applier/reader.h"

namespace applier {

enum class Compression { None, Gzip, Zstd };

// The compression a layer media type names; an error for media types that are no layer tar.
errors::Result<Compression> CompressionOfMediaType(const std::string& media_type);

// The compression that the stream's first bytes announce (none when no signature matches).
errors::Result<Compression> DetectCompression(PeekReader& src);

// A reader of the decompressed bytes of src. src must outlive it.
std::unique_ptr<Reader> NewDecompressor(BlockReader& src, Compression c);
std::unique_ptr<Reader> NewDecompressor(Reader& src, Compression c);

}  // namespace applier
