// Failure kinds of the registry client, compared by identity through any wrapping.
#pragma once

#include "pkg/errors/errors.h"

namespace registryclient {

using errors::ErrNotFound;                           // "not found"
extern const errors::Error ErrAuthorizationFailed;   // "authorization failed"
extern const errors::Error ErrInvalidReference;      // "invalid reference"
extern const errors::Error ErrObjectRequired;        // "object required"
extern const errors::Error ErrHostnameRequired;      // "hostname required"
using errors::ErrUnexpectedEOF;                      // "unexpected EOF"

// Registry data that cannot be trusted: a digest that breaks the digest grammar, content whose
// digest or size differs from what named it, or content larger than the client accepts.
extern const errors::Error ErrInvalidDigest;
extern const errors::Error ErrDigestMismatch;
extern const errors::Error ErrSizeMismatch;
extern const errors::Error ErrContentTooLarge;
// A manifest or index whose content contradicts its descriptor or does not parse.
extern const errors::Error ErrInvalidManifest;

// True when err is or wraps one of the five kinds above.
bool IsUntrustedContent(const errors::Error& err);

}  // namespace registryclient
