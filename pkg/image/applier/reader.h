// Byte streams of the layer applier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sha256/sha256.h"
#include "pkg/stream/stream.h"

namespace applier {

// "unexpected EOF": a stream ended inside a compressed frame or a tar entry.
using errors::ErrUnexpectedEOF;

using stream::Reader;
using stream::ReadFull;

// A reader of a blob from a peer. Stop may be called from another task while a read waits on the
// peer: that read and every later one then fail at once. Sources that never wait long keep the
// default, which does nothing.
class BlobReader : public Reader {
 public:
  virtual void Stop() {}
};

// A reader that can lend the bytes it holds instead of copying them out.
class BlockReader : public Reader {
 public:
  // The next bytes, valid until the next call of Read or Next; empty with no error at the end.
  virtual errors::Result<std::span<const std::uint8_t>> Next() = 0;
};

// Lends a plain reader's bytes from a buffer of its own: each block is what one read of the
// source gave.
class ReaderBlocks : public BlockReader {
 public:
  ReaderBlocks(Reader& src, size_t size) : src_(src), buf_(size) {}
  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override { return src_.Read(buf, n); }
  errors::Result<std::span<const std::uint8_t>> Next() override;

 private:
  Reader& src_;
  std::vector<std::uint8_t> buf_;
};

// A reader that can show its next bytes without consuming them.
class PeekReader : public BlockReader {
 public:
  explicit PeekReader(BlockReader& src) : src_(src) {}
  explicit PeekReader(Reader& src);
  // Up to n of the next bytes (fewer only at the end).
  errors::Result<std::vector<std::uint8_t>> Peek(size_t n);
  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override;
  errors::Result<std::span<const std::uint8_t>> Next() override;

 private:
  std::unique_ptr<BlockReader> own_;  // over a plain reader
  BlockReader& src_;
  std::vector<std::uint8_t> head_;
  size_t pos_ = 0;
};

// Passes a stream through and computes its SHA-256 digest on the way.
class DigestReader : public Reader {
 public:
  explicit DigestReader(Reader& src) : src_(src) {}
  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override;
  // "sha256:<64 lowercase hex digits>" of everything read so far (call once, at the end).
  std::string Sum() { return hash_.Sum(); }
  std::int64_t size() const { return hash_.size(); }

 private:
  Reader& src_;
  sha256::Hash hash_;
};

}  // namespace applier
