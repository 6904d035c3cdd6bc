/*
 * Turns a layer blob into a committed snapshot named by its chain ID. ApplyLayer derives the chain
 * IDs of the parent and of the layer itself, has a DiffApplier unpack the blob into a newly
 * prepared extraction snapshot, compares the digest that came out with the expected diff ID, and
 * only then commits. The applier defined here mounts the snapshot temporarily and streams the blob
 * through Apply. Diff IDs are validated before they become snapshot names, and extraction keys
 * share a prefix by which leftovers are found.
 */
#include "pkg/image/applier/layer.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include "pkg/errors/errorf.h"
#include "pkg/image/applier/apply.h"
#include "pkg/image/applier/decompress.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/sha256/sha256.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/mounts/mounts.h"

namespace applier {

const errors::Error ErrInvalidDigest = errors::New("invalid digest");
std::string TempMountDir;

namespace {

bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool AlgorithmOK(const std::string& a) {
  // [a-z0-9]+ ([+._-][a-z0-9]+)*
  if (a.empty()) return false;
  // Starting as if after a separator rejects a leading one by the same test as a doubled one;
  // still being true at the end means a trailing one. So "multihash+base58" passes, while "+a",
  // "a..b" and "a+" fail.
  bool prev_sep = true;
  for (char c : a) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      prev_sep = false;
    } else if (c == '+' || c == '.' || c == '_' || c == '-') {
      if (prev_sep) return false;
      prev_sep = true;
    } else {
      return false;
    }
  }
  return !prev_sep;
}

// A key for an extraction snapshot that no other pull uses at the same time.
std::string ExtractionKey(const std::string& chain_id) {
  // The counter separates threads of this process that read the same clock value, the pid
  // separates processes.
  static std::atomic<unsigned long long> seq{0};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return strfmt::Format("extract-%d-%d-%d %s", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
                        static_cast<long long>(getpid()), static_cast<long long>(seq++), chain_id);
}

// A failed removal leaves at most the record (the store removes the files first); the next pull
// into the store removes it.
void removeExtraction(snapshot::Store& store, const std::string& key) {
  if (auto err = store.Remove(key)) kvlog::Errorf("Failed to remove extraction snapshot %s. Err %v", key, err);
}

class FSDiffApplier : public DiffApplier {
 public:
  explicit FSDiffApplier(BlobSource& source) : source_(source) {}

  errors::Result<oci::Descriptor> Apply(const oci::Descriptor& blob,
                                        const std::vector<mounts::Mount>& mounts) override {
    auto [kind, cerr] = CompressionOfMediaType(blob.MediaType);
    if (cerr) return {{}, errors::Errorf("failed to get stream processor for %s: %w", blob.MediaType, cerr)};
    oci::Descriptor out;
    auto compression = kind;  // clang 14 cannot capture a structured binding
    auto err = snapshot::WithTempMount(mounts, TempMountDir, [&](const std::string& root) {
      auto [reader, oerr] = source_.Open(blob);
      if (oerr) return errors::Errorf("failed to get reader from content store: %w", oerr);
      // The stop callback borrows this pointer; reader owns the object until the lambda returns,
      // so it outlives the Apply call.
      BlobReader* blobReader = reader.get();
      auto [applied, aerr] =
          applier::Apply(*reader, compression, root, UpperDir(mounts), [blobReader] { blobReader->Stop(); });
      if (aerr) return aerr;
      out.MediaType = "application/vnd.oci.image.layer.v1.tar";
      out.Digest = applied.Digest;
      out.Size = applied.Size;
      return errors::Error();
    });
    if (err) return {{}, err};
    return {out, {}};
  }

 private:
  BlobSource& source_;
};

}  // namespace

errors::Error ValidateDigest(const std::string& d) {
  // The first colon splits; a second one would land in the encoded part, whose character check
  // refuses it.
  auto colon = d.find(':');
  if (colon == std::string::npos) return errors::Errorf("%q: %w", d, ErrInvalidDigest);
  std::string alg = d.substr(0, colon), enc = d.substr(colon + 1);
  if (!AlgorithmOK(alg) || enc.empty()) return errors::Errorf("%q: %w", d, ErrInvalidDigest);
  for (char c : enc) {
    // Neither '/' nor '.' is let through. The cast matters because isalnum is undefined for
    // negative char values.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '=' || c == '_' || c == '-')) {
      return errors::Errorf("%q: %w", d, ErrInvalidDigest);
    }
  }
  // Other algorithms pass with an encoded part of whatever length.
  if ((alg == "sha256" && (enc.size() != 64 || !IsLowerHex(enc))) ||
      (alg == "sha512" && (enc.size() != 128 || !IsLowerHex(enc)))) {
    return errors::Errorf("%q: %w", d, ErrInvalidDigest);
  }
  return {};
}

errors::Result<std::string> ChainID(const std::vector<std::string>& diff_ids) {
  std::string chain;
  for (const auto& d : diff_ids) {
    if (auto err = ValidateDigest(d)) return {"", err};
    // For {a, b, c} chain becomes a, then the sum of "a b", then the sum of that digest, a space
    // and c. A single layer's chain ID is therefore its diff ID.
    chain = chain.empty() ? d : sha256::Sum(chain + " " + d);
  }
  return {chain, {}};
}

std::string UpperDir(const std::vector<mounts::Mount>& mounts) {
  for (const auto& m : mounts) {
    if (m.Type != "overlay") continue;
    for (const auto& o : m.Options) {
      // The 9 skips "upperdir=". An overlay record without that option does not end the search.
      if (o.rfind("upperdir=", 0) == 0) return mounts::SplitOverlayDirs(std::string_view(o).substr(9)).front();
    }
  }
  return {};
}

std::unique_ptr<DiffApplier> NewFSDiffApplier(BlobSource& source) { return std::make_unique<FSDiffApplier>(source); }

errors::Error RemoveExtractionSnapshots(snapshot::Store& store) {
  auto [all, err] = store.List();
  if (err) return err;
  errors::Error first;
  for (const auto& info : all) {
    // Only active snapshots qualify, so a committed one stays whatever its name. A failed removal
    // does not stop the loop; the first error is returned at the end.
    if (info.kind != snapshot::Kind::Active || info.Name.rfind(kExtractionPrefix, 0) != 0) continue;
    if (auto rerr = store.Remove(info.Name); rerr && !first) first = rerr;
  }
  return first;
}

errors::Result<bool> ApplyLayer(const oci::Descriptor& diff, const oci::Descriptor& blob,
                                const std::vector<std::string>& chain, snapshot::Store& store, DiffApplier& applier) {
  auto [parent, perr] = ChainID(chain);
  if (perr) return {false, perr};
  std::vector<std::string> full = chain;
  full.push_back(diff.Digest);
  auto [chain_id, cerr] = ChainID(full);
  if (cerr) return {false, cerr};

  // A chain already present is success without work. Only a not-found error lets the unpacking go
  // on.
  if (auto [info, err] = store.Stat(chain_id); !err) {
    return {false, {}};
  } else if (!errors::Is(err, snapshot::ErrNotFound)) {
    return {false, errors::Errorf("failed to stat snapshot %s: %w", chain_id, err)};
  }

  std::string key;
  std::vector<mounts::Mount> mounts;
  // A taken key is retried with a new one, which differs at least in its counter.
  while (true) {
    key = ExtractionKey(chain_id);
    auto [m, err] = store.Prepare(key, parent);
    if (!err) {
      mounts = std::move(m);
      break;
    }
    if (!errors::Is(err, snapshot::ErrAlreadyExists)) {
      return {false, errors::Errorf("failed to prepare extraction snapshot %q: %w", key, err)};
    }
  }

  // A failing removal is only logged, so the caller gets the error that caused it.
  auto fail = [&](errors::Error err) -> errors::Result<bool> {
    removeExtraction(store, key);
    return {false, err};
  };
  auto [out, aerr] = applier.Apply(blob, mounts);
  if (aerr) return fail(errors::Errorf("failed to extract layer %s: %w", diff.Digest, aerr));
  // Compared before the commit, so content with another digest never gets this chain's name.
  if (out.Digest != diff.Digest) return fail(errors::Errorf("wrong diff id calculated on extraction %q", out.Digest));
  if (auto err = store.Commit(chain_id, key)) {
    // Another pull committed the same chain after the Stat above; its snapshot serves, and this
    // one is dropped without an error.
    if (errors::Is(err, snapshot::ErrAlreadyExists)) {
      removeExtraction(store, key);
      return {false, {}};
    }
    return fail(errors::Errorf("failed to commit snapshot %s: %w", key, err));
  }
  return {true, {}};
}

}  // namespace applier
