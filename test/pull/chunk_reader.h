// A layer byte stream from memory, handed out in pieces of at most a given size (to try every
// boundary a network read could fall on).
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pkg/image/applier/reader.h"

namespace pulltest {

class ChunkReader final : public applier::Reader {
 public:
  ChunkReader(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk ? chunk : 1) {}
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    std::size_t k = std::min({n, chunk_, data_.size()});
    if (k) std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

}  // namespace pulltest
