/*
 * Resolves Docker schema-1 images, whose manifest carries legacy metadata as JSON text inside
 * JSON. getImageInfo fetches and verifies the manifest, parses it and then each history entry, and
 * walks the entries from oldest to newest to collect layers and an image record. Layer sizes are
 * then settled by content::ResolveLayers, while the image ID is the digest of the record as
 * marshalImage writes it. That text is built by hand, so its member order, indentation and
 * omissions are part of the ID: changing any of them changes the IDs of existing images.
 */
#include <cstdio>

#include "pkg/errors/errorf.h"
#include "pkg/image/imgregistry/internal/imagemgr.h"
#include "pkg/jsonio/writer.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/image/registryclient/resolver.h"
#include "pkg/jsonio/reader.h"
#include "pkg/kvlog/kvlog.h"

namespace imgregistry {

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const fsLayer& l) {
  strfmt::PrintFields(out, s, {{"BlobSum", l.BlobSum}});
}
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const history& h) {
  strfmt::PrintFields(out, s, {{"V1Compatibility", h.V1Compatibility}});
}
// Lets the %+v in getImageInfo's debug line print a manifest; the nested records go through the
// two overloads above.
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const schemaV1Manifest& m) {
  strfmt::PrintFields(out, s, {{"FSLayers", m.FSLayers}, {"History", m.History}});
}

// JSON readers of the schema 1 records, found by argument-dependent lookup.
errors::Error Read(const jsonio::Value& v, fsLayer* out, std::string_view) {
  jsonio::ObjectBinder b(v, "fsLayer");
  b.Field("blobSum", &out->BlobSum);
  return b.Finish();
}
errors::Error Read(const jsonio::Value& v, history* out, std::string_view) {
  jsonio::ObjectBinder b(v, "history");
  b.Field("v1Compatibility", &out->V1Compatibility);
  return b.Finish();
}

}  // namespace imgregistry

namespace imgregistry {
namespace {

// Makes a binder callback for a member that may be absent. A JSON null clears the target, so null
// and absent both read as none, while false and 0 stay real values, a difference getImageInfo
// relies on. dst and where are kept as pointers and must outlive the binder.
template <class T>
auto Optional(std::optional<T>* dst, const char* where) {
  return [dst, where](const jsonio::Value& v) -> errors::Error {
    if (v.IsNull()) {
      dst->reset();
      return {};
    }
    // Read into a local first, so a failed read leaves the target as it was.
    T val{};
    if (auto err = Read(v, &val, where)) return err;
    *dst = std::move(val);
    return {};
  };
}

}  // namespace

// Checks only the JSON shape; whether the two lists are non-empty and of equal length is left to
// getImageInfo.
errors::Error parseManifest(std::string_view body, schemaV1Manifest* out) {
  jsonio::Value v;
  if (auto err = jsonio::Parse(body, &v)) return err;
  jsonio::ObjectBinder b(v, "schemaV1Manifest");
  b.Field("fsLayers", &out->FSLayers);
  b.Field("history", &out->History);
  return b.Finish();
}

errors::Error parseHistory(std::string_view text, schemaV1History* out) {
  jsonio::Value v;
  if (auto err = jsonio::Parse(text, &v)) return err;
  jsonio::ObjectBinder b(v, "schemaV1History");
  b.Field("author", &out->Author);
  // A null time becomes the zero time. Any other kind than a string is a type error, and a string
  // that is not RFC 3339 fails the whole entry.
  b.Custom("created", [out](const jsonio::Value& c) -> errors::Error {
    if (c.IsNull()) {
      out->Created = {};
      return {};
    }
    if (c.kind() != jsonio::Value::Kind::String) return jsonio::TypeError(c, "time", "schemaV1History.created");
    return rfc3339::Parse(c.Str(), &out->Created);
  });
  b.Field("comment", &out->Comment);
  b.Custom("throwaway", Optional(&out->ThrowAway, "schemaV1History.throwaway"));
  b.Custom("Size", Optional(&out->Size, "schemaV1History.Size"));
  b.Custom("architecture", Optional(&out->Architecture, "schemaV1History.architecture"));
  b.Custom("os", Optional(&out->OS, "schemaV1History.os"));
  b.Field("config", &out->Config);
  return b.Finish();
}

namespace {

std::string Q(std::string_view s) {
  std::string out;
  jsonio::AppendQuoted(out, s);
  return out;
}

// Three spaces a level, so level 2 gives six.
std::string Indent(int level) { return std::string(static_cast<std::size_t>(level) * 3, ' '); }

// Indented containers: values are already written for the level inside the container.
std::string Object(const std::vector<std::pair<std::string, std::string>>& members, int level) {
  // An empty container stays on one line. Otherwise members go one level deeper and the closing
  // brace returns to level; the opening brace gets no indent because it follows a key or an indent
  // the caller wrote. A member a with value 1 at level 1 is indented by six spaces and the brace
  // by three.
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += Indent(level + 1) + Q(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + Indent(level) + "}";
}

std::string Array(const std::vector<std::string>& items, int level) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += Indent(level + 1) + items[i];
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  return out + Indent(level) + "]";
}

std::string Texts(const std::vector<std::string>& v, int level) {
  std::vector<std::string> q;
  for (const auto& s : v) q.push_back(Q(s));
  return Array(q, level);
}

// Writes a set as an object whose members are all {}, in the iteration order of m, which thereby
// becomes part of the hashed text.
template <class M>
std::string EmptyObjects(const M& m, int level) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [k, v] : m) members.emplace_back(k, "{}");
  (void)level;
  return Object(members, level);
}

// Members are written in this fixed order and left out when empty or false. Nested values get
// level + 1, since they sit one level inside the object returned here.
std::string ConfigJSON(const oci::ImageConfig& c, int level) {
  std::vector<std::pair<std::string, std::string>> m;
  if (!c.User.empty()) m.emplace_back("User", Q(c.User));
  if (!c.ExposedPorts.empty()) m.emplace_back("ExposedPorts", EmptyObjects(c.ExposedPorts, level + 1));
  if (!c.Env.empty()) m.emplace_back("Env", Texts(c.Env, level + 1));
  if (!c.Entrypoint.empty()) m.emplace_back("Entrypoint", Texts(c.Entrypoint, level + 1));
  if (!c.Cmd.empty()) m.emplace_back("Cmd", Texts(c.Cmd, level + 1));
  if (!c.Volumes.empty()) m.emplace_back("Volumes", EmptyObjects(c.Volumes, level + 1));
  if (!c.WorkingDir.empty()) m.emplace_back("WorkingDir", Q(c.WorkingDir));
  if (!c.Labels.empty()) {
    std::vector<std::pair<std::string, std::string>> labels;
    for (const auto& [k, v] : c.Labels) labels.emplace_back(k, Q(v));
    m.emplace_back("Labels", Object(labels, level + 1));
  }
  if (!c.StopSignal.empty()) m.emplace_back("StopSignal", Q(c.StopSignal));
  if (c.ArgsEscaped) m.emplace_back("ArgsEscaped", "true");
  return Object(m, level);
}

}  // namespace

std::string marshalImage(const schema1Image& image) {
  std::vector<std::pair<std::string, std::string>> top;
  // Both are written as empty strings because the record holds no platform; a platform found in
  // the history does not reach the ID.
  top.emplace_back("architecture", Q(""));
  top.emplace_back("os", Q(""));
  top.emplace_back("config", ConfigJSON(image.config, 1));
  // None becomes null, which is different text from the [] of an empty list and so gives a
  // different ID. Level 2 is used because the list sits inside rootfs, itself at level 1.
  std::string diffIDs = image.diffIDs ? Texts(*image.diffIDs, 2) : "null";
  top.emplace_back("rootfs", Object({{"type", Q("layers")}, {"diff_ids", diffIDs}}, 1));
  if (!image.history.empty()) {
    std::vector<std::string> entries;
    for (const auto& h : image.history) {
      std::vector<std::pair<std::string, std::string>> m;
      m.emplace_back("created", Q(rfc3339::Format(h.created)));
      if (!h.author.empty()) m.emplace_back("author", Q(h.author));
      if (!h.comment.empty()) m.emplace_back("comment", Q(h.comment));
      entries.push_back(Object(m, 2));
    }
    top.emplace_back("history", Array(entries, 1));
  }
  return Object(top, 0);
}

// Hashing the text cannot fail here, so the error is always empty; the caller checks it all the
// same.
errors::Result<std::string> schemaV1ImageMgr::getImageID(const schema1Image& image) {
  return {registryclient::SHA256Digest(marshalImage(image)), {}};
}

errors::Result<protocol::ResolvedImageData> schemaV1ImageMgr::getImageInfo(
    const registryclient::Context& ctx, const std::string& name, const content::ResolverEx& resolver,
    const oci::Descriptor& desc, const registryclient::PlatformMatcher& matcher) {
  auto [fetcher, provider, err] = content::GetResolversFetcherAndProvider(ctx, name, resolver);
  if (err) return {{}, err};
  auto [body, ferr] = fetcher->ManifestData(ctx, {registryclient::kMediaTypeDockerSchema1Signed, registryclient::kMediaTypeDockerSchema1});
  // Verified only when the fetch succeeded and the descriptor has a digest. A mismatch lands in
  // ferr and so is logged and returned like a failed fetch.
  if (!ferr && !desc.Digest.empty()) ferr = registryclient::VerifyManifestDigest(desc.Digest, body);
  if (ferr) {
    kvlog::Errorf("Image %s manifest desc %+v fetch failed. Err %v", name, desc, ferr);
    return {{}, ferr};
  }
  schemaV1Manifest manifest;
  if (auto perr = parseManifest(body, &manifest))
    return {{}, errors::Annotate(ErrUnsupportedImageFormat,
                                 strfmt::Format("Image manifest data could not be unmarshalled. Err %v", perr))};
  // Must come before History[0] is read below.
  if (manifest.History.empty())
    return {{}, errors::Annotate(ErrUnsupportedImageFormat, "Invalid V1 image manifest format. Manifest history empty")};
  // The lists are parallel: index j below addresses both the metadata and the blob of one layer.
  if (manifest.History.size() != manifest.FSLayers.size())
    return {{}, errors::Annotate(ErrUnsupportedImageFormat, "Length of history not equal to number of layers")};
  kvlog::Debugf("Image %s v1 manifest data %+v", name, manifest);
  auto historyError = [](const errors::Error& e) {
    return errors::Annotate(ErrUnsupportedImageFormat,
                            strfmt::Format("Image manifest V1Compatibility could not be unmarshalled. Err %v", e));
  };
  // The newest entry supplies the configuration of the whole image, even if the loop below skips
  // that entry as a layer.
  schemaV1History newest;
  if (auto herr = parseHistory(manifest.History[0].V1Compatibility, &newest)) return {{}, historyError(herr)};
  schema1Image image;
  image.config = newest.Config;
  std::vector<content::LayerResolver> resolvers;
  // Counts down without underflow of the unsigned index: with three entries j is 2, 1, 0. The
  // manifest lists the newest first, so layers and history come out oldest first.
  for (std::size_t j = manifest.History.size(); j-- > 0;) {
    schemaV1History h;
    if (auto herr = parseHistory(manifest.History[j].V1Compatibility, &h)) return {{}, historyError(herr)};
    // An entry is dropped for its platform only when it states both architecture and OS.
    if (h.Architecture && h.OS && !matcher.Match(oci::Platform{*h.Architecture, *h.OS, "", {}, ""})) continue;
    // ThrowAway decides when present, so false with Size 0 keeps the layer. Without it, only an
    // explicit Size of 0 drops the entry; with neither, the layer is kept.
    if (h.ThrowAway ? *h.ThrowAway : (h.Size && *h.Size == 0)) continue;
    const std::string& blobSum = manifest.FSLayers[j].BlobSum;
    if (auto verr = registryclient::ValidateDigest(blobSum)) return {{}, errors::Errorf("layer blobSum: %w", verr)};
    image.history.push_back({h.Created, h.Author, h.Comment});
    // Created with the first kept layer, so an image whose entries are all skipped keeps none and
    // is written with null.
    if (!image.diffIDs) image.diffIDs.emplace();
    // The manifest gives no digest of the uncompressed layer, so the blob's digest stands in as
    // diff ID.
    image.diffIDs->push_back(blobSum);
    oci::Descriptor blob;
    blob.Digest = blobSum;
    // -1 marks a size not known yet; the manifest lists no blob sizes. The uncompressed size below
    // comes from the entry when it has one.
    blob.Size = -1;
    oci::Descriptor diff;
    diff.MediaType = content::kMediaTypeDockerLayer;
    diff.Digest = blobSum;
    diff.Size = h.Size ? *h.Size : -1;
    resolvers.push_back({blob, diff});
  }
  protocol::ResolvedImageData out;
  out.Config = newest.Config;
  auto [layers, lerr] = content::ResolveLayers(ctx, name, resolvers, resolver);
  if (lerr) return {{}, lerr};
  out.Layers = std::move(layers);
  auto [id, iderr] = getImageID(image);
  out.ID = id;
  if (iderr) return {out, errors::Annotate(iderr, "Failed to marshal schema1 image")};
  return {out, {}};
}

}  // namespace imgregistry
