// Content digests ("algorithm:encoded"). Digests from a registry or a request name URLs and, later,
// files, so each one is checked against the digest grammar before use.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace registryclient {

// Checks the digest grammar; sha256 and sha512 must also have their exact lower-case hex length.
// Fails with an error wrapping ErrInvalidDigest.
errors::Error ValidateDigest(std::string_view digest);

// "sha256:" and the 64 lower-case hex digits of data's SHA-256 digest.
std::string SHA256Digest(std::string_view data);

// Checks data against digest (sha256 or sha512). An invalid digest or an algorithm that cannot be
// checked fails with ErrInvalidDigest, different content with ErrDigestMismatch.
errors::Error VerifyDigest(std::string_view digest, std::string_view data);

}  // namespace registryclient
