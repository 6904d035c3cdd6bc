// Random access to in-memory blobs, and a content provider that serves them by digest.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/content.h"
#include "pkg/image/registryclient/errors.h"

namespace pulltest {

// A blob in memory whose reported size may differ from its length (as a registry's may).
class MemReaderAt final : public registryclient::ReaderAt {
 public:
  MemReaderAt(std::string data, std::int64_t size) : data_(std::move(data)), size_(size) {}
  errors::Result<std::size_t> ReadAt(std::uint8_t* buf, std::size_t n, std::int64_t off) override {
    if (off < 0) return {0, errors::New("negative offset")};
    if (static_cast<std::size_t>(off) >= data_.size()) return {0, {}};
    std::size_t k = std::min(n, data_.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, data_.data() + off, k);
    return {k, {}};
  }
  std::int64_t Size() const override { return size_; }
  errors::Error Close() override { return {}; }

 private:
  std::string data_;
  std::int64_t size_;
};

// Blobs by digest. Like the registry's provider, a reader reports the descriptor's size when
// one is given (-1 means none) and the blob's length otherwise.
class MemBlobs final : public registryclient::Provider {
 public:
  std::map<std::string, std::string> blobs;
  errors::Result<std::unique_ptr<registryclient::ReaderAt>> ReaderAt(const registryclient::Context&,
                                                                     const oci::Descriptor& d) override {
    auto it = blobs.find(d.Digest);
    if (it == blobs.end()) return {nullptr, errors::Errorf("content at %v not found: %w", d.Digest, registryclient::ErrNotFound)};
    std::int64_t size = d.Size != -1 ? d.Size : static_cast<std::int64_t>(it->second.size());
    return {std::make_unique<MemReaderAt>(it->second, size), errors::Error()};
  }
};

}  // namespace pulltest
