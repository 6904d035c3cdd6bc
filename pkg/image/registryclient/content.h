// Content interfaces between the registry client and its users: seekable blob streams,
// random-access readers, content providers, and a whole-blob read with a size cap and a digest
// check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/image/registryclient/context.h"
#include "pkg/oci/oci.h"
#include "pkg/stream/stream.h"

namespace registryclient {

// A stream of a blob's bytes that can continue from another offset; ends as a stream::Reader does.
class ReadSeekCloser : public stream::Reader {
 public:
  // Continues from an absolute offset; a negative offset is refused.
  virtual errors::Error Seek(std::int64_t offset) = 0;
  // Sends the stream's request now instead of at the first read, so that a blob that cannot be
  // opened fails here. Only before the first read.
  virtual errors::Error Open(const Context&) { return {}; }
  virtual errors::Error Close() = 0;
};

// Random access to a blob (a short count with no error: the blob ends). Not shared between tasks.
class ReaderAt : public stream::ReaderAt {
 public:
  virtual std::int64_t Size() const = 0;  // -1 when unknown
  virtual errors::Error Close() = 0;
  // Like ReadAt, but returns as soon as it has bytes: fewer than n with no error need not mean
  // the end (0 does). For sequential readers that hand on what has arrived.
  virtual errors::Result<std::size_t> ReadSomeAt(std::uint8_t* buf, std::size_t n, std::int64_t off) {
    return ReadAt(buf, n, off);
  }
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual errors::Result<std::unique_ptr<registryclient::ReaderAt>> ReaderAt(const Context& ctx,
                                                                             const oci::Descriptor& desc) = 0;
};

// Manifests, indexes and configurations are never read beyond this size.
constexpr std::int64_t kMaxMetadataSize = 4 << 20;

// Reads a whole blob of at most `limit` bytes and checks it against the descriptor's digest (and
// size, when given). Too large, short or different content fails with ErrContentTooLarge,
// ErrSizeMismatch or ErrDigestMismatch (wrapped).
errors::Result<std::string> ReadBlob(const Context& ctx, Provider& provider, const oci::Descriptor& desc,
                                     std::int64_t limit = kMaxMetadataSize);

}  // namespace registryclient
