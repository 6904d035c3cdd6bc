/*
 * Reads a whole blob into memory through a Provider, with a size limit and a digest check. Data is
 * returned only after the read, the close and the verification have all succeeded.
 */
#include "pkg/image/registryclient/content.h"

#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/strfmt/strfmt.h"

namespace registryclient {

errors::Result<std::string> ReadBlob(const Context& ctx, Provider& provider, const oci::Descriptor& desc,
                                     std::int64_t limit) {
  if (auto err = ValidateDigest(desc.Digest)) return {"", err};
  // A descriptor that already states too much is refused before anything is opened.
  if (desc.Size > limit)
    return {"", errors::Errorf("%s: size %d exceeds the limit of %d bytes: %w", desc.Digest, desc.Size, limit, ErrContentTooLarge)};
  auto [ra, err] = provider.ReaderAt(ctx, desc);
  if (err) return {"", err};
  std::int64_t size = ra->Size();
  std::string data;
  errors::Error rerr;
  if (size >= 0) {
    if (size > limit) {
      ra->Close().IgnoreError();  // the size is the error to report
      return {"", errors::Errorf("%s: size %d exceeds the limit of %d bytes: %w", desc.Digest, size, limit, ErrContentTooLarge)};
    }
    data.resize(static_cast<std::size_t>(size));
    auto [n, e] = ra->ReadAt(reinterpret_cast<std::uint8_t*>(data.data()), data.size(), 0);
    // An error that comes with a full count is ignored here; the digest check still decides.
    if (n < data.size()) {
      if (!e)
        rerr = errors::Errorf("%s: content ends after %d of %d bytes: %w", desc.Digest, n, size, ErrSizeMismatch);
      else
        rerr = e;
    }
  } else {
    // Size unknown: read up to the limit and one byte more.
    std::uint8_t buf[32768];
    std::int64_t off = 0;
    while (!rerr) {
      auto [n, e] = ra->ReadAt(buf, sizeof buf, off);
      data.append(reinterpret_cast<const char*>(buf), n);
      off += static_cast<std::int64_t>(n);
      // Tested after each chunk, so data can pass the limit by at most one buffer before the read
      // stops. The limit error takes precedence over a read error from the same call.
      if (static_cast<std::int64_t>(data.size()) > limit)
        rerr = errors::Errorf("%s: content exceeds the limit of %d bytes: %w", desc.Digest, limit, ErrContentTooLarge);
      else if (e)
        rerr = e;
      else if (n < sizeof buf)
        break;
    }
  }
  // Closed on failure too, but a read error is reported in preference to a close error.
  errors::Error cerr = ra->Close();
  if (rerr) return {"", rerr};
  if (cerr) return {"", cerr};
  if (auto verr = VerifyDigest(desc.Digest, data)) return {"", errors::Errorf("%s: %w", desc.Digest, verr)};
  return {std::move(data), {}};
}

}  // namespace registryclient
