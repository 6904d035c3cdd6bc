/*
 * Turns layer tars written by Python scripts into images that both pulls can fetch. Each builder
 * makes all its tars first and hands them to Finish, which packs them into an OCI layout, pushes
 * that to the registry and resolves the reference again. The layers and sizes in the result
 * therefore come from the registry's answer, while the blobs can still be read from the layout.
 */
#include "bench/pull/images.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "bench/pull/measure.h"
#include "pkg/image/imgregistry/imgregistry.h"
#include "test/pull/fixtures.h"

namespace pullbench {

using pulltest::Sh;

// A digest "sha256:ab12" gives <layout>/blobs/sha256/ab12. Without a colon find returns npos, npos
// + 1 wraps to 0, and the whole string is used.
std::string BenchImage::BlobPath(const protocol::Layer& l) const {
  return layout + "/blobs/sha256/" + l.Blob.Digest.substr(l.Blob.Digest.find(':') + 1);
}

namespace {

// Adds each tar as a layer (umoci compresses it with gzip), pushes and resolves the image.
BenchImage Finish(BenchImage img, const std::vector<std::string>& tars, const std::string& registryHost) {
  if (Sh("umoci init --layout " + img.layout + " && umoci new --image " + img.layout + ":" + img.tag) != 0) {
    Fail("umoci new " + img.layout);
  }
  // The order of tars is the order of the layers, lowest first. Each tar is deleted once it is
  // added, so that the tars and the layout do not both take up their full space.
  for (const auto& tar : tars) {
    if (Sh("umoci raw add-layer --image " + img.layout + ":" + img.tag + " " + tar + " >/dev/null && rm " + tar) != 0) {
      Fail("umoci raw add-layer " + tar);
    }
  }
  img.ref = registryHost + "/bench/" + img.tag + ":" + img.tag;
  // Preserving the digests keeps the pushed blobs identical to those in the layout; BlobPath
  // relies on this when it looks up a resolved layer there.
  if (auto err = registrytest::PushImage(img.layout, img.tag, img.ref, "",
                                         {"--insecure-policy", "--dest-tls-verify=false", "--preserve-digests"});
      !err.empty()) {
    Fail("push: " + err);
  }
  auto [data, err] = imgregistry::NewClient("", "", true, false, "", std::nullopt, img.ref)->ResolveImage({});
  // A layer count other than that of the tars is fatal too, even when there is no error.
  if (err || !data.Layers || data.Layers->size() != tars.size()) Fail("resolve " + img.ref + ": " + err.Text());
  img.layers = *data.Layers;
  img.layersJSON = nlohmann::json::parse(protocol::Encode(data))["Layers"].dump();
  for (const auto& l : img.layers) {
    img.compressed += l.Blob.Size;
    img.uncompressed += l.Diff.Size;
  }
  return img;
}

}  // namespace

BenchImage BuildSynthetic(const std::string& dir, const std::string& registryHost) {
  constexpr int kLayers = 8, kLayerMiB = 72;
  BenchImage img;
  img.name = "synthetic";
  img.layout = dir + "/synthetic";
  img.tag = "synthetic";
  std::vector<std::string> tars;
  for (int i = 0; i < kLayers; ++i) {
    tars.push_back(dir + "/synthetic-" + std::to_string(i) + ".tar");
    if (Sh("/usr/bin/python3 bench/pull/make_layer.py " + tars.back() + " " + std::to_string(kLayerMiB) + " " +
           std::to_string(i)) != 0) {
      Fail("make_layer.py");
    }
  }
  return Finish(img, tars, registryHost);
}

BenchImage BuildRealFiles(const std::string& dir, const std::string& registryHost) {
  BenchImage img;
  img.name = "real files";
  img.layout = dir + "/realfiles";
  img.tag = "realfiles";
  std::string tars = dir + "/realfiles-tars";
  if (Sh("mkdir -p " + tars + " && /usr/bin/python3 bench/pull/make_realfs.py " + tars) != 0) Fail("make_realfs.py");
  // l3 must stay last: its whiteouts act on the layers below it.
  return Finish(img, {tars + "/l1.tar", tars + "/l2.tar", tars + "/l3.tar"}, registryHost);
}

}  // namespace pullbench
