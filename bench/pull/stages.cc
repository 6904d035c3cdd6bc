/*
 * Times the steps of a layer pull one by one, to show what each costs without the others.
 * MeasureStages first copies every blob to the work directory and inflates it to a tar there;
 * apart from the fetch and the snapshot stage, the stages read these files. Each stage is a
 * function that Best repeats and that returns only the seconds that count. Any error, short fetch
 * or wrong digest ends the benchmark, so no figure comes from a step that failed.
 */
#include "bench/pull/stages.h"

#include <functional>
#include <memory>

#include "bench/pull/measure.h"
#include "pkg/image/applier/apply.h"
#include "pkg/image/applier/decompress.h"
#include "pkg/image/applier/layer.h"
#include "pkg/image/applier/unpack.h"
#include "pkg/image/imgregistry/content/content.h"
#include "pkg/image/imgregistry/resolver.h"
#include "pkg/image/snapshot/store.h"
#include "test/pull/fixtures.h"

namespace pullbench {
namespace {

using applier::Reader;

// Fail does not return, so code after a Check can use the value that came with the error.
void Check(const errors::Error& err, const std::string& what) {
  if (err) Fail(what + ": " + err.Text());
}

// Reads r to its end; returns the count.
std::int64_t Drain(Reader& r, const std::string& what) {
  // The buffer is shared by all calls, which keeps its allocation out of all timings but the
  // first; calls must therefore not overlap.
  static std::vector<std::uint8_t> buf(256 * 1024);
  std::int64_t total = 0;
  while (true) {
    auto [n, err] = r.Read(buf.data(), buf.size());
    Check(err, what);
    // A read of zero bytes without an error marks the end.
    if (n == 0) return total;
    total += static_cast<std::int64_t>(n);
  }
}

applier::Compression CompressionOf(const protocol::Layer& l) {
  auto [c, err] = applier::CompressionOfMediaType(l.Blob.MediaType);
  Check(err, "media type " + l.Blob.MediaType);
  return c;
}

// Runs fn `runs` times; fn returns the seconds that count (its set-up and clean-up excluded).
Stage Best(const std::string& name, double bytes, int runs, const std::function<double()>& fn) {
  // The fastest run becomes the stage's figure and the slowest its worst.
  Runs r;
  for (int i = 0; i < runs; ++i) r.Add(fn());
  return Stage{name, r.Min(), r.Max(), bytes};
}

double Timed(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return Seconds(start, Clock::now());
}

// The registry client's content provider for the image, as the pull builds it.
std::shared_ptr<registryclient::Provider> Provider(const BenchImage& img) {
  auto resolver = imgregistry::NewResolver("", "", true, false, "", std::nullopt);
  auto [fetcher, provider, err] = imgregistry::content::GetResolversFetcherAndProvider({}, img.ref, resolver);
  Check(err, "provider of " + img.ref);
  return provider;
}

}  // namespace

std::vector<Stage> MeasureStages(const BenchImage& img, const std::string& work, int runs) {
  // The blobs and their tars on tmpfs, so that reading them costs next to nothing.
  if (pulltest::Sh("rm -rf " + work + " && mkdir -p " + work) != 0) Fail("mkdir " + work);
  std::vector<std::string> blobs, tars;
  double compressed = 0, uncompressed = 0;
  for (std::size_t i = 0; i < img.layers.size(); ++i) {
    blobs.push_back(work + "/" + std::to_string(i) + ".blob");
    tars.push_back(work + "/" + std::to_string(i) + ".tar");
    if (pulltest::Sh("cp " + img.BlobPath(img.layers[i]) + " " + blobs[i]) != 0) Fail("cp blob");
    pulltest::FileReader in(blobs[i]);
    auto dec = applier::NewDecompressor(in, CompressionOf(img.layers[i]));
    std::FILE* out = std::fopen(tars[i].c_str(), "w");
    std::vector<std::uint8_t> buf(1 << 20);
    // Inflated in pieces of at most 1 MiB, so a layer is never held in memory whole.
    for (;;) {
      auto [n, err] = dec->Read(buf.data(), buf.size());
      Check(err, "inflate " + blobs[i]);
      if (n == 0) break;
      std::fwrite(buf.data(), 1, n, out);
    }
    std::fclose(out);
    compressed += static_cast<double>(img.layers[i].Blob.Size);
    uncompressed += static_cast<double>(img.layers[i].Diff.Size);
  }
  std::vector<Stage> stages;

  // Built once, outside the timing, and used by all runs of the fetch stage.
  auto provider = Provider(img);
  stages.push_back(Best("fetch (registry client, to nowhere)", compressed, runs, [&] {
    return Timed([&] {
      for (const auto& l : img.layers) {
        auto [ra, err] = provider->ReaderAt({}, l.Blob);
        Check(err, "open blob " + l.Blob.Digest);
        stream::OffsetReader r(*ra);
        // The count is compared with the blob's size because a fetch that ended early would pass
        // for a fast one.
        if (Drain(r, "fetch " + l.Blob.Digest) != l.Blob.Size) Fail("short fetch of " + l.Blob.Digest);
        ra->Close().IgnoreError();  // read to its end already
      }
    });
  }));

  stages.push_back(Best("inflate", uncompressed, runs, [&] {
    return Timed([&] {
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        pulltest::FileReader in(blobs[i]);
        Drain(*applier::NewDecompressor(in, CompressionOf(img.layers[i])), "inflate");
      }
    });
  }));

  // Both streams are hashed, so the throughput counts both: a 40 MB blob with a 70 MB tar counts
  // as 110 MB.
  stages.push_back(Best("hash (SHA-256 of blob and of tar)", compressed + uncompressed, runs, [&] {
    return Timed([&] {
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        // Two passes per layer: the blob against its blob digest, then the tar against its diff
        // digest. The sum covers what was read through d, so Drain has to come first.
        for (const auto& [path, want] :
             {std::pair{blobs[i], img.layers[i].Blob.Digest}, std::pair{tars[i], img.layers[i].Diff.Digest}}) {
          pulltest::FileReader in(path);
          applier::DigestReader d(in);
          Drain(d, "hash");
          if (d.Sum() != want) Fail("digest of " + path + " is not " + want);
        }
      }
    });
  }));

  // Numbers the directories of all later stages and is never reset, so no name is used twice. With
  // three layers and two runs, unpack takes root0 to root5, the stores are store6 and store7, and
  // the pipelined stage goes on at root8.
  int dirs = 0;
  // Times fn on one fresh empty directory per layer, removed afterwards.
  auto intoEmptyDirs = [&](const std::function<void(const std::vector<std::string>&)>& fn) {
    std::vector<std::string> roots;
    for (std::size_t i = 0; i < img.layers.size(); ++i) {
      roots.push_back(work + "/root" + std::to_string(dirs++));
      if (mkdir(roots.back().c_str(), 0755) != 0) Fail("mkdir " + roots.back());
    }
    // Only fn is timed; making the directories and removing them is not.
    double t = Timed([&] { fn(roots); });
    for (const auto& r : roots) pulltest::Sh("rm -rf " + r);
    return t;
  };
  stages.push_back(Best("unpack (tar into empty tmpfs directories)", uncompressed, runs, [&] {
    return intoEmptyDirs([&](const std::vector<std::string>& roots) {
      // Each layer gets a directory of its own, so none meets the files of another, unlike in the
      // stacked result of a pull.
      for (std::size_t i = 0; i < tars.size(); ++i) {
        pulltest::FileReader in(tars[i]);
        Check(applier::Unpack(in, roots[i]), "unpack " + tars[i]);
      }
    });
  }));

  // A pull's store and mount work with no content: per layer stat, prepare, a temporary mount,
  // commit; then the view of the chain and its removal.
  Runs mountRuns;
  // One run yields two figures: the store time is returned to Best, and the mount time goes into
  // mountRuns on the side. The 0 bytes make the report leave out a throughput.
  stages.push_back(Best("snapshot store calls (database, directories)", 0, runs, [&] {
    std::string root = work + "/store" + std::to_string(dirs++), tmp = root + "-mnt";
    mkdir(tmp.c_str(), 0755);
    double store = 0, mounts = 0;
    auto [s, err] = snapshot::Store::Open(root);
    Check(err, "open store");
    std::vector<std::string> chain;
    std::string parent;
    for (std::size_t i = 0; i < img.layers.size(); ++i) {
      // The chain grows by one digest per layer, so id names the stack up to and including layer
      // i. It is computed outside the timed parts.
      chain.push_back(img.layers[i].Diff.Digest);
      auto [id, cerr] = applier::ChainID(chain);
      Check(cerr, "chain ID");
      std::vector<mounts::Mount> m;
      store += Timed([&, &s = s, &id = id] {  // clang 14 captures no structured binding implicitly
        // The store is new, so the snapshot must be unknown; any other answer, success included,
        // is fatal.
        if (auto [info, serr] = s->Stat(id); !errors::Is(serr, snapshot::ErrNotFound)) Fail("stat " + id);
        auto [pm, perr] = s->Prepare("extract-bench " + id, parent);
        Check(perr, "prepare");
        m = pm;
      });
      mounts += Timed([&] {
        // The callback does nothing, which leaves only the cost of the temporary mount itself.
        Check(snapshot::WithTempMount(m, tmp, [](const std::string&) { return errors::Error(); }), "temp mount");
      });
      store += Timed([&, &s = s, &id = id] { Check(s->Commit(id, "extract-bench " + id), "commit"); });
      // The next layer is prepared on top of this one; the lowest has an empty parent.
      parent = id;
    }
    // After the loop parent is the ID of the whole chain, so the view covers all layers. Closing
    // the store counts as store time, opening it does not.
    store += Timed([&, &s = s] {
      Check(s->View(parent + "-view-key", parent).second, "view");
      Check(s->Remove(parent + "-view-key"), "remove view");
      Check(s->Close(), "close store");
    });
    // The store object is released before its directory is deleted.
    s.reset();
    pulltest::Sh("rm -rf " + root + " " + tmp);
    mountRuns.Add(mounts);
    return store;
  }));
  // Must follow the snapshot stage, which fills mountRuns: Min and Max need at least one value.
  stages.push_back(Stage{"temporary mounts", mountRuns.Min(), mountRuns.Max(), 0});

  // The report recognises the prefix "for reference" and keeps this stage out of the sum, since it
  // repeats work already counted above.
  stages.push_back(Best("for reference: inflate+hash+unpack pipelined, local blobs", uncompressed, runs, [&] {
    return intoEmptyDirs([&](const std::vector<std::string>& roots) {
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        pulltest::FileReader in(blobs[i]);
        auto [applied, err] = applier::Apply(in, CompressionOf(img.layers[i]), roots[i]);
        Check(err, "apply " + blobs[i]);
        if (applied.Digest != img.layers[i].Diff.Digest) Fail("apply digest of " + blobs[i]);
      }
    });
  }));

  // Frees the space the blobs and tars took before the next image is measured.
  pulltest::Sh("rm -rf " + work);
  return stages;
}

}  // namespace pullbench
