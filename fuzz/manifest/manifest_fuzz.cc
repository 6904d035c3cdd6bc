// Registry manifests (schema 1 and 2) and indexes: parsing, the selection of the image manifest for linux/amd64
// through nested indexes, and the completion of each layer's descriptors from its blob.
//
// Input: one byte that picks the top-level media type, then documents separated by "\n===\n".
// The first document is the top-level blob; in document i, "{{N}}" (a digit N > i) stands for the
// digest of document N, so that indexes can reach the other documents. Every document is served
// by its digest, as a manifest, an index or a layer blob.
//
// Oracles: a selected manifest names only valid digests and byte counts; a layer descriptor
// written as JSON and read back is the same descriptor.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check/check.h"
#include "pkg/image/imgregistry/content/layers.h"
#include "pkg/image/imgregistry/records.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/manifest.h"
#include "pkg/jsonio/writer.h"
#include "pkg/kvlog/kvlog.h"
#include "test/pull/mem_reader.h"

namespace {

constexpr const char* kTopTypes[] = {registryclient::kMediaTypeOCIManifest, registryclient::kMediaTypeDockerManifest,
                                     registryclient::kMediaTypeOCIIndex, registryclient::kMediaTypeDockerManifestList};
constexpr std::size_t kMaxLayers = 16;

std::vector<std::string> Split(std::string_view in) {
  std::vector<std::string> docs;
  const std::string_view sep = "\n===\n";
  while (docs.size() < 9) {
    auto at = in.find(sep);
    docs.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) return docs;
    in.remove_prefix(at + sep.size());
  }
  docs.back() += std::string(in);
  return docs;
}

// Later documents first, so that each placeholder becomes the digest of a finished document.
std::vector<std::string> Link(std::vector<std::string> docs) {
  for (std::size_t i = docs.size(); i-- > 0;) {
    for (std::size_t n = i + 1; n < docs.size(); ++n) {
      const std::string mark = "{{" + std::to_string(n) + "}}";
      const std::string digest = registryclient::SHA256Digest(docs[n]);
      for (auto at = docs[i].find(mark); at != std::string::npos; at = docs[i].find(mark, at + digest.size()))
        docs[i].replace(at, mark.size(), digest);
    }
  }
  return docs;
}

void CheckDescriptorRoundTrip(const oci::Descriptor& d) {
  jsonio::Writer w;
  oci::Write(w, d);
  jsonio::Value v;
  auto perr = jsonio::Parse(w.str(), &v);
  fuzz::Check(!perr, "descriptor JSON does not parse: " + w.str());
  oci::Descriptor back;
  auto rerr = oci::Read(v, &back, "descriptor");
  fuzz::Check(!rerr, "descriptor JSON does not read: " + rerr.Text() + " in " + w.str());
  jsonio::Writer again;
  oci::Write(again, back);
  fuzz::Check(again.str() == w.str(), "descriptor changed on its way through JSON: " + w.str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every log line is formatted (they quote registry data) and dropped.
  kvlog::SetLevel(kvlog::Level::Trace);
  kvlog::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const char* topType = kTopTypes[data[0] % 4];
  auto docs = Link(Split(fuzz::Text(data + 1, size - 1)));

  registryclient::Manifest parsed;
  if (!registryclient::ParseManifest(docs[0], &parsed)) {
    for (const auto& l : parsed.Layers) CheckDescriptorRoundTrip(l);
    CheckDescriptorRoundTrip(parsed.Config);
  }
  registryclient::Index index;
  if (!registryclient::ParseIndex(docs[0], &index)) {
    for (const auto& m : index.Manifests) CheckDescriptorRoundTrip(m);
  }

  imgregistry::schemaV1Manifest v1;
  if (!imgregistry::parseManifest(docs[0], &v1)) {
    for (const auto& h : v1.History) {
      imgregistry::schemaV1History parsedHistory;
      (void)imgregistry::parseHistory(h.V1Compatibility, &parsedHistory);
    }
  }

  pulltest::MemBlobs blobs;
  for (const auto& d : docs) blobs.blobs[registryclient::SHA256Digest(d)] = d;
  oci::Descriptor top{topType, registryclient::SHA256Digest(docs[0]), static_cast<std::int64_t>(docs[0].size()),
                      {}, {}, {}, std::nullopt, ""};
  registryclient::PlatformMatcher matcher(oci::Platform{"amd64", "linux", "", {}, ""});
  auto [m, err] = registryclient::SelectManifest(registryclient::Context{}, blobs, top, matcher);
  if (err) return 0;
  fuzz::Check(!registryclient::ValidateDigest(m.Config.Digest) && m.Config.Size >= 0, "selected config descriptor");
  for (const auto& l : m.Layers)
    fuzz::Check(!registryclient::ValidateDigest(l.Digest) && l.Size >= 0, "selected layer descriptor");

  for (std::size_t i = 0; i < m.Layers.size() && i < kMaxLayers; ++i) {
    imgregistry::content::LayerResolver r;
    r.blobDesc = m.Layers[i];
    r.diffDesc = {imgregistry::content::kMediaTypeDockerLayer, "sha256:" + std::string(64, 'd'), -1, {}, {}, {}, std::nullopt, ""};
    (void)r.Resolve(registryclient::Context{}, blobs);
  }
  return 0;
}
