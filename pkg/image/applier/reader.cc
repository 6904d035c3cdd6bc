/*
 * Adapts byte streams: lends blocks from a plain reader, shows upcoming bytes before they are
 * consumed, and hashes a stream in passing. PeekReader hands out what Peek buffered before it
 * turns to its source again, so bytes keep their order however Peek, Read and Next are mixed.
 */
#include "pkg/image/applier/reader.h"

#include <algorithm>
#include <cstring>

namespace applier {

errors::Result<std::span<const std::uint8_t>> ReaderBlocks::Next() {
  auto [n, err] = src_.Read(buf_.data(), buf_.size());
  if (err) return {{}, err};
  return {std::span<const std::uint8_t>(buf_.data(), n), {}};
}

namespace {
constexpr size_t kPeekBuffer = 32 * 1024;
}  // namespace

// own_ is declared before src_, so it already exists when src_ is bound to it.
PeekReader::PeekReader(Reader& src) : own_(std::make_unique<ReaderBlocks>(src, kPeekBuffer)), src_(*own_) {}

errors::Result<std::vector<std::uint8_t>> PeekReader::Peek(size_t n) {
  if (head_.size() - pos_ < n) {
    // Drops consumed bytes, which also invalidates a span lent by Next. With 10 bytes held, pos_ 8
    // and n 4, two stay and blocks are added until four are there.
    head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    while (head_.size() < n) {
      auto [block, err] = src_.Next();
      if (err) return {{}, err};
      if (block.empty()) break;
      head_.insert(head_.end(), block.begin(), block.end());
    }
  }
  size_t k = std::min(n, head_.size() - pos_);
  return {std::vector<std::uint8_t>(head_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                    head_.begin() + static_cast<std::ptrdiff_t>(pos_ + k)),
          {}};
}

errors::Result<size_t> PeekReader::Read(std::uint8_t* buf, size_t n) {
  if (pos_ < head_.size()) {
    size_t k = std::min(n, head_.size() - pos_);
    std::memcpy(buf, head_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  return src_.Read(buf, n);
}

errors::Result<std::span<const std::uint8_t>> PeekReader::Next() {
  if (pos_ < head_.size()) {
    std::span<const std::uint8_t> rest(head_.data() + pos_, head_.size() - pos_);
    pos_ = head_.size();  // head_ stays as it is until the next call
    return {rest, {}};
  }
  return src_.Next();
}

errors::Result<size_t> DigestReader::Read(std::uint8_t* buf, size_t n) {
  auto [k, err] = src_.Read(buf, n);
  // Bytes that arrive together with an error are hashed too, as the caller gets them.
  if (k > 0) hash_.Update(buf, k);
  return {k, err};
}

}  // namespace applier
