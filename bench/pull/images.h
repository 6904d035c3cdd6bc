// The two images of the pull benchmark, built from layer tars with umoci in an OCI layout, pushed
// to the local registry with skopeo and resolved by the image client as the host side would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/image/protocol/protocol.h"

namespace pullbench {

struct BenchImage {
  std::string name;
  std::string layout, tag;  // the OCI layout it was built in, and its tag there
  std::string ref;          // the reference in the registry
  std::vector<protocol::Layer> layers;
  std::string layersJSON;  // the resolve answer's "Layers" member, as a pull request carries it
  std::int64_t compressed = 0, uncompressed = 0;

  // The blob of a layer in the layout.
  std::string BlobPath(const protocol::Layer& l) const;
};

// Eight gzip layers of 72 MiB each, half text-like and half random files (bench/pull/make_layer.py).
BenchImage BuildSynthetic(const std::string& dir, const std::string& registryHost);
// Three layers of system files with whiteouts, an opaque directory, hard links, xattrs and odd
// modes in the last (bench/pull/make_realfs.py).
BenchImage BuildRealFiles(const std::string& dir, const std::string& registryHost);

}  // namespace pullbench
