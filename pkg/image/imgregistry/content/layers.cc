/*
 * Fills in the missing sizes and media types of image layers by looking at the blobs themselves.
 * ResolveLayers hands one job per layer to a small pool of workers through a queue and collects
 * the results through a second one, putting them back in input order by index. Each worker opens
 * the blob through a provider and lets LayerResolver complete the blob descriptor first, then the
 * diff descriptor. A layer that fails is logged and still returned, with whatever its descriptors
 * hold by then.
 */
#include "pkg/image/imgregistry/content/layers.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/image/registryclient/errors.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/task/task.h"

namespace imgregistry::content {
namespace {

constexpr std::size_t kMaxWorkers = 6;
// The assumed ratio of unpacked to packed size, used when no believable length is at hand.
constexpr double kDiffSizeFactor = 1.4;

enum class Compression { None, Gzip, Unknown };

Compression LayerCompression(const std::string& mt) {
  if (mt == "application/vnd.oci.image.layer.v1.tar" || mt == "application/vnd.docker.image.rootfs.diff.tar" ||
      mt == "application/vnd.docker.image.rootfs.foreign.diff.tar" ||
      mt == "application/vnd.oci.image.layer.nondistributable.v1.tar")
    return Compression::None;
  if (mt == "application/vnd.oci.image.layer.v1.tar+gzip" || mt == "application/vnd.docker.image.rootfs.diff.tar.gzip" ||
      mt == "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip" ||
      mt == "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip")
    return Compression::Gzip;
  return Compression::Unknown;
}

// Widens each byte before shifting, since a top byte of 0x80 or more shifted as an int would reach
// the sign bit. Bytes 2c 01 00 00 give 0x12c, or 300.
std::uint32_t LE32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

// A queue with a fixed room; Close makes Pop return nothing once it is empty.
template <class T>
class Channel {
 public:
  void Push(T v) {
    std::lock_guard<std::mutex> l(mu_);
    q_.push_back(std::move(v));
    cv_.notify_one();
  }
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate guards against spurious wakeups. Items still queued after Close are handed out
    // before Pop reports the end.
    cv_.wait(l, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

struct resolveJob {
  // Points into the caller's vector, which must not be resized while jobs are running.
  LayerResolver* layerResolver;
  std::size_t layerIx;
};

struct resolveJobResult {
  protocol::Layer resolvedLayer;
  std::size_t layerIx;
};

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const resolveJobResult& r) {
  strfmt::PrintFields(out, s, {{"resolvedLayer", r.resolvedLayer}, {"layerIx", r.layerIx}});
}

void Worker(const registryclient::Context& ctx, const std::string& ref, const ResolverEx& resolver,
            Channel<resolveJob>& jobs, Channel<resolveJobResult>& results) {
  while (auto job = jobs.Pop()) {
    LayerResolver& lr = *job->layerResolver;
    // Builds a new fetcher and provider for each job, so layers resolved in parallel do not share
    // them.
    auto [fetcher, provider, err] = GetResolversFetcherAndProvider(ctx, ref, resolver);
    if (err) {
      kvlog::Warnf("Error resolving layer %v. Err %v", lr.blobDesc, err);
    } else if (auto rerr = lr.Resolve(ctx, *provider)) {
      kvlog::Warnf("Error resolving layer %v. Err %v", lr.blobDesc, rerr);
    }
    // Pushed after a failure as well: ResolveLayers waits for exactly one result per job and would
    // block forever if one were missing.
    results.Push({protocol::Layer{lr.diffDesc, lr.blobDesc}, job->layerIx});
  }
}

}  // namespace

bool IsCompressed(const unsigned char* p, std::size_t n) {
  if (n >= 3 && p[0] == 0x1F && p[1] == 0x8B && p[2] == 0x08) return true;
  if (n >= 4 && p[0] == 0x28 && p[1] == 0xB5 && p[2] == 0x2F && p[3] == 0xFD) return true;
  // The upper 28 bits mark a skippable frame and the low four are free, hence the range of 16
  // values. Eight bytes are needed because such a frame's header is a magic number followed by a
  // four-byte length.
  if (n >= 8) {
    std::uint32_t magic = LE32(p);
    if (magic >= 0x184D2A50 && magic <= 0x184D2A5F) return true;
  }
  return false;
}

errors::Error LayerResolver::Resolve(const registryclient::Context& ctx, registryclient::Provider& provider) {
  // A known diff size, zero included, ends the work without contacting the registry, even if the
  // blob descriptor is incomplete.
  if (diffDesc.Size != -1) return {};
  auto [ra, err] = provider.ReaderAt(ctx, blobDesc);
  if (err) {
    kvlog::Errorf("Failed to resolve layer %v. Err %v", blobDesc, err);
    return err;
  }
  // Closes the reader on each return path below. Declared after ra, it is destroyed first, while
  // the reader still exists.
  struct Closer {
    registryclient::ReaderAt* r;
    ~Closer() { r->Close().IgnoreError(); }
  } closer{ra.get()};
  // Has to come before the diff step, which picks its method by the blob's media type and reads at
  // an offset taken from its size. If either field is missing, both are rewritten.
  if (blobDesc.Size == -1 || blobDesc.MediaType.empty()) {
    kvlog::Debugf("LayerResolve: update layer %v blob descriptor.", blobDesc);
    if (auto uerr = updateBlobDesc(ctx, *ra)) {
      kvlog::Errorf("Failed to update blob descriptor while resolving layer %v. Err %v", blobDesc, uerr);
      return uerr;
    }
  }
  kvlog::Debugf("LayerResolve: update layer %v diff descriptor.", blobDesc);
  if (auto uerr = updateDiffDesc(ctx, *ra)) {
    kvlog::Errorf("Failed to update diff descriptor while resolving layer %v. Err %v", blobDesc, uerr);
    return uerr;
  }
  return {};
}

errors::Error LayerResolver::updateBlobDesc(const registryclient::Context&, registryclient::ReaderAt& ra) {
  blobDesc.Size = ra.Size();
  // Also catches an unknown size of -1, which then counts as a plain layer and leaves the diff
  // size at -1.
  if (blobDesc.Size < 10) {
    blobDesc.MediaType = kMediaTypeDockerLayer;
    return {};
  }
  unsigned char head[10] = {};
  auto [n, err] = ra.ReadAt(head, sizeof head, 0);
  if (err) return err;
  if (n < sizeof head) {
    blobDesc.MediaType = kMediaTypeDockerLayer;
    return {};
  }
  // Any recognized signature is labelled gzip, so a zstd blob takes the gzip branch in
  // updateDiffDesc.
  blobDesc.MediaType = IsCompressed(head, n) ? kMediaTypeDockerLayerGzip : kMediaTypeDockerLayer;
  return {};
}

errors::Error LayerResolver::updateDiffDesc(const registryclient::Context&, registryclient::ReaderAt& ra) {
  diffDesc.MediaType = kMediaTypeDockerLayer;
  errors::Error err;
  switch (LayerCompression(blobDesc.MediaType)) {
    case Compression::None:
      diffDesc.Size = blobDesc.Size;
      break;
    case Compression::Gzip: {
      // The gzip trailer ends with the uncompressed length modulo 2^32.
      unsigned char tail[4] = {};
      std::int64_t off = blobDesc.Size - 4;
      auto [n, rerr] = ra.ReadAt(tail, sizeof tail, off);
      (void)n;
      if (rerr) {
        kvlog::Errorf("Failed to read image layer %v data at offset %d. Err %v", blobDesc, off, rerr);
        err = rerr;
      } else {
        diffDesc.Size = LE32(tail);
      }
      break;
    }
    case Compression::Unknown:
      err = errors::Annotate(ErrUnsupportedImageFormat, strfmt::Format("Unsupported mediatype %v", blobDesc.MediaType));
      break;
  }
  // Reached after errors too, so a failed read or unsupported type with a known blob size still
  // yields an estimate. It also catches wrapped trailers: 5 GiB of data leaves 1073741824 in the
  // trailer, below a 2 GiB blob, and the size becomes 2147483648 * 1.4, cut to 3006477107.
  if (diffDesc.Size < blobDesc.Size) {
    kvlog::Infof("Image layer %v diff size %d less than blob size %d. Adjust diff size.", blobDesc, diffDesc.Size,
                 blobDesc.Size);
    // A registry may declare any size: an estimate beyond the int64 range is held at its top
    // instead of an undefined conversion.
    double estimate = static_cast<double>(blobDesc.Size) * kDiffSizeFactor;
    // 0x1p63 is exact as a double, while the largest int64 is not and would round up to it. A blob
    // size of 8000000000000000000 gives about 1.12e19 and is held at the maximum.
    diffDesc.Size = estimate >= 0x1p63 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(estimate);
  }
  return err;
}

errors::Result<std::vector<protocol::Layer>> ResolveLayers(const registryclient::Context& ctx, const std::string& ref,
                                                           std::vector<LayerResolver>& resolvers,
                                                           const ResolverEx& resolver) {
  const std::size_t n = resolvers.size();
  Channel<resolveJob> jobs;
  Channel<resolveJobResult> results;
  std::vector<std::thread> workers;
  // Never starts more workers than there are layers; an empty list starts none.
  for (std::size_t i = 0; i < std::min(n, kMaxWorkers); ++i) {
    auto [t, err] = task::Start([&] { Worker(ctx, ref, resolver, jobs, results); });
    if (err) {
      // Closing wakes the workers waiting on the empty queue so they can be joined. They hold
      // references to this function's locals, and destroying a joinable thread would end the
      // process.
      jobs.Close();
      for (auto& w : workers) w.join();
      return {{}, errors::Annotate(err, "Failed to start layer resolution workers")};
    }
    workers.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < n; ++i) jobs.Push({&resolvers[i], i});
  std::vector<protocol::Layer> layers(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = results.Pop();
    kvlog::Debugf("Resolved layer result %+v", *r);
    // Results arrive in order of completion; the index restores the order of the input.
    layers[r->layerIx] = std::move(r->resolvedLayer);
  }
  // All results are in, so the workers are waiting in Pop; without Close the joins below would
  // never return.
  jobs.Close();
  for (auto& w : workers) w.join();
  return {std::move(layers), errors::Error()};
}

}  // namespace imgregistry::content
