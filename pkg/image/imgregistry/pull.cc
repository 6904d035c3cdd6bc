/*
 * Unpacks the layers of an image into a snapshot store and records the mounts of the finished
 * chain in a file named after its chain ID. PullImageLayers checks the digests, resolves the
 * reference and picks the manager by media type; pullLayers then opens the store and runs the
 * manager's applyLayer for each layer, lowest first. Blob bytes come from the provider as a
 * sequential BlobStream, which the schema-1 and schema-2 appliers unpack. The growing list of diff
 * digests links the steps: it gives the parent of each layer and in the end the chain to be
 * mounted. The store has to stay open until the mount list is written.
 */
#include "pkg/image/imgregistry/internal/pull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"
#include "pkg/image/applier/apply.h"
#include "pkg/image/imgregistry/content/content.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/image/snapshot/paths.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/pathclean/pathclean.h"
#include "pkg/stream/stream.h"
#include "pkg/strfmt/strfmt.h"

namespace imgregistry {

// Seeded with the wall clock in nanoseconds, so separate processes are unlikely to draw the same
// sequence. Uniqueness does not depend on it: applyLayer draws again when a key exists.
LockedRand rng{{}, std::mt19937_64(static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()))};

// The generator yields 64 bits; dropping the lowest one keeps the signed result from being
// negative. The largest draw, 2^64 - 1, becomes 2^63 - 1.
std::int64_t LockedRand::Int63() {
  // Advancing the generator changes its state, so concurrent pulls must take turns.
  std::lock_guard<std::mutex> l(mu);
  return static_cast<std::int64_t>(gen() >> 1);
}

namespace {

// A blob read from its start through the provider's random-access reader, handing on each read
// what has arrived. The transfer has a context of its own, which Stop cancels.
class BlobStream final : public applier::BlobReader {
 public:
  // On failure the stream is null and the error set, so callers must test the error before using
  // the pointer.
  static errors::Result<std::unique_ptr<BlobStream>> Open(registryclient::Provider& provider,
                                                          const oci::Descriptor& blob) {
    registryclient::Context ctx{std::make_shared<registryclient::Cancellation>()};
    auto [ra, err] = provider.ReaderAt(ctx, blob);
    if (err) return {nullptr, err};
    // The stream keeps the same Cancellation object that the reader was opened with; that is how
    // Stop reaches a transfer in progress. The constructor is private, hence new instead of
    // make_unique.
    return {std::unique_ptr<BlobStream>(new BlobStream(std::move(ra), ctx.cancel)), errors::Error()};
  }
  // Runs after an explicit Close as well, so the reader has to accept being closed twice.
  ~BlobStream() override { Close().IgnoreError(); }

  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override {
    auto [k, err] = ra_->ReadSomeAt(buf, n, off_);
    // Moves on by what arrived, not by what was asked for, even when an error comes with it.
    // Asking for 4096 bytes at offset 0 and getting 1000 makes the next read start at 1000.
    off_ += static_cast<std::int64_t>(k);
    return {k, err};
  }
  void Stop() override { cancel_->Cancel(); }
  errors::Error Close() { return ra_->Close(); }

 private:
  BlobStream(std::unique_ptr<registryclient::ReaderAt> ra, std::shared_ptr<registryclient::Cancellation> cancel)
      : ra_(std::move(ra)), cancel_(std::move(cancel)) {}

  std::unique_ptr<registryclient::ReaderAt> ra_;
  std::shared_ptr<registryclient::Cancellation> cancel_;
  std::int64_t off_ = 0;
};

// Blobs of the provider as sequential streams.
class ProviderSource : public applier::BlobSource {
 public:
  explicit ProviderSource(registryclient::Provider& provider) : provider_(provider) {}
  errors::Result<std::unique_ptr<applier::BlobReader>> Open(const oci::Descriptor& blob) override {
    return BlobStream::Open(provider_, blob);
  }

 private:
  // Not owned; the provider must outlive this source and the streams opened from it.
  registryclient::Provider& provider_;
};

// Bundles the file-system applier with the blob source it reads from, so that a factory can return
// both as one object.
class FSApplierOverProvider : public applier::DiffApplier {
 public:
  explicit FSApplierOverProvider(registryclient::Provider& provider)
      : source_(provider), fs_(applier::NewFSDiffApplier(source_)) {}
  errors::Result<oci::Descriptor> Apply(const oci::Descriptor& blob,
                                        const std::vector<mounts::Mount>& mounts) override {
    return fs_->Apply(blob, mounts);
  }

 private:
  // Must be declared before fs_, which is built from it and, being destroyed first, never outlasts
  // it.
  ProviderSource source_;
  std::unique_ptr<applier::DiffApplier> fs_;
};

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() {
  // The umask call can read the mask only by setting a new one, which would briefly affect files
  // created by other threads.
  auto [text, err] = stream::ReadFile("/proc/self/status");
  if (err) return 022;
  std::istringstream f(text);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// Replaces path with content atomically: a temporary file beside it, renamed into place.
errors::Error WriteFileAtomic(const std::string& dir, const std::string& name, const std::string& content,
                              mode_t mode) {
  // In the same directory, so the rename stays within one file system. mkostemp fills in the X's
  // in place, after which tmp holds the real name for the cleanup and the rename.
  std::string tmp = pathclean::Join({dir, "." + name + ".tmp-XXXXXX"});
  fd::Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.ok()) return errors::Errorf("open %s: %w", tmp, errors::Errno(errno));
  // The error is an argument, so errno is captured before the close and unlink here can change it.
  auto fail = [&](const char* op, errors::Error err) {
    fd.Reset();
    unlink(tmp.c_str());
    return errors::Errorf("%s %s: %w", op, tmp, err);
  };
  size_t done = 0;
  while (done < content.size()) {
    // A write may take only part of the data, so the loop continues from done until all of it is
    // written.
    ssize_t w = write(fd.get(), content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", errors::Errno(errno));
    }
    done += static_cast<size_t>(w);
  }
  // mkostemp creates the file with mode 0600 and fchmod ignores the mask, so the mask is applied
  // by hand. Mode 0444 stays 0444 under mask 022 and becomes 0400 under 077.
  if (fchmod(fd.get(), mode & ~CurrentUmask()) != 0) return fail("chmod", errors::Errno(errno));
  // Synced before the rename, so that after a crash the final name does not stand for content that
  // never reached the disk.
  if (fsync(fd.get()) != 0) return fail("sync", errors::Errno(errno));
  if (auto err = fd.Close()) return fail("close", err);
  std::string path = pathclean::Join({dir, name});
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    int e = errno;
    unlink(tmp.c_str());
    return errors::Errorf("rename %s: %w", path, errors::Errno(e));
  }
  return {};
}

// What a failed or killed pull left: its temporary mounts (owned by no running process) and,
// once this store holds the target's lock so that no other pull uses the store, the extraction
// snapshots in it. The mounts go first: one may still hold an extraction snapshot's directory.
void removeStaleExtractions(snapshot::Store& store) {
  // Both cleanups are best effort: a failure is logged and the pull goes on, since new extractions
  // use new keys.
  if (auto err = snapshot::RemoveStaleTempMounts(applier::TempMountDir)) {
    kvlog::Warnf("Failed to remove stale temporary mount directories. Err %v", err);
  }
  if (auto err = applier::RemoveExtractionSnapshots(store)) {
    kvlog::Warnf("Failed to remove stale extraction snapshots in %s. Err %v", store.root(), err);
  }
}

}  // namespace

DiffApplierFactory defaultV1DiffApplier = newV1FSDiffApplier;
DiffApplierFactory defaultV2DiffApplier = [](registryclient::Provider& provider) {
  return std::unique_ptr<applier::DiffApplier>(new FSApplierOverProvider(provider));
};

// The applier keeps a reference to the provider, which must outlive it.
std::unique_ptr<applier::DiffApplier> newV1FSDiffApplier(registryclient::Provider& provider) {
  return std::make_unique<v1FSDiffApplier>(provider);
}

errors::Result<oci::Descriptor> v1FSDiffApplier::Apply(const oci::Descriptor& blob,
                                                       const std::vector<mounts::Mount>& mounts) {
  // The layer is unpacked while its mounts are attached at a temporary root. Errors returned by
  // the callback come back through WithTempMount, so a digest mismatch fails the whole apply.
  auto err = snapshot::WithTempMount(mounts, applier::TempMountDir, [&](const std::string& root) -> errors::Error {
    auto [blobStream, rerr] = BlobStream::Open(provider, blob);
    if (rerr) return errors::Annotate(rerr, "failed to get reader from content provider");
    // Digests the bytes as the unpacking reads them, which spares a second pass over the blob.
    applier::DigestReader checked(*blobStream);
    // A plain pointer for the stop callback; it stays valid because blobStream lives until after
    // Apply returns.
    BlobStream* toStop = blobStream.get();
    auto [applied, aerr] =
        applier::Apply(checked, std::nullopt, root, applier::UpperDir(mounts), [toStop] { toStop->Stop(); });
    // What was read is checked against its digest next; a failed close of the blob loses nothing.
    blobStream->Close().IgnoreError();
    // Reported ahead of the digest: an extraction that broke off may have read only part of the
    // blob, and its sum would mislead.
    if (aerr) return aerr;
    std::string got = checked.Sum();
    if (blob.Digest.rfind("sha256:", 0) == 0 && got != blob.Digest) {
      return errors::Errorf("layer blob %s has digest %s: %w", blob.Digest, got, registryclient::ErrDigestMismatch);
    }
    return errors::Error();
  });
  if (err) return {{}, err};
  // The descriptor is left empty; applyLayer looks only at the error.
  return {oci::Descriptor{}, {}};
}

// Finds the layer's snapshot by chain ID or creates it: prepare under a random key, extract,
// commit under the chain ID. With chain [A] and layer B, the parent is the chain ID of [A] and the
// snapshot is named by that of [A, B], so the same diff on another base gets its own snapshot.
errors::Result<bool> schemaV1ImageMgr::applyLayer(const registryclient::Context&, const protocol::Layer& layer,
                                                  const std::vector<std::string>& chain, snapshot::Store& store,
                                                  registryclient::Provider& provider) {
  auto [parent, perr] = applier::ChainID(chain);
  if (perr) return {false, perr};
  std::vector<std::string> full = chain;
  full.push_back(layer.Diff.Digest);
  auto [name, nerr] = applier::ChainID(full);
  if (nerr) return {false, nerr};

  if (auto [info, err] = store.Stat(name); !err) {
    // Already unpacked, by an earlier pull or for another image sharing these lower layers; the
    // blob is not fetched.
    return {false, {}};
  } else if (!errors::Is(err, snapshot::ErrNotFound)) {
    return {false, errors::Annotate(err, strfmt::Format("failed to stat snapshot %s", name))};
  }
  std::string key;
  std::vector<mounts::Mount> mounts;
  // Repeats only when the key is taken, each time with a new random number; any other failure ends
  // the pull.
  while (true) {
    key = strfmt::Format("extract-%d %s", rng.Int63(), name);
    auto [m, err] = store.Prepare(key, parent);
    if (!err) {
      mounts = std::move(m);
      break;
    }
    if (!errors::Is(err, snapshot::ErrAlreadyExists)) {
      return {false, errors::Annotate(err, strfmt::Format("failed to prepare extraction snapshot %q", key))};
    }
  }
  // On failure the extraction snapshot stays behind under its key; a later pull uses a new one.
  auto a = defaultV1DiffApplier(provider);
  if (auto [desc, err] = a->Apply(layer.Blob, mounts); err) {
    return {false, errors::Annotate(err, strfmt::Format("failed to extract layer %s", layer.Diff.Digest))};
  }
  // Only a fully extracted layer gets the chain ID as its name, so the Stat above cannot mistake a
  // partial one for finished.
  if (auto err = store.Commit(name, key)) {
    return {false, errors::Annotate(err, strfmt::Format("failed to commit snapshot %s", key))};
  }
  return {true, {}};
}

// The applier only has to last for this call, as does the provider it refers to.
errors::Result<bool> schemaV2ImageMgr::applyLayer(const registryclient::Context&, const protocol::Layer& layer,
                                                  const std::vector<std::string>& chain, snapshot::Store& store,
                                                  registryclient::Provider& provider) {
  auto a = defaultV2DiffApplier(provider);
  return applier::ApplyLayer(layer.Diff, layer.Blob, chain, store, *a);
}

errors::Error ClientImpl::saveMountInfoToDisk(const registryclient::Context&, const std::string& chainID,
                                              const std::string& targetPath, snapshot::Store& store) {
  // The chain ID becomes a file name under targetPath, so anything but a digest is refused first.
  if (auto err = applier::ValidateDigest(chainID)) return err;
  const std::string& image = this->image;
  const std::string key = chainID + "-view-key";
  auto [mounts, err] = store.View(key, chainID);
  if (errors::Is(err, snapshot::ErrAlreadyExists)) {
    // A view left behind by an interrupted pull: replace it.
    if (!store.Remove(key)) {
      auto again = store.View(key, chainID);
      mounts = std::move(again.first);
      err = again.second;
    }
  }
  if (err) {
    kvlog::Errorf("Failed to get a view of chainID %s for image %s. Err %v", chainID, image, err);
    return err;
  }
  // The view was needed only to learn the mounts, which are already held here. A failed removal is
  // just logged, because the next pull replaces a leftover view.
  if (auto rerr = store.Remove(key)) {
    kvlog::Errorf("Failed to remove snapshot/image %s associated with key %s. Err %v", image, key, rerr);
  }
  std::string data = snapshot::MountsJSON(mounts);
  if (auto werr = WriteFileAtomic(targetPath, chainID, data, 0444)) {
    kvlog::Errorf("Failed to save mount info for image %s to path %s. Err %v", image, targetPath, werr);
    return werr;
  }
  return {};
}

// Stops at the first layer that fails, and then no mount list is written. Layers committed before
// it stay in the store, so a repeated pull finds their snapshots and skips them.
errors::Error pullLayers(const registryclient::Context& ctx, ClientImpl& client, imageMgr& mgr,
                         registryclient::Provider& provider, const std::string& targetPath,
                         const std::vector<protocol::Layer>& layers) {
  const std::string& image = client.image;
  auto [store, serr] = snapshot::Store::Open(targetPath);
  if (serr) {
    kvlog::Errorf("Failed to create new snapshotter for path %s. Err %v", targetPath, serr);
    return serr;
  }
  // Must follow Open, which takes the target's lock; without the lock these could be the live
  // extractions of another pull.
  removeStaleExtractions(*store);
  std::vector<std::string> chain;
  for (const auto& layer : layers) {
    kvlog::Infof("Apply image %s layer %v on disk path %s", image, layer, targetPath);
    auto [applied, err] = mgr.applyLayer(ctx, layer, chain, *store, provider);
    if (err) {
      kvlog::Errorf("Failed to apply image %s layer %v. Err %v", image, layer, err);
      // The layer's error is the one to report; closing releases the store's lock either way.
      store->Close().IgnoreError();
      return err;
    }
    // Added only after the layer is applied, because applyLayer expects the chain without it. For
    // layers A, B, C the calls see [], [A] and [A, B].
    chain.push_back(layer.Diff.Digest);
  }
  auto [chainID, cerr] = applier::ChainID(chain);
  errors::Error err = cerr ? cerr : client.saveMountInfoToDisk(ctx, chainID, targetPath, *store);
  // A close failure is returned only if nothing failed before it, so it never hides the first
  // error.
  if (auto closeErr = store->Close(); closeErr && !err) err = closeErr;
  return err;
}

// Checks all layers before the first request or disk access, so a bad digest in the last one
// leaves the target untouched.
errors::Error ClientImpl::PullImageLayers(const registryclient::Context& ctx, const std::string& targetPath,
                                          const std::vector<protocol::Layer>& layers) {
  // Diff digests name snapshots and the mount-list file: they must be digests, nothing else.
  if (layers.empty()) {
    return errors::Annotate(ErrUnsupportedImageFormat, strfmt::Format("Pull request for image %s names no layers", image));
  }
  for (const auto& l : layers) {
    if (auto err = applier::ValidateDigest(l.Diff.Digest)) {
      return errors::Annotate(ErrUnsupportedImageFormat,
                              strfmt::Format("Layer diff digest %q of image %s is invalid", l.Diff.Digest, image));
    }
  }
  // The layers come from the caller; the reference is resolved again for its descriptor, whose
  // media type selects the manager.
  auto [name, desc, err] = resolver.Resolve(ctx, image);
  if (err) {
    kvlog::Errorf("Failed to resolve image %s. Err %v", image, err);
    // Looks at the root cause beneath any added context, and returns the fixed error so that
    // callers see the not-found class. Other failures pass through unchanged.
    if (errors::Is(errors::Cause(err), registryclient::ErrNotFound)) return ErrImageNotFound;
    return err;
  }
  auto [fetcher, provider, perr] = imgregistry::content::GetResolversFetcherAndProvider(ctx, image, resolver);
  if (perr) {
    kvlog::Errorf("Failed to get image %s provider. Err %v", image, perr);
    return perr;
  }
  auto mgr = managerFor(desc.MediaType);
  return pullLayers(ctx, *this, *mgr, *provider, targetPath, layers);
}

}  // namespace imgregistry
