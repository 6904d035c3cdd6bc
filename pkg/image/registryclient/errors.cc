/*
 * Defines the error values that the registry client's failures are matched against. Callers wrap
 * them with %w, and errors::Is then finds the kind whatever text was added around it.
 */
#include "pkg/image/registryclient/errors.h"

namespace registryclient {

const errors::Error ErrAuthorizationFailed = errors::New("authorization failed");
const errors::Error ErrInvalidReference = errors::New("invalid reference");
const errors::Error ErrObjectRequired = errors::New("object required");
const errors::Error ErrHostnameRequired = errors::New("hostname required");
const errors::Error ErrInvalidDigest = errors::New("invalid digest");
const errors::Error ErrDigestMismatch = errors::New("digest mismatch");
const errors::Error ErrSizeMismatch = errors::New("size mismatch");
const errors::Error ErrContentTooLarge = errors::New("content too large");
const errors::Error ErrInvalidManifest = errors::New("invalid manifest");

bool IsUntrustedContent(const errors::Error& err) {
  // One match is enough. Authorization failures, missing objects and plain transport errors give
  // false, because they say nothing about the content itself.
  return errors::Is(err, ErrInvalidManifest) || errors::Is(err, ErrInvalidDigest) || errors::Is(err, ErrDigestMismatch) || errors::Is(err, ErrSizeMismatch) ||
         errors::Is(err, ErrContentTooLarge);
}

}  // namespace registryclient
