/*
 * Gives reads at chosen offsets over a registry blob that arrives as a stream. RegistryProvider
 * gets the stream from its fetcher and hands it, with the blob's size, to a bufferedReaderAt. That
 * reader seeks only when the wanted offset is not where the last read ended, so consecutive reads
 * go on in the same stream. bufReader lies between the two and gathers small reads into larger
 * ones. Its buffer and currOff describe the same stream position and have to change together.
 */
#include <cstring>
#include <limits>

#include "pkg/errors/errorf.h"
#include "pkg/image/imgregistry/content/content.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/strfmt/strfmt.h"

namespace imgregistry::content {

std::int64_t RegistryProvider::size(const registryclient::Context& ctx, const oci::Descriptor& desc) {
  if (desc.Size != -1) return desc.Size;
  auto [resp, err] = fetcher_->Head(ctx, desc);
  if (err) {
    kvlog::Warnf("Fetcher Head request failed for %v. Err %v", desc, err);
    return -1;
  }
  return resp->ContentLength;
}

errors::Result<std::unique_ptr<registryclient::ReaderAt>> RegistryProvider::ReaderAt(const registryclient::Context& ctx,
                                                                                     const oci::Descriptor& desc) {
  auto [stream, err] = fetcher_->Fetch(ctx, desc);
  if (err) return {nullptr, err};
  // A blob without a size is read from its start next (its first bytes tell its kind), so its
  // request costs nothing extra sent now, and a blob that cannot be opened fails here.
  if (desc.Size == -1)
    if (auto oerr = stream->Open(ctx)) return {nullptr, oerr};
  // May still be -1 when the HEAD request fails; the reader is made all the same.
  std::int64_t n = size(ctx, desc);
  return {std::make_unique<bufferedReaderAt>(std::move(stream), n), errors::Error{}};
}

errors::Result<std::size_t> bufReader::Read(std::uint8_t* p, std::size_t n) {
  if (n == 0) return {0, {}};
  if (!rd_) return {0, {}};
  if (r_ == w_) {
    if (n >= buf_.size()) return rd_->Read(p, n);  // large read: no copy through the buffer
    r_ = w_ = 0;
    auto [k, err] = rd_->Read(buf_.data(), buf_.size());
    if (k == 0) return {0, err ? err : errors::Error{}};
    w_ = k;
  }
  std::size_t k = std::min(n, w_ - r_);
  std::memcpy(p, buf_.data() + r_, k);
  r_ += k;
  return {k, {}};
}

errors::Result<std::size_t> bufferedReaderAt::ReadAt(std::uint8_t* buf, std::size_t n, std::int64_t off) {
  return read(buf, n, off, true);
}

errors::Result<std::size_t> bufferedReaderAt::ReadSomeAt(std::uint8_t* buf, std::size_t n, std::int64_t off) {
  return read(buf, n, off, false);
}

errors::Result<std::size_t> bufferedReaderAt::read(std::uint8_t* buf, std::size_t n, std::int64_t off, bool full) {
  if (off < 0) return {0, errors::Errorf("Failed to seek to offset %d: negative offset", off)};
  // Compared by subtraction, as off + n could itself overflow; off is not negative by now.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - off))
    return {0, errors::Errorf("read of %d bytes at offset %d overflows", n, off)};
  if (!readCloser) return {0, errors::New("read of a closed reader")};
  if (off != currOff) {
    if (auto err = readCloser->Seek(off)) return {0, errors::Annotate(err, strfmt::Format("Failed to seek to offset %d", off))};
    // Bytes buffered at the old position would otherwise be served as those at the new one.
    bufIOReader.Reset(readCloser.get());
    currOff = off;
  }
  std::size_t total = 0;
  errors::Error err;
  while (total < n) {
    auto [k, e] = bufIOReader.Read(buf + total, n - total);
    total += k;
    // Without full, one non-empty read is enough. An error that comes with the last wanted bytes
    // is not reported.
    if (total == n || (!full && total > 0)) break;
    if (e) {
      err = e;
      break;
    }
    if (k == 0) break;  // the blob ends
  }
  // Delivered bytes count after a failure too, which keeps currOff at the stream's position.
  currOff += static_cast<std::int64_t>(total);
  return {total, err};
}

errors::Error bufferedReaderAt::Close() {
  if (!readCloser) return {};
  // The buffer holds a plain pointer to the stream, so it lets go before the stream is destroyed.
  bufIOReader.Reset(nullptr);
  errors::Error err = readCloser->Close();
  readCloser.reset();
  return err;
}

}  // namespace imgregistry::content
