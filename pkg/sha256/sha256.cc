#include "pkg/sha256/sha256.h"

// The low-level interface hashes with the same processor-specific code as the general digest
// interface, without fetching an algorithm from a provider first: that set-up touches over a
// mebibyte of the library and heap on a process's first digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace sha256 {
namespace {

std::string Hex(const unsigned char (&md)[SHA256_DIGEST_LENGTH]) {
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  out.reserve(7 + 2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

Hash::Hash() : ctx_(new SHA256_CTX) { SHA256_Init(static_cast<SHA256_CTX*>(ctx_)); }

Hash::~Hash() { delete static_cast<SHA256_CTX*>(ctx_); }

void Hash::Update(const void* data, std::size_t n) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data, n);
  size_ += static_cast<std::int64_t>(n);
}

std::string Hash::Sum() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, static_cast<SHA256_CTX*>(ctx_));
  return Hex(md);
}

std::string Sum(std::string_view data) {
  // Not the one-shot SHA256(): that one goes through the general interface.
  Hash h;
  h.Update(data.data(), data.size());
  return h.Sum();
}

}  // namespace sha256
