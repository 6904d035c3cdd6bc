// The layer between the image registry module and the registry client: the extended resolver and
// fetcher (manifest by reference with chosen media types, HEAD of a blob, answers to authorization
// challenges), a random-access content provider that streams blobs through a 32 KiB buffer, and
// the module's two failure kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/registryclient/content.h"
#include "pkg/image/registryclient/http.h"
#include "pkg/image/registryclient/reference.h"
#include "pkg/image/registryclient/resolver.h"
#include "pkg/oci/oci.h"
#include "pkg/stream/stream.h"

namespace imgregistry::content {

using RegistryHost = registryclient::RegistryHost;

extern const errors::Error ErrImageNotFound;           // "Image not found"
extern const errors::Error ErrUnsupportedImageFormat;  // "Unsupported or corrupted container image data format"

class FetcherEx;

// The registry client's resolver with the options it was built from.
struct ResolverEx {
  std::shared_ptr<registryclient::Resolver> resolver;
  std::shared_ptr<registryclient::ResolverOptions> options;

  [[nodiscard]] std::tuple<std::string, oci::Descriptor, errors::Error> Resolve(const registryclient::Context& ctx,
                                                                                const std::string& ref) const {
    return resolver->Resolve(ctx, ref);
  }
  errors::Result<std::shared_ptr<FetcherEx>> Fetcher(const registryclient::Context& ctx, const std::string& ref) const;
};

class FetcherEx {
 public:
  FetcherEx(std::unique_ptr<registryclient::Fetcher> fetcher, registryclient::Reference imageRef, RegistryHost host)
      : fetcher_(std::move(fetcher)), imageRef_(std::move(imageRef)), registryHost_(std::move(host)) {}

  // A stream of the blob's bytes.
  errors::Result<std::unique_ptr<registryclient::ReadSeekCloser>> Fetch(const registryclient::Context& ctx,
                                                                        const oci::Descriptor& desc) {
    return fetcher_->Fetch(ctx, desc);
  }

  std::string getImagePrefix() const;
  std::string getV2ManifestURL() const;
  std::string getV2BlobURL(const oci::Descriptor& desc) const;
  // Sends req with what the authorizer learned, answering 401 challenges: at most five sends.
  errors::Result<std::unique_ptr<registryclient::Response>> doRequestWithRetry(const registryclient::Context& ctx,
                                                                               const registryclient::Request& req);
  // The manifest of the reference, asked for with these media types in this order.
  errors::Result<std::string> ManifestData(const registryclient::Context& ctx,
                                           const std::vector<std::string>& mediaTypes);
  // HEAD of the blob; the answer's body is already released.
  errors::Result<std::unique_ptr<registryclient::Response>> Head(const registryclient::Context& ctx,
                                                                 const oci::Descriptor& desc);

  const RegistryHost& registryHost() const { return registryHost_; }

 private:
  std::unique_ptr<registryclient::Fetcher> fetcher_;
  registryclient::Reference imageRef_;
  RegistryHost registryHost_;
};

class RegistryProvider final : public registryclient::Provider {
 public:
  explicit RegistryProvider(std::shared_ptr<FetcherEx> fetcher) : fetcher_(std::move(fetcher)) {}
  errors::Result<std::unique_ptr<registryclient::ReaderAt>> ReaderAt(const registryclient::Context& ctx,
                                                                     const oci::Descriptor& desc) override;
  // The descriptor's size, else the blob's HEAD content length; -1 when none could be learned.
  std::int64_t size(const registryclient::Context& ctx, const oci::Descriptor& desc);

 private:
  std::shared_ptr<FetcherEx> fetcher_;
};

// A buffered reader over a stream (the stream's reads go through a fixed buffer; a read at least
// as large as the buffer goes straight to the stream when the buffer is empty).
class bufReader final : public stream::Reader {
 public:
  bufReader(registryclient::ReadSeekCloser* rd, std::size_t size) : rd_(rd), buf_(size) {}
  errors::Result<std::size_t> Read(std::uint8_t* p, std::size_t n) override;
  // Drops what the buffer holds; the next read goes to the stream (or to none: nullptr).
  void Reset(registryclient::ReadSeekCloser* rd) {
    rd_ = rd;
    r_ = w_ = 0;
  }

 private:
  registryclient::ReadSeekCloser* rd_;
  std::vector<std::uint8_t> buf_;
  std::size_t r_ = 0, w_ = 0;
};

class bufferedReaderAt final : public registryclient::ReaderAt {
 public:
  static constexpr std::size_t kBufferSize = 32768;
  bufferedReaderAt(std::unique_ptr<registryclient::ReadSeekCloser> rc, std::int64_t size)
      : readCloser(std::move(rc)), bufIOReader(readCloser.get(), kBufferSize), size(size) {}
  ~bufferedReaderAt() override { Close().IgnoreError(); }

  errors::Result<std::size_t> ReadAt(std::uint8_t* buf, std::size_t n, std::int64_t off) override;
  errors::Result<std::size_t> ReadSomeAt(std::uint8_t* buf, std::size_t n, std::int64_t off) override;
  std::int64_t Size() const override { return size; }
  errors::Error Close() override;

  // Continues the stream at off; then reads into buf until it has n bytes, or any when !full.
  errors::Result<std::size_t> read(std::uint8_t* buf, std::size_t n, std::int64_t off, bool full);

  std::unique_ptr<registryclient::ReadSeekCloser> readCloser;
  bufReader bufIOReader;
  std::int64_t currOff = 0;
  std::int64_t size;
};

// Builds a new fetcher and provider for the reference; a not-found failure becomes ErrImageNotFound.
[[nodiscard]] std::tuple<std::shared_ptr<FetcherEx>, std::shared_ptr<RegistryProvider>, errors::Error>
GetResolversFetcherAndProvider(const registryclient::Context& ctx, const std::string& ref, const ResolverEx& resolver);

}  // namespace imgregistry::content
