#include "pkg/image/applier/reader.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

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

DigestReader::DigestReader(Reader& src) : src_(src), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

DigestReader::~DigestReader() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

std::pair<size_t, errors::Error> DigestReader::Read(std::uint8_t* buf, size_t n) {
  auto [k, err] = src_.Read(buf, n);
  if (k > 0) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), buf, k);
    size_ += static_cast<std::int64_t>(k);
  }
  return {k, err};
}

std::string DigestReader::Sum() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  std::string out = "sha256:";
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace applier
