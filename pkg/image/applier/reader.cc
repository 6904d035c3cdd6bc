#include "pkg/image/applier/reader.h"

#include <algorithm>
#include <cstring>

namespace applier {

std::pair<std::vector<std::uint8_t>, errors::Error> PeekReader::Peek(size_t n) {
  if (head_.size() - pos_ < n) {
    head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    size_t have = head_.size();
    head_.resize(n);
    auto [k, err] = ReadFull(src_, head_.data() + have, n - have);
    head_.resize(have + k);
    if (err) return {{}, err};
  }
  size_t k = std::min(n, head_.size() - pos_);
  return {std::vector<std::uint8_t>(head_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                    head_.begin() + static_cast<std::ptrdiff_t>(pos_ + k)),
          {}};
}

std::pair<size_t, errors::Error> PeekReader::Read(std::uint8_t* buf, size_t n) {
  if (pos_ < head_.size()) {
    size_t k = std::min(n, head_.size() - pos_);
    std::memcpy(buf, head_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  return src_.Read(buf, n);
}

std::pair<size_t, errors::Error> DigestReader::Read(std::uint8_t* buf, size_t n) {
  auto [k, err] = src_.Read(buf, n);
  if (k > 0) hash_.Update(buf, k);
  return {k, err};
}

}  // namespace applier
