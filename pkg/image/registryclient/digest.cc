/*
 * Checks the form of "algorithm:encoded" digests and compares content against them. VerifyDigest
 * validates first and then computes the hash, so malformed input fails with ErrInvalidDigest
 * before any hashing.
 */
#include "pkg/image/registryclient/digest.h"

#include <openssl/evp.h>

#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/sha256/sha256.h"
#include "pkg/strfmt/strfmt.h"

namespace registryclient {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsLowerHex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

// algorithm := component (separator component)*; component := [a-z0-9]+; separator := [+._-]
bool ValidAlgorithm(std::string_view a) {
  if (a.empty() || !IsLowerAlnum(a.front()) || !IsLowerAlnum(a.back())) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (IsLowerAlnum(c)) continue;
    if (c != '+' && c != '.' && c != '_' && c != '-') return false;
    // Index i + 1 is in range because the last character was found to be alphanumeric above, so a
    // separator is never last.
    if (!IsLowerAlnum(a[i + 1])) return false;  // no two separators in a row
  }
  return true;
}

// encoded := [a-zA-Z0-9=_-]+
bool ValidEncoded(std::string_view e) {
  if (e.empty()) return false;
  for (char c : e) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string HexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // High nibble first: the byte 0xaf becomes "af".
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

}  // namespace

errors::Error ValidateDigest(std::string_view digest) {
  auto colon = digest.find(':');
  bool ok = colon != std::string_view::npos && ValidAlgorithm(digest.substr(0, colon)) &&
            ValidEncoded(digest.substr(colon + 1));
  if (ok) {
    auto alg = digest.substr(0, colon);
    auto enc = digest.substr(colon + 1);
    // Zero means that no length is known for the algorithm. Such a digest passes on its grammar
    // alone, so "foo:Ab" is valid here, yet VerifyDigest refuses it as unsupported.
    std::size_t want = alg == "sha256" ? 64 : alg == "sha512" ? 128 : 0;
    if (want) {
      ok = enc.size() == want;
      // The general grammar admits capitals, but these two algorithms need lower-case hex, which
      // also lets VerifyDigest compare plain strings.
      for (char c : enc) ok = ok && IsLowerHex(c);
    }
  }
  if (!ok) return errors::Errorf("%q: %w", std::string(digest), ErrInvalidDigest);
  return {};
}

std::string SHA256Digest(std::string_view data) { return sha256::Sum(data); }

errors::Error VerifyDigest(std::string_view digest, std::string_view data) {
  if (auto err = ValidateDigest(digest)) return err;
  // Validation has ensured that there is a colon.
  std::string_view alg = digest.substr(0, digest.find(':'));
  std::string got;
  if (alg == "sha256") got = sha256::Sum(data);
  else if (alg == "sha512") got = "sha512:" + HexDigest(EVP_sha512(), data);
  else return errors::Errorf("unsupported digest algorithm %q: %w", std::string(alg), ErrInvalidDigest);
  // The whole digest is compared, so got must carry its algorithm prefix; the sha512 branch adds
  // it itself.
  if (got != digest) return errors::Errorf("content has digest %s, expected %s: %w", got, std::string(digest), ErrDigestMismatch);
  return {};
}

}  // namespace registryclient
